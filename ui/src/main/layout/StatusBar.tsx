import { useEffect, useState } from "react";
import { viewStore } from "../stores/view";
import { TrashCount } from "../trash/TrashView";
import { searchStore } from "../stores/search";
import { type SaveState, statusStore } from "../stores/status";
import { useStore } from "../stores/useStore";

function hhmm(ms: number): string {
  const d = new Date(ms);
  return `${String(d.getHours()).padStart(2, "0")}:${String(d.getMinutes()).padStart(2, "0")}`;
}

export const SAVE_WAITING_TEXT = "다른 프로그램이 저장소에서 작업 중 · 글은 보관됨";
export const SAVE_WAITING_TITLE = "다른 프로그램(다른 Vellox 창이나 명령)이 저장소를 옮기거나 복원하고 있습니다. 끝나면 저절로 저장됩니다.";
export const SAVE_NOT_ANSWERING_TEXT = "저장 폴더가 응답하지 않음 · 글은 보관됨";
export const SAVE_NOT_ANSWERING_TITLE =
  "저장 폴더가 있는 네트워크 공유나 드라이브가 응답하지 않습니다. 응답하면 저절로 저장됩니다. 설정에서 다른 저장소를 열 수도 있습니다.";

export function SaveIndicator({ save }: { save: SaveState }) {
  switch (save.kind) {
    case "none":
      return null;
    case "new":
      return (
        <span className="save-state">
          <span className="status-dot dot-grey" />
          입력을 시작하면 저장됩니다
        </span>
      );
    case "saving":
      return (
        <span className="save-state">
          <span className="status-dot dot-grey" />
          저장 중…
        </span>
      );
    case "saved":
      return (
        <span className="save-state">
          <span className="status-dot dot-green" />
          자동 저장됨 · {hhmm(save.at)}
        </span>
      );
    case "waiting":
      return (
        <span className="save-state" title={SAVE_WAITING_TITLE}>
          <span className="status-dot dot-amber" />
          {SAVE_WAITING_TEXT}
        </span>
      );
    case "notAnswering":
      return (
        <span className="save-state" title={SAVE_NOT_ANSWERING_TITLE}>
          <span className="status-dot dot-amber" />
          {SAVE_NOT_ANSWERING_TEXT}
        </span>
      );
    case "failed":
      return (
        <span className="save-state">
          <span className="status-dot dot-red" />
          <span className="save-failed">저장 실패 ·</span>{" "}
          <button type="button" className="link-button" onClick={save.retry}>
            재시도
          </button>
        </span>
      );
  }
}

export function StatusBar() {
  const notice = useStore(statusStore, (s) => s.notice);
  const progress = useStore(statusStore, (s) => s.progress);
  const save = useStore(statusStore, (s) => s.save);
  const query = useStore(searchStore, (s) => s.query);
  const matchCount = useStore(searchStore, (s) => s.matchCount);
  const trashOpen = useStore(viewStore, (s) => s.trashOpen);
  // The saved time is shown to the minute; keep it honest as minutes pass.
  const [, tick] = useState(0);
  useEffect(() => {
    if (save.kind !== "saved") return;
    const t = setInterval(() => tick((n) => n + 1), 30_000);
    return () => clearInterval(t);
  }, [save.kind]);

  let left: React.ReactNode = null;
  if (notice) {
    left = (
      <>
        <span className={`notice notice-${notice.tone}`}>{notice.text}</span>
        {notice.action && (
          <button type="button" className="link-button notice-action" onClick={notice.action.onClick}>
            {notice.action.label}
          </button>
        )}
      </>
    );
  } else if (progress) {
    left = (
      <span className="progress">
        {progress.label} {progress.percent}%
        <span className="progress-track" role="progressbar" aria-label={progress.label} aria-valuenow={progress.percent} aria-valuemin={0} aria-valuemax={100}>
          <span className="progress-fill" style={{ width: `${progress.percent}%` }} />
        </span>
      </span>
    );
  } else if (query.trim() !== "" && matchCount !== null && matchCount > 0) {
    left = <span>일치 {matchCount}곳 · Esc로 검색 해제</span>;
  }

  return (
    <footer className="statusbar">
      <div className="statusbar-left" aria-live="polite">
        {left}
      </div>
      <div className="statusbar-right">
        {trashOpen ? <TrashCount /> : <SaveIndicator save={save} />}
      </div>
    </footer>
  );
}
