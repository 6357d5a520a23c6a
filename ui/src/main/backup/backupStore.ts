// Backups and restores as the page runs them: the reminder that a backup is
// due, one backup at a time with its progress in the status line, the
// restore from an archive under the input lock, and the slots through which
// a close waits for a running backup.
import {
  type ApiError,
  backupCancel,
  backupCheck,
  backupInfo,
  backupInspect,
  backupPostpone,
  backupRestore,
  backupStart,
  type BackupInfo,
  createStore,
  onBackupProgress,
  pickBackupArchive,
  restoreStickies,
  toApiError,
  watchStorage,
} from "../../shared";
import { currentEditor, discardAndClose, discardAndReopen } from "../session/memoOps";
import { flushAllAndCheck } from "../session/saveLayer";
import { connect, connectionStore } from "../stores/connection";
import { dayKey } from "../session/dayJobs";
import { holdingStorageWrites } from "../session/storageHold";
import { clearProgress, setProgress, showDanger, showNotice } from "../stores/status";
import { allMemoPaths, refreshTree, treeStore } from "../tree/treeStore";
import { closeSettings } from "../stores/settingsOpen";

export const backupStore = createStore<{
  prompt: { days: number; lastBackup: string | null } | null;
  running: boolean;
  closePrompt: boolean;
  locked: boolean;
}>({ prompt: null, running: false, closePrompt: false, locked: false });

export type RestoreOutcome =
  | { kind: "done"; backedUpAt: number | string; preBackupAt: number | string; preBackupLeftOut: string[] }
  | { kind: "failed"; reason: string; unchanged: boolean };

export const restoreStore = createStore<{
  info: BackupInfo | null;
  confirm: { path: string; backedUpAt: number | string } | null;
  outcome: RestoreOutcome | null;
}>({ info: null, confirm: null, outcome: null });

export const BACKUP_PROGRESS_LABEL = "백업 중…";
export const UNSAVED_REASON = "저장하지 못한 내용이 있음";

type Close = () => Promise<void>;

// What the page's own code needs between calls: the backup and the locked
// operation that later calls join or wait for, the close that waits for the
// backup, and the day the reminder was last shown for each storage.
const runs = createStore<{
  runningBackup: Promise<void> | null;
  lockedOperation: Promise<unknown> | null;
  pendingClose: Close | null;
  scheduledClose: Close | null;
  stoppedForClosing: boolean;
  reminderShown: ReadonlyMap<string, string>;
}>({
  runningBackup: null,
  lockedOperation: null,
  pendingClose: null,
  scheduledClose: null,
  stoppedForClosing: false,
  reminderShown: new Map(),
});

// ---- texts of times ----

const pad2 = (n: number) => String(n).padStart(2, "0");

function toDate(value: number | string): Date {
  if (typeof value === "number") return new Date(value);
  return /^\d+$/.test(value) ? new Date(Number(value)) : new Date(value);
}

/** A time the back end sent, in local time as YYYY-MM-DD HH:MM. */
export function fullTime(value: number | string): string {
  const d = toDate(value);
  if (Number.isNaN(d.getTime())) return String(value);
  return `${dayKey(d)} ${pad2(d.getHours())}:${pad2(d.getMinutes())}`;
}

/** Paths left out of a backup: the first three, then how many more. */
export function leftOutList(paths: string[]): string {
  const shown = paths.slice(0, 3).join(", ");
  return paths.length > 3 ? `${shown} 외 ${paths.length - 3}개` : shown;
}

/** The current local time as M/D HH:MM. */
export function shortTime(now: Date = new Date()): string {
  return `${now.getMonth() + 1}/${now.getDate()} ${pad2(now.getHours())}:${pad2(now.getMinutes())}`;
}

/** A local date YYYY-MM-DD as "M월 D일". */
export function reminderDate(date: string): string {
  const m = /^(\d+)-(\d+)-(\d+)$/.exec(date);
  if (!m) return date;
  return `${Number(m[2])}월 ${Number(m[3])}일`;
}

export function reminderText(days: number, lastBackup: string | null): string {
  const last = lastBackup ? ` (마지막 백업: ${reminderDate(lastBackup)})` : "";
  return `${days}일 동안 백업하지 않았습니다.${last} 지금 백업을 시작할까요?`;
}

// ---- the input lock ----

export function isLocked(): boolean {
  return backupStore.getState().locked;
}

