// The status line: the save state, one notice at a time and one progress bar.
import { createStore } from "../../shared";

export type SaveState =
  | { kind: "none" }
  | { kind: "new" }
  | { kind: "saving" }
  | { kind: "saved"; at: number }
  | { kind: "failed"; retry: () => void }
  /** refused while another program (another copy of the app) works on the storage: kept, and tried again by itself */
  | { kind: "waiting" }
  /** the storage's volume does not answer (a network share gone silent): kept, and tried again by itself */
  | { kind: "notAnswering" };

export type NoticeTone = "normal" | "success" | "danger";

export interface NoticeAction {
  label: string;
  onClick: () => void;
}

export interface Notice {
  id: number;
  text: string;
  tone: NoticeTone;
  action?: NoticeAction;
}

export interface Progress {
  label: string;
  percent: number;
}

interface StatusState {
  save: SaveState;
  notice: Notice | null;
  progress: Progress | null;
}

export const statusStore = createStore<StatusState>({ save: { kind: "none" }, notice: null, progress: null });

export const DEFAULT_NOTICE_MS = 10_000;

// The last notice's number and the timer that hides it.
const noticeClock = createStore<{ lastId: number; hideTimer: ReturnType<typeof setTimeout> | null }>({
  lastId: 0,
  hideTimer: null,
});

function cancelHideTimer(): void {
  const { hideTimer } = noticeClock.getState();
  if (hideTimer !== null) clearTimeout(hideTimer);
  noticeClock.setState({ hideTimer: null });
}

export interface NoticeOptions {
  text: string;
  tone?: NoticeTone;
  action?: NoticeAction;
  /** null keeps the notice until another replaces it */
  durationMs?: number | null;
}

export function showNotice({ text, tone = "normal", action, durationMs = DEFAULT_NOTICE_MS }: NoticeOptions): number {
  const id = noticeClock.getState().lastId + 1;
  cancelHideTimer();
  noticeClock.setState({ lastId: id });
  statusStore.setState({ notice: action ? { id, text, tone, action } : { id, text, tone } });
  if (durationMs !== null) {
    const hideTimer = setTimeout(() => {
      if (noticeClock.getState().hideTimer === hideTimer) hideNotice(id);
    }, durationMs);
    noticeClock.setState({ hideTimer });
  }
  return id;
}

export function hideNotice(id?: number): void {
  const notice = statusStore.getState().notice;
  if (!notice || (id !== undefined && notice.id !== id)) return;
  cancelHideTimer();
  statusStore.setState({ notice: null });
}

/** A failure the user should see, by its message. */
export function showDanger(error: { message: string }): void {
  showNotice({ text: error.message, tone: "danger" });
}

export function setProgress(label: string, value: number): void {
  const percent = Number.isFinite(value) ? Math.min(100, Math.max(0, Math.round(value))) : 0;
  statusStore.setState({ progress: { label, percent } });
}

export function clearProgress(): void {
  statusStore.setState({ progress: null });
}

export const setNewMemo = () => statusStore.setState({ save: { kind: "new" } });
export const setSaving = () => statusStore.setState({ save: { kind: "saving" } });
export const setSaved = (at: number = Date.now()) => statusStore.setState({ save: { kind: "saved", at } });
export const setSaveFailed = (retry: () => void) => statusStore.setState({ save: { kind: "failed", retry } });
export const setSaveWaiting = () => statusStore.setState({ save: { kind: "waiting" } });
export const setSaveNotAnswering = () => statusStore.setState({ save: { kind: "notAnswering" } });
export const clearSave = () => statusStore.setState({ save: { kind: "none" } });
