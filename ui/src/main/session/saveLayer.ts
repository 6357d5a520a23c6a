// The page's side of saving, for the rest of the page: every operation here
// acts on the connected storage's memo session (memoSession.ts), which holds
// the save queue, the key-to-path bookkeeping and the title renames. With no
// storage connected there is nothing to save, and the operations do nothing.

import { anyUnsaved, currentSession } from "./memoSession";

export {
  anyUnsaved,
  CONVERTED_NOTICE,
  imageFixNotice,
  NO_PERMISSION_NOTICE,
  onSaveConflict,
  saveFailures,
  TITLE_RENAME_DELAY_MS,
  updateCloseGuard,
} from "./memoSession";

/** The path of an editor key in the connected storage; null for an unwritten draft. */
export function pathOfKey(key: string): string | null {
  const session = currentSession();
  return session === null ? null : session.pathOf(key);
}

/** The current path of a memo known by a path that may have changed since. */
export function resolvePath(path: string): string {
  return currentSession()?.resolvePath(path) ?? path;
}

export function lastWrittenLines(path: string): string[] | null {
  return currentSession()?.writtenLines.get(path) ?? null;
}

/** See MemoSession.versionOfWritten; nothing is learnt once `storage` is no longer the connected one. */
export async function versionOfWritten(path: string, lines: readonly string[], storage: string): Promise<void> {
  const session = currentSession();
  if (session !== null && session.storage === storage) await session.versionOfWritten(path, lines);
}

export async function versionOfMoved(from: string, to: string): Promise<void> {
  await currentSession()?.versionOfMoved(from, to);
}

export function noteChange(key: string, read: () => string[]): void {
  currentSession()?.saveQueue.change(key, read);
}

export function runExclusive<T>(operation: () => Promise<T> | T): Promise<T> {
  const session = currentSession();
  return session === null ? Promise.resolve().then(operation) : session.saveQueue.runExclusive(operation);
}

export function hasUnsavedKey(key: string): boolean {
  return currentSession()?.saveQueue.hasUnsaved(key) ?? false;
}

export function pendingLinesOfKey(key: string): string[] | null {
  return currentSession()?.saveQueue.pendingLines(key) ?? null;
}

export function holdKey(key: string): void {
  currentSession()?.saveQueue.hold(key);
}

export async function releaseKey(key: string): Promise<void> {
  await currentSession()?.saveQueue.release(key);
}

/** Waits for every save and then for every title rename of the connected storage. */
export async function flushAll(): Promise<void> {
  const session = currentSession();
  if (session === null) return;
  await session.saveQueue.flush();
  await session.runTitleRenames();
}

/** Whether nothing is left unsaved after flushing, in any storage. */
export async function flushAllAndCheck(): Promise<boolean> {
  await flushAll();
  return !anyUnsaved();
}

/**
 * Whether nothing of the connected storage is left unsaved after flushing.
 * What waits for another storage (one lost while the app ran) stays in that
 * storage's session, to be saved once it is connected again, so it must not
 * keep the page from connecting it.
 */
export async function flushConnectedAndCheck(): Promise<boolean> {
  await flushAll();
  return !(currentSession()?.saveQueue.hasUnsaved() ?? false);
}

export function scheduleTitleRename(key: string): void {
  currentSession()?.scheduleTitleRename(key);
}

export function dropTitleRename(key: string): void {
  currentSession()?.dropTitleRename(key);
}

export async function runTitleRenames(key?: string): Promise<void> {
  await currentSession()?.runTitleRenames(key);
}

export function hasPendingTitleRename(key: string): boolean {
  return currentSession()?.hasTitleRename(key) ?? false;
}
