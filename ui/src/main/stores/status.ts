// The status line: the save state, one notice at a time and one progress bar.
import { createStore } from "../../shared";

export type SaveState =
  | { kind: "none" }
  | { kind: "new" }
  | { kind: "saving" }
  | { kind: "saved"; at: number }
  | { kind: "failed"; retry: () => void };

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

let lastNoticeId = 0;
let hideTimer: ReturnType<typeof setTimeout> | null = null;

function cancelHideTimer(): void {
  if (hideTimer !== null) clearTimeout(hideTimer);
  hideTimer = null;
}

export interface NoticeOptions {
  text: string;
  tone?: NoticeTone;
  action?: NoticeAction;
  /** null keeps the notice until another replaces it */
  durationMs?: number | null;
}

export function showNotice({ text, tone = "normal", action, durationMs = DEFAULT_NOTICE_MS }: NoticeOptions): number {
  const id = ++lastNoticeId;
  cancelHideTimer();
  statusStore.setState({ notice: action ? { id, text, tone, action } : { id, text, tone } });
  if (durationMs !== null) hideTimer = setTimeout(() => hideNotice(id), durationMs);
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
export const clearSave = () => statusStore.setState({ save: { kind: "none" } });