export function isBackupRunning(): boolean {
  return backupStore.getState().running;
}

/** Freezes the page while `operation` runs; always unfreezes it. */
export async function runLocked<T>(operation: () => Promise<T>): Promise<T> {
  backupStore.setState({ locked: true });
  const run = operation();
  runs.setState({ lockedOperation: run });
  try {
    return await run;
  } finally {
    if (runs.getState().lockedOperation === run) runs.setState({ lockedOperation: null });
    backupStore.setState({ locked: false });
  }
}

/** Resolves once no locked operation runs; its outcome does not matter. */
export async function whenUnlocked(): Promise<void> {
  for (let running = runs.getState().lockedOperation; running !== null; running = runs.getState().lockedOperation) {
    try {
      await running;
    } catch {
      // only its end matters here
    }
  }
}

// ---- the reminder ----

/** The second day job: asks at most once per storage and local date. */
export async function checkBackupReminder(now: Date = new Date()): Promise<void> {
  const id = connectionStore.getState().current?.id;
  if (id === undefined) return;
  const today = dayKey(now);
  if (runs.getState().reminderShown.get(id) === today) return;
  const state = backupStore.getState();
  if (state.running || state.locked || state.prompt !== null) return;
  let answer;
  try {
    answer = await backupCheck();
  } catch {
    return;
  }
  if (!answer.ask || connectionStore.getState().current?.id !== id) return;
  runs.setState({ reminderShown: new Map(runs.getState().reminderShown).set(id, today) });
  backupStore.setState({ prompt: { days: answer.days, lastBackup: answer.lastBackup } });
}

export async function postponeBackup(): Promise<void> {
  backupStore.setState({ prompt: null });
  try {
    await backupPostpone();
  } catch (error) {
    showDanger(toApiError(error, "backup_postpone"));
  }
}

// ---- running a backup ----

export function startBackup(): Promise<void> {
  backupStore.setState({ prompt: null });
  const running = runs.getState().runningBackup;
  if (running !== null) return running;
  const run = runBackup();
  runs.setState({ runningBackup: run });
  void run.finally(() => {
    if (runs.getState().runningBackup === run) runs.setState({ runningBackup: null });
  });
  return run;
}

async function runBackup(): Promise<void> {
  backupStore.setState({ running: true });
  runs.setState({ stoppedForClosing: false });
  setProgress(BACKUP_PROGRESS_LABEL, 0);
  let unsubscribe: (() => void) | null = null;
  try {
    unsubscribe = await onBackupProgress((percent) => setProgress(BACKUP_PROGRESS_LABEL, percent));
  } catch {
    // the backup runs without its progress
  }
  try {
    const { leftOut } = await backupStart();
    if (leftOut.length === 0) showNotice({ text: `백업이 완료되었습니다 · ${shortTime()}`, tone: "success" });
    else
      showNotice({
        text: `백업이 완료되었지만 이름 때문에 넣지 못한 항목이 ${leftOut.length}개 있습니다 · ${leftOutList(leftOut)}`,
        tone: "danger",
        durationMs: null,
      });
  } catch (error) {
    if (!runs.getState().stoppedForClosing) showNotice({ text: `백업 실패 · ${toApiError(error, "backup_start").message}`, tone: "danger" });
  } finally {
    unsubscribe?.();
    clearProgress();
    backupStore.setState({ running: false, closePrompt: false });
  }
  const { scheduledClose, pendingClose } = runs.getState();
  const close = scheduledClose ?? pendingClose;
  runs.setState({ scheduledClose: null, pendingClose: null });
  if (close) await close();
}

// ---- what a close asks of a running backup ----

/** A close asked for while a backup runs waits for the user's answer. */
export function askCloseDuringBackup(close: Close): void {
  if (runs.getState().scheduledClose !== null) return;
  runs.setState({ pendingClose: close });
  backupStore.setState({ closePrompt: true });
}

/** "완료 후 종료": the close runs when the backup ends (now, if it has). */
export function closeAfterBackup(): void {
  backupStore.setState({ closePrompt: false });
  const { pendingClose: close, runningBackup } = runs.getState();
  runs.setState({ pendingClose: null });
  if (close === null) return;
  if (runningBackup === null) void close();
  else runs.setState({ scheduledClose: close });
}

/** "백업 취소하고 종료". */
export function cancelBackupAndClose(): void {
  closeAfterBackup();
  runs.setState({ stoppedForClosing: true });
  backupCancel().catch(() => undefined);
}

