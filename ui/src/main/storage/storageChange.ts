// Moving the storage to another folder, opening another storage folder and
// switching to a recent one, with the question what becomes of the old
// folder after a move.
import {
  checkMoveTarget,
  checkOpenTarget,
  createStore,
  finishOldStorage,
  loadAppConfig,
  moveStorage,
  onStorageMoveProgress,
  openStorage,
  openStorageInSubfolder,
  type OpenResult,
  pendingOldStorage,
  pickFolder,
  restoreStickies,
  type StorageMoveProgress,
  toApiError,
  watchStorage,
} from "../../shared";
import { isBackupRunning, isLocked, runLocked, UNSAVED_REASON } from "../backup/backupStore";
import { connectStorage } from "../connection/connect";
import { subfolderOf } from "../connection/StartCard";
import { closeMemo } from "../session/memoStore";
import { currentEditor, discardAndClose } from "../session/memoOps";
import { flushAllAndCheck, flushConnectedAndCheck } from "../session/saveLayer";
import { searchStore } from "../stores/search";
import { closeSettings } from "../stores/settingsOpen";
import { loadRecentStorages, recentStore } from "./recentStorages";
import { loadConfig } from "../stores/config";
import { connect, connectionStore, silenceStore } from "../stores/connection";
import { holdingStorageWrites } from "../session/storageHold";
import { showNotice } from "../stores/status";
import { viewStore } from "../stores/view";
import { clearDraft, refreshTree } from "../tree/treeStore";

export type ChangeKind = "move" | "open" | "oldFolder";

export type Flow =
  | { step: "purpose" }
  | { step: "moving"; from: string; to: string; progress: StorageMoveProgress | null }
  | { step: "oldFolder"; oldPath: string; newPath: string }
  | { step: "emptyOpen"; folder: string }
  | { step: "subfolder"; purpose: "move" | "open"; folder: string }
  | { step: "failed"; kind: ChangeKind; reason: string; unchanged: boolean };

export const storageChangeStore = createStore<{ flow: Flow | null }>({ flow: null });

export const BUSY_REASON = "백업·복원·옮기기 중입니다";
export const UNSAVED_NOTICE = "저장하지 못한 내용이 있어 저장소를 바꾸지 않았습니다";
export const NOT_A_STORAGE_REASON = "메모 저장소가 아닌 폴더입니다";

const flow = () => storageChangeStore.getState().flow;
const setFlow = (next: Flow | null) => storageChangeStore.setState({ flow: next });

export function canChangeStorage(): boolean {
  return !isBackupRunning() && !isLocked() && !recentStore.getState().switching;
}

export function failStorageChange(kind: ChangeKind, reason: string, notice = reason, unchanged = true): void {
  showNotice({ text: notice, tone: "danger" });
  setFlow({ step: "failed", kind, reason, unchanged });
}

/**
 * Whether the storage in use is still the one the page has connected, as
 * the stored configuration says after a failure. A failure that may have
 * switched it must not promise that nothing changed.
 */
async function stillOnConnectedStorage(): Promise<boolean> {
  const connected = connectionStore.getState().current?.path ?? null;
  try {
    const { config } = await loadAppConfig();
    return connected !== null && config.currentStorage === connected;
  } catch {
    return false;
  }
}

async function guarded(kind: ChangeKind, action: () => Promise<void>): Promise<void> {
  try {
    await action();
  } catch (error) {
    failStorageChange(kind, toApiError(error, kind).message);
  }
}

export function beginStorageChange(): void {
  if (canChangeStorage()) setFlow({ step: "purpose" });
  else failStorageChange("open", BUSY_REASON);
}

export function closeStorageChange(): void {
  const f = flow();
  if (f !== null && (f.step === "moving" || f.step === "oldFolder")) return;
  setFlow(null);
}

// ---- switching the page to another storage ----

type SwitchAnswer =
  | { kind: "busy" }
  | { kind: "failed"; reason: string; unchanged: boolean }
  | { kind: "switched" }
  | { kind: "empty" }
  | { kind: "otherFiles" };

