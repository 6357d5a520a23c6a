// The information dialog of a memo, with its editor of the created date.
import { useEffect, useState } from "react";
import { createStore, memoInfo, type MemoInfo, setMemoCreated, showMemoInExplorer } from "../../shared";
import { displayStem } from "../interrupted/interruptedSaves";
import { forgetVersion, rememberVersions } from "../session/memoVersions";
import { flushAll } from "../session/saveLayer";
import { showDanger, showNotice } from "../stores/status";
import { useStore } from "../stores/useStore";
import { refreshTree } from "../tree/treeStore";
import { Button } from "../ui/Button";
import { Dialog } from "../ui/Dialog";

export const memoInfoStore = createStore<{ dialog: { path: string; info: MemoInfo } | null }>({ dialog: null });

export const CREATED_CONVERTED_NOTICE = "메모장 형식으로 저장된 메모를 UTF-8로 바꿔 저장했습니다";

// The memo asked about last; an answer for an earlier one is dropped.
const asking = createStore<{ latest: object | null }>({ latest: null });

export async function showMemoInfo(path: string): Promise<void> {
  const mine = {};
  asking.setState({ latest: mine });
  try {
    await flushAll();
    const info = await memoInfo(path);
    if (asking.getState().latest === mine) memoInfoStore.setState({ dialog: { path, info } });
  } catch (error) {
    showDanger(error as { message: string });
  }
}

export const closeMemoInfo = () => memoInfoStore.setState({ dialog: null });

/** "YYYY-MM-DD" alone, or with " HH:MM" when a time is given. */
export function createdValue(date: string, time: string): string {
  return time === "" ? date : `${date} ${time}`;
}

export function splitStamp(stamp: string | null): { date: string; time: string } {
  const [date = "", time = ""] = (stamp ?? "").split(" ");
  return { date, time };
}

function CreatedDateEditor({ path, created }: { path: string; created: string | null }) {
  const [editing, setEditing] = useState(false);
  const [date, setDate] = useState("");
  const [time, setTime] = useState("");
  const [applying, setApplying] = useState(false);

  const apply = async () => {
    if (date === "" || applying) return;
    setApplying(true);
    try {
      const result = await setMemoCreated(path, createdValue(date, time));
      // The stamp line is part of the file: its next save goes over the
      // text the command wrote, and over nothing newer.
      if (!rememberVersions(result.versions)) forgetVersion(path);
      memoInfoStore.setState({ dialog: { path, info: result.info } });
      if (result.convertedToUtf8) showNotice({ text: CREATED_CONVERTED_NOTICE });
      void refreshTree();
      setEditing(false);
    } catch (error) {
      showDanger(error as { message: string });
    } finally {
      setApplying(false);
    }
  };

  if (!editing) {
    return (
      <span className="info-value-row">
        <span>{created ?? "-"}</span>
        <button
          type="button"
          className="link-button"
          onClick={() => {
            const parts = splitStamp(created);
            setDate(parts.date);
            setTime(parts.time);
            setEditing(true);
          }}
        >
          변경
        </button>
      </span>
    );
  }
  return (
    <div className="created-editor">
      <div className="created-fields">
        <input
          type="date"
          className="text-input"
          aria-label="생성 날짜"
          required
          value={date}
          onChange={(e) => setDate(e.target.value)}
        />
        <input type="time" className="text-input" aria-label="생성 시각" value={time} onChange={(e) => setTime(e.target.value)} />
      </div>
      <div className="created-buttons">
        <Button variant="primary" disabled={date === "" || applying} onClick={() => void apply()}>
          적용
        </Button>
        <Button disabled={applying} onClick={() => setEditing(false)}>
          취소
        </Button>
      </div>
      <p className="created-note">생성일을 바꾸면 정렬에 바로 반영됩니다. (기존: {created ?? "-"})</p>
    </div>
  );
}

export const SHOW_IN_FILE_MANAGER = "파일 관리자에서 열기";

export function MemoInfoDialog() {
  const dialog = useStore(memoInfoStore, (s) => s.dialog);
  const [shownFor, setShownFor] = useState<string | null>(null);
  useEffect(() => setShownFor(dialog?.path ?? null), [dialog?.path]);
  if (!dialog) return null;
  const { path, info } = dialog;
  return (
    <Dialog
      title={`정보 — ${displayStem(path)}`}
      size="info"
      primary={{ label: "닫기", variant: "secondary", onClick: closeMemoInfo }}
      onDismiss={closeMemoInfo}
    >
      <dl className="info-list">
        <dt>생성일</dt>
        <dd>
          <CreatedDateEditor key={shownFor ?? path} path={path} created={info.created} />
        </dd>
        <dt>수정일</dt>
        <dd>{info.modified ?? "-"}</dd>
        <dt>파일 위치</dt>
        <dd>
          <span className="info-location">{info.location}</span>
          <button type="button" className="link-button" onClick={() => showMemoInExplorer(path).catch(showDanger)}>
            {SHOW_IN_FILE_MANAGER}
          </button>
        </dd>
      </dl>
    </Dialog>
  );
}