/** Escape: the backup goes on and the window stays. */
export function forgetCloseDuringBackup(): void {
  runs.setState({ pendingClose: null });
  backupStore.setState({ closePrompt: false });
}

// ---- restore ----

export async function loadBackupInfo(): Promise<void> {
  try {
    restoreStore.setState({ info: await backupInfo() });
  } catch {
    restoreStore.setState({ info: null });
  }
}

/** The reason with one full stop. */
function sentence(reason: string): string {
  return reason.endsWith(".") ? reason : `${reason}.`;
}

export function restoreDoneBody(outcome: Extract<RestoreOutcome, { kind: "done" }>): string {
  const body = `저장 폴더를 백업(${fullTime(outcome.backedUpAt)}) 당시 상태로 되돌렸습니다. 복원 전 상태는 자동 백업(${fullTime(outcome.preBackupAt)})에 남아 있습니다.`;
  const left = outcome.preBackupLeftOut;
  if (left.length === 0) return body;
  return `${body} 다만 이름 때문에 자동 백업에 넣지 못한 항목 ${left.length}개(${leftOutList(left)})는 복원 전 내용과 함께 시스템 휴지통으로 옮겼습니다.`;
}

export function restoreFailedBody(reason: string, unchanged: boolean): string {
  return unchanged
    ? `원인: ${sentence(reason)} 저장 폴더는 바뀌지 않았습니다.`
    : `원인: ${sentence(reason)} 복원이 어디까지 되었는지 알 수 없으니 메모 목록에서 메모가 그대로인지 확인해 주세요.`;
}

function restoreFailed(reason: string, unchanged: boolean): void {
  showNotice({ text: `복원 실패 · ${reason}`, tone: "danger" });
  restoreStore.setState({ outcome: { kind: "failed", reason, unchanged } });
}

export async function chooseRestoreArchive(): Promise<void> {
  try {
    const path = await pickBackupArchive(restoreStore.getState().info?.location ?? null);
    if (path === null) return;
    const inspected = await backupInspect(path);
    restoreStore.setState({ confirm: { path, backedUpAt: inspected.backedUpAt } });
  } catch (error) {
    restoreFailed((error as ApiError).message ?? String(error), true);
  }
}

export function cancelRestore(): void {
  restoreStore.setState({ confirm: null });
}

export function clearRestoreOutcome(): void {
  restoreStore.setState({ outcome: null });
}

export async function confirmRestore(): Promise<void> {
  const confirm = restoreStore.getState().confirm;
  if (confirm === null) return;
  restoreStore.setState({ confirm: null });
  await runLocked(() => restore(confirm.path, confirm.backedUpAt));
  await loadBackupInfo();
}

async function restore(path: string, backedUpAt: number | string): Promise<void> {
  showNotice({ text: "복원 중…", durationMs: null });
  if (!(await flushAllAndCheck())) {
    restoreFailed(UNSAVED_REASON, true);
    return;
  }
  let answer;
  try {
    answer = await holdingStorageWrites(() => backupRestore(path));
  } catch (error) {
    // Sent: the back end may have changed the storage before it failed,
    // unless it answered FILE_IN_USE: other work (another copy of the
    // program) held the storage, and the restore was refused before it
    // changed anything.
    await restartStorageServices();
    const failure = toApiError(error, "backup_restore");
    restoreFailed(failure.message, failure.code === "FILE_IN_USE");
    return;
  }
  const current = connectionStore.getState().current;
  if (current !== null && current.id !== answer.storageId) connect({ path: current.path, id: answer.storageId, folderRound: answer.folderRound });
  await restartStorageServices();
  await refreshTree().catch(() => undefined);
  const open = currentEditor();
  if (open !== null) {
    if (allMemoPaths(treeStore.getState().tree).has(open.path)) await discardAndReopen(open.key, open.path);
    else discardAndClose(open.key, open.path);
  }
  showNotice({ text: `백업에서 복원했습니다 · ${shortTime()}`, tone: "success" });
  closeSettings();
  restoreStore.setState({
    outcome: { kind: "done", backedUpAt, preBackupAt: answer.preBackupAt, preBackupLeftOut: answer.preBackupLeftOut },
  });
}

async function restartStorageServices(): Promise<void> {
  try {
    await watchStorage();
  } catch {
    // the watcher is the index's business; nothing to tell
  }
  restoreStickies().catch(() => undefined);
}