export async function switchStorage(open: () => Promise<OpenResult>): Promise<SwitchAnswer> {
  if (!canChangeStorage()) return { kind: "busy" };
  recentStore.setState({ switching: true });
  try {
    // Text that could not be saved keeps the storage, unless the storage
    // does not answer: then, as for a drive taken away, the text waits in
    // its session for the storage to be connected again, and the user may
    // go on with another.
    const waiting = !(await flushConnectedAndCheck());
    if (waiting && !silenceStore.getState().notAnswering) {
      showNotice({ text: UNSAVED_NOTICE, tone: "danger" });
      return { kind: "failed", reason: UNSAVED_REASON, unchanged: true };
    }
    let answer: OpenResult;
    try {
      answer = await open();
    } catch (error) {
      const message = toApiError(error, "open_storage").message;
      showNotice({ text: message, tone: "danger" });
      await loadRecentStorages();
      return { kind: "failed", reason: message, unchanged: await stillOnConnectedStorage() };
    }
    if (answer.kind !== "opened") return { kind: answer.kind };
    const editor = currentEditor();
    if (editor !== null && !waiting) discardAndClose(editor.key, editor.path);
    closeMemo();
    clearDraft();
    searchStore.setState({ query: "", matchCount: null });
    viewStore.setState({ trashOpen: false });
    connectStorage(answer);
    await loadConfig().catch(() => undefined);
    closeSettings();
    return { kind: "switched" };
  } finally {
    recentStore.setState({ switching: false });
  }
}

function reportSwitch(answer: SwitchAnswer): void {
  if (answer.kind === "busy") failStorageChange("open", BUSY_REASON);
  else if (answer.kind === "failed")
    setFlow({ step: "failed", kind: "open", reason: answer.reason, unchanged: answer.unchanged });
}

// ---- opening another storage ----

export function openAnotherStorage(): Promise<void> {
  return guarded("open", async () => {
    setFlow(null);
    const folder = await pickFolder();
    if (folder === null) return;
    await checkOpenTarget(folder);
    const answer = await switchStorage(() => openStorage(folder, false));
    if (answer.kind === "empty") setFlow({ step: "emptyOpen", folder });
    else if (answer.kind === "otherFiles") setFlow({ step: "subfolder", purpose: "open", folder });
    else reportSwitch(answer);
  });
}

export function confirmEmptyOpen(): Promise<void> {
  return guarded("open", async () => {
    const f = flow();
    if (f === null || f.step !== "emptyOpen") return;
    setFlow(null);
    reportSwitch(await switchStorage(() => openStorage(f.folder, true)));
  });
}

export function openRecentStorage(path: string): Promise<void> {
  return guarded("open", async () => {
    const answer = await switchStorage(() => openStorage(path, false));
    if (answer.kind === "empty" || answer.kind === "otherFiles") {
      showNotice({ text: `저장소를 열 수 없습니다 · ${NOT_A_STORAGE_REASON}`, tone: "danger" });
      await loadRecentStorages();
      setFlow({ step: "failed", kind: "open", reason: NOT_A_STORAGE_REASON, unchanged: true });
    } else reportSwitch(answer);
  });
}

// ---- moving the storage ----

export function moveToNewFolder(): Promise<void> {
  return guarded("move", async () => {
    setFlow(null);
    const folder = await pickFolder();
    if (folder === null) return;
    const check = await checkMoveTarget(folder, false);
    if (check.kind === "otherFiles") setFlow({ step: "subfolder", purpose: "move", folder });
    else await startMove(folder, false);
  });
}

export function confirmSubfolder(): Promise<void> {
  const f = flow();
  if (f === null || f.step !== "subfolder") return Promise.resolve();
  if (f.purpose === "open") {
    return guarded("open", async () => {
      setFlow(null);
      reportSwitch(await switchStorage(() => openStorageInSubfolder(f.folder)));
    });
  }
  return guarded("move", async () => {
    setFlow(null);
    await checkMoveTarget(f.folder, true);
    await startMove(f.folder, true);
  });
}

async function startMove(folder: string, inSubfolder: boolean): Promise<void> {
  if (!canChangeStorage()) {
    failStorageChange("move", BUSY_REASON);
    return;
  }
  if (!(await flushAllAndCheck())) {
    failStorageChange("move", UNSAVED_REASON, UNSAVED_NOTICE);
    return;
  }
  const from = connectionStore.getState().current?.path ?? "";
  setFlow({ step: "moving", from, to: inSubfolder ? subfolderOf(folder) : folder, progress: null });
  let unsubscribe: (() => void) | null = null;
  try {
    unsubscribe = await onStorageMoveProgress((progress) => {
      const f = flow();
      if (f !== null && f.step === "moving") setFlow({ ...f, progress });
    });
  } catch {
    // the move runs without its steps shown
  }
  try {
    await runLocked(async () => {
      let moved;
      try {
        moved = await holdingStorageWrites(() => moveStorage(folder, inSubfolder));
      } catch (error) {
        const reason = toApiError(error, "move_storage").message;
        failStorageChange("move", reason, reason, await stillOnConnectedStorage());
        return;
      }
      // The same storage in its new folder: what the page keeps for it goes along.
      connect({ path: moved.path, id: moved.id, folderRound: connectionStore.getState().current?.round });
      watchStorage().catch(() => undefined);
      restoreStickies().catch(() => undefined);
      await refreshTree().catch(() => undefined);
      await loadConfig().catch(() => undefined);
      await loadRecentStorages();
      setFlow({ step: "oldFolder", oldPath: moved.oldPath, newPath: moved.path });
    });
  } finally {
    unsubscribe?.();
  }
}

