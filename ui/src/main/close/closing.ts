// The page's side of closing, hiding to the tray and the end of the
// session: every pending save is flushed first, memos that could not be
// saved are named before the window goes, the tray notice is shown once, and
// a running backup or restore is waited for.
import { closeMainWindow, createStore, hideMainWindow, sessionSavesDone, toApiError } from "../../shared";
import { askCloseDuringBackup, isBackupRunning, whenUnlocked } from "../backup/backupStore";
import { reconnectLast } from "../connection/connect";
import { sessionsStore } from "../session/memoSession";
import { anyUnsaved, flushAll, saveFailures } from "../session/saveLayer";
import { updateConfig } from "../stores/config";
import { connectionStore } from "../stores/connection";
import { showDanger } from "../stores/status";

export type CloseMode = "close" | "hide";

export const closeDialogStore = createStore<{
  causeText: string | null;
  mode: CloseMode;
  busy: boolean;
  noticeOpen: boolean;
}>({ causeText: null, mode: "close", busy: false, noticeOpen: false });

// ---- the cause text ----

const CAUSES: Record<string, string> = {
  DISK_FULL: "디스크 공간이 부족해",
  FILE_IN_USE: "다른 프로그램이 파일을 사용하고 있어",
  NO_PERMISSION: "파일에 쓸 권한이 없어",
  NOT_FOUND: "파일을 찾을 수 없어",
  STORAGE_MISSING: "저장 폴더를 찾을 수 없어",
};

/** The object particle after a name: 를 after an open syllable, 을 after a closed one. */
export function objectParticle(name: string): string {
  const last = [...name].at(-1);
  const code = last === undefined ? 0 : last.codePointAt(0)!;
  if (code < 0xac00 || code > 0xd7a3) return "을(를)";
  return (code - 0xac00) % 28 === 0 ? "를" : "을";
}

export function memoDisplayName(path: string): string {
  const last = path.split("/").at(-1) ?? path;
  return last.replace(/\.md$/i, "");
}

export function causeText(failures: { path: string; code?: string }[]): string {
  if (failures.length === 0) return "메모를 저장하지 못했습니다.";
  const first = failures[0];
  const cause = CAUSES[first.code ?? ""] ?? "오류가 발생해";
  const name = memoDisplayName(first.path);
  if (failures.length === 1) return `${cause} '${name}'${objectParticle(name)} 저장하지 못했습니다.`;
  return `${cause} '${name}' 등 메모 ${failures.length}개를 저장하지 못했습니다.`;
}

/** The failed saves with the memo path each writes to. */
function currentFailures(): { path: string; code?: string }[] {
  return saveFailures().map(({ path, error }) => ({
    path: path ?? "새 메모.md",
    code: (error as { code?: string } | undefined)?.code,
  }));
}

// ---- the close controller ----

// A close or hide in progress (another waits for nothing and is dropped)
// and which of the two the user asked for last.
const closeRun = createStore<{ busy: boolean; mode: CloseMode }>({ busy: false, mode: "close" });

async function perform(): Promise<void> {
  try {
    if (closeRun.getState().mode === "hide") await hideMainWindow();
    else await closeMainWindow();
  } catch (error) {
    showDanger(toApiError(error, closeRun.getState().mode === "hide" ? "hide_main_window" : "close_main_window"));
  }
}

/**
 * With the storage lost and text of it waiting, the storage may be back by
 * now: it is asked for again (as the missing-folder dialog's "다시 시도"
 * does), so that what waits is saved before the window goes.
 */
async function reconnectIfLost(): Promise<void> {
  if (connectionStore.getState().current !== null || !anyUnsaved()) return;
  await reconnectLast().catch(() => undefined);
}

async function attempt(): Promise<void> {
  await reconnectIfLost();
  await flushAll();
  if (anyUnsaved()) {
    closeDialogStore.setState({ causeText: causeText(currentFailures()), mode: closeRun.getState().mode, busy: false });
    return;
  }
  closeDialogStore.setState({ causeText: null, busy: false });
  await perform();
}

async function request(next: CloseMode): Promise<void> {
  if (closeRun.getState().busy) return;
  closeRun.setState({ busy: true, mode: next });
  try {
    await attempt();
  } finally {
    closeRun.setState({ busy: false });
  }
}

export const requestClose = () => request("close");
export const requestHide = () => request("hide");

export async function retryClose(): Promise<void> {
  if (closeRun.getState().busy) return;
  closeRun.setState({ busy: true });
  closeDialogStore.setState({ busy: true });
  try {
    await attempt();
  } finally {
    closeRun.setState({ busy: false });
    closeDialogStore.setState({ busy: false });
  }
}

export async function closeAnyway(): Promise<void> {
  closeDialogStore.setState({ causeText: null, busy: false });
  await perform();
}

export function cancelClose(): void {
  closeDialogStore.setState({ causeText: null, busy: false });
}

// Once nothing is left unsaved (the storage came back through the
// missing-folder dialog and what waited was saved), the warning has nothing
// left to say and goes; the window stays until the user closes it again.
sessionsStore.subscribe(() => {
  const { causeText, busy } = closeDialogStore.getState();
  if (causeText !== null && !busy && !closeRun.getState().busy && !anyUnsaved()) cancelClose();
});

// ---- the events ----

/** `vellox://close-requested`. */
export async function onCloseRequest(): Promise<void> {
  await whenUnlocked();
  if (!isBackupRunning()) {
    await requestClose();
    return;
  }
  askCloseDuringBackup(requestClose);
}

/** `vellox://hide-requested`. */
export function onHideRequest(request: { notice: boolean }): void {
  if (request.notice) closeDialogStore.setState({ noticeOpen: true });
  else void requestHide();
}

/** "확인" of the tray notice: remembered, then hidden. */
export async function confirmTrayNotice(): Promise<void> {
  closeDialogStore.setState({ noticeOpen: false });
  await updateConfig({ hideNoticeShown: true }).catch(() => undefined);
  await requestHide();
}

/** Escape: the window stays and the notice comes again next time. */
export function dismissTrayNotice(): void {
  closeDialogStore.setState({ noticeOpen: false });
}

/** `vellox://session-ending`: save what can be saved, and say so, without asking. */
export async function onSessionEnding(): Promise<void> {
  try {
    await flushAll();
  } catch {
    // what the flush could not save is lost with the session
  }
  await sessionSavesDone().catch(() => undefined);
}
