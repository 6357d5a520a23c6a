// Shown while no storage is connected: reconnects the last storage, explains
// a missing one, and otherwise lets the user open or create one.
import { useEffect, useState } from "react";
import type { ReconnectResult } from "../../shared";
import { busyRetryDelayMs } from "../session/memoSession";
import { loadConfig } from "../stores/config";
import { Dialog } from "../ui/Dialog";
import { reconnectLast } from "./connect";
import { StartCard } from "./StartCard";

type ScreenState =
  | { kind: "checking" }
  | {
      kind: "missing";
      path: string;
      otherFolder: boolean;
      twoDrives: boolean;
      /** the folder's volume did not answer: whether the storage is there cannot be told */
      notAnswering: boolean;
      retried: boolean;
    }
  | { kind: "onboarding"; error: string | null };

export const NOT_ANSWERING_TITLE = "저장 폴더가 응답하지 않습니다";

const TWO_DRIVES =
  "같은 저장소를 담은 드라이브가 둘 연결되어 있어 어느 쪽이 저장 폴더인지 알 수 없습니다. 하나를 뺀 뒤 [다시 시도]를 누르세요.";

/** A message without its closing full stops, to sit inside a sentence. */
export function withoutFinalStops(message: string): string {
  return message.replace(/[.。][.。\s]*$/u, "");
}

export function ConnectionScreen() {
  const [state, setState] = useState<ScreenState>({ kind: "checking" });
  const [failure, setFailure] = useState<string | null>(null);
  // The start card starts afresh when the screen moves between its states.
  const [cardRound, setCardRound] = useState(0);
  // How many times running the storage's volume did not answer.
  const [silentTries, setSilentTries] = useState(0);

  const move = (next: ScreenState) => {
    setState((prev) => {
      const restart =
        (prev.kind === "missing" && next.kind === "onboarding") ||
        (prev.kind === "onboarding" && next.kind === "missing") ||
        (next.kind === "onboarding" && (prev.kind !== "onboarding" || prev.error !== next.error));
      if (restart) setCardRound((r) => r + 1);
      return next;
    });
  };

  const reconnect = async (retried: boolean) => {
    let answer: ReconnectResult;
    try {
      answer = await reconnectLast();
    } catch (error) {
      const message = (error as { message: string }).message;
      move({ kind: "onboarding", error: message });
      setFailure(message);
      return;
    }
    if (answer.kind === "missing") {
      const notAnswering = answer.reason === "notAnswering";
      setSilentTries((tries) => (notAnswering ? tries + 1 : 0));
      move({
        kind: "missing",
        path: answer.path,
        otherFolder: answer.otherFolder === true,
        twoDrives: answer.reason === "twoDrives",
        notAnswering,
        retried,
      });
    } else if (answer.kind !== "opened") {
      move({ kind: "onboarding", error: null });
    }
  };

  useEffect(() => {
    let live = true;
    void (async () => {
      await loadConfig().catch(() => undefined);
      if (live) await reconnect(false);
    })();
    return () => {
      live = false;
    };
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, []);

  // A volume that does not answer (a network share gone silent) may answer
  // again at any moment: the storage is asked for again by itself, soon and
  // then less often, as a save is while another program holds the storage,
  // and the text waiting for it is saved once it is back.
  useEffect(() => {
    if (state.kind !== "missing" || !state.notAnswering) return;
    const retried = state.retried;
    const timer = setTimeout(() => void reconnect(retried), busyRetryDelayMs(silentTries));
    return () => clearTimeout(timer);
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [state, silentTries]);

  if (state.kind === "checking") return <div className="connection-screen" />;

  return (
    <div className="connection-screen">
      <StartCard key={cardRound} initialError={state.kind === "onboarding" ? state.error : null} />
      {state.kind === "missing" && (
        <Dialog
          title={state.notAnswering ? NOT_ANSWERING_TITLE : "저장 폴더를 찾을 수 없습니다"}
          primary={{ label: "다시 시도", onClick: () => void reconnect(true) }}
          secondary={{ label: "다른 폴더 선택…", onClick: () => move({ kind: "onboarding", error: null }) }}
          onDismiss={() => move({ kind: "onboarding", error: null })}
        >
          {state.twoDrives ? (
            // Neither drive is the storage's for certain: retrying helps
            // only once one of them is taken away.
            <p>{TWO_DRIVES}</p>
          ) : state.notAnswering ? (
            <p>
              &apos;{state.path}&apos; 폴더가 있는 네트워크 공유나 드라이브가 응답하지 않습니다.
              <br />
              응답하면 저절로 다시 연결합니다.
              <br />
              다른 저장소를 쓰려면 [다른 폴더 선택…]을 누르세요.
            </p>
          ) : (
            <p>
              {state.otherFolder ? (
                <>&apos;{state.path}&apos;에 있는 폴더는 연결했던 저장 폴더가 아닙니다.</>
              ) : (
                <>&apos;{state.path}&apos; 폴더가 없습니다.</>
              )}
              <br />
              외장 드라이브라면 연결한 뒤 [다시 시도]를 누르세요.
              <br />
              폴더를 옮기거나 이름을 바꿨다면 [다른 폴더 선택…]으로 다시 고르세요.
            </p>
          )}
          {state.retried && (
            <p className="dialog-alert">
              {state.twoDrives
                ? "아직 두 드라이브가 모두 연결되어 있습니다."
                : state.notAnswering
                  ? "아직 응답하지 않습니다."
                  : state.otherFolder
                  ? "아직 저장 폴더가 돌아오지 않았습니다."
                  : "아직 폴더를 찾을 수 없습니다."}
            </p>
          )}
        </Dialog>
      )}
      {failure !== null && (
        <Dialog
          title="저장소를 열지 못했습니다"
          primary={{ label: "확인", onClick: () => setFailure(null) }}
          onDismiss={() => setFailure(null)}
        >
          <p>원인: {withoutFinalStops(failure)}. 시작하기 화면에서 사용할 저장 폴더를 다시 골라 주세요.</p>
        </Dialog>
      )}
    </div>
  );
}