// ---- the old folder ----

/** At the main layout's start: a move whose old folder was never decided. */
export async function askPendingOldStorage(): Promise<void> {
  let pending;
  try {
    pending = await pendingOldStorage();
  } catch {
    return;
  }
  if (pending && flow() === null) setFlow({ step: "oldFolder", oldPath: pending.oldPath, newPath: pending.newPath });
}

export function finishOldFolder(recycle: boolean): Promise<void> {
  return guarded("oldFolder", async () => {
    const f = flow();
    if (f === null || f.step !== "oldFolder") return;
    setFlow(null);
    await finishOldStorage(recycle);
  });
}

// ---- texts ----

export const MOVE_STAGES = ["backup", "copy", "verify", "switch"] as const;

export function stageIndex(progress: StorageMoveProgress | null): number {
  if (progress === null) return 0;
  const at = (MOVE_STAGES as readonly string[]).indexOf(progress.stage);
  return at < 0 ? MOVE_STAGES.length : at;
}

export type StepState = "done" | "active" | "pending";

export function moveSteps(progress: StorageMoveProgress | null): { label: string; state: StepState }[] {
  const index = stageIndex(progress);
  const state = (i: number): StepState => (i < index ? "done" : i === index ? "active" : "pending");
  const n = (v: number) => v.toLocaleString("en-US");
  const backupName = progress?.backupName;
  const labels: Record<StepState, string>[] = [
    { done: backupName ? `백업 완료 (${backupName})` : "백업 완료", active: "백업 중…", pending: "백업" },
    {
      done: `복사 완료 (${n(progress?.total ?? 0)}개 파일)`,
      active: `복사 중… ${n(progress?.done ?? 0)} / ${n(progress?.total ?? 0)}개 파일`,
      pending: "복사",
    },
    { done: "파일 수·크기 확인", active: "파일 수·크기 확인", pending: "파일 수·크기 확인" },
    { done: "새 폴더로 전환", active: "새 폴더로 전환", pending: "새 폴더로 전환" },
  ];
  return labels.map((l, i) => ({ label: l[state(i)], state: state(i) }));
}

export function movePercent(progress: StorageMoveProgress | null): number {
  if (progress === null || progress.stage === "backup") return 0;
  if (progress.stage === "copy") return progress.total === 0 ? 100 : Math.floor((progress.done / progress.total) * 100);
  return 100;
}

/** "원인: " and the reason with one full stop. */
export function causeOf(reason: string): string {
  return `원인: ${reason.replace(/[.。]+\s*$/u, "")}.`;
}

const FAILED_TEXTS: Record<ChangeKind, { title: string; unchanged: string; unknown: string }> = {
  move: {
    title: "메모를 옮기지 못했습니다",
    unchanged: "기존 폴더를 계속 사용합니다.",
    unknown: "어느 폴더를 쓰고 있는지 설정의 저장 폴더에서 확인해 주세요.",
  },
  open: {
    title: "저장소를 열지 못했습니다",
    unchanged: "지금 저장소를 계속 사용합니다.",
    unknown: "어느 저장소를 쓰고 있는지 설정의 저장 폴더에서 확인해 주세요.",
  },
  oldFolder: {
    title: "기존 폴더를 처리하지 못했습니다",
    unchanged: "기존 폴더는 그대로 남아 있습니다.",
    unknown: "기존 폴더는 그대로 남아 있습니다.",
  },
};

export function failedTexts(f: { kind: ChangeKind; reason: string; unchanged: boolean }): { title: string; body: string } {
  const t = FAILED_TEXTS[f.kind];
  return { title: t.title, body: `${causeOf(f.reason)} ${f.unchanged ? t.unchanged : t.unknown}` };
}
