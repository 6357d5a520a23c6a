// Opening, creating, renaming, moving and dropping the memo the editor
// shows, keeping the editor, the tree and the save queue in step.

import { moveMemo, renameMemo, type RenameMemoResult } from "../../shared";
import {
  closeMemo,
  DRAFT_KEY_PREFIX,
  DRAFT_ROW_PATH,
  isDraftKey,
  memoRenamed,
  memoStore,
  type OpenOptions,
  openInStore,
  startDraft,
} from "./memoStore";
import { clearSave, setNewMemo } from "../stores/status";
import { flushAll, holdKey, pathOfKey, releaseKey, resolvePath, runExclusive, versionOfMoved } from "./saveLayer";
import { allSessions, anyUnsaved, currentSession, updateCloseGuard } from "./memoSession";
import type { SaveQueue } from "./saveQueue";
import { rememberVersion } from "./memoVersions";
import { announce } from "./news";

// Another memo in the editor, a draft, or none: the sessions let go of the
// one left (MemoSession.forgetLeftMemos).
memoStore.subscribe((now, before) => {
  if (now.openPath === before.openPath && now.editorKey === before.editorKey) return;
  for (const session of allSessions()) session.forgetLeftMemos();
});

/** The key whose unsaved lines belong to `path`: its own, else the first mapped to it. */
function pendingKeyFor(path: string): { queue: SaveQueue; key: string } | null {
  const session = currentSession();
  if (session === null) return null;
  const queue = session.saveQueue;
  if (queue.hasUnsaved(path)) return { queue, key: path };
  for (const [k, mapped] of session.paths) {
    if (mapped === path && queue.hasUnsaved(k)) return { queue, key: k };
  }
  return null;
}

export function pendingLinesFor(path: string): string[] | null {
  const pending = pendingKeyFor(path);
  return pending === null ? null : pending.queue.pendingLines(pending.key);
}

export function hasPendingLines(path: string): boolean {
  return pendingLinesFor(path) !== null;
}

/**
 * Opens `path` in the editor with the text still queued for it, if any.
 * Unsaved lines queued under another key move to the path's own key, which
 * the new editor writes from now on: one file never has two writers.
 */
async function openWithPending(path: string, options: OpenOptions): Promise<void> {
  const pending = pendingKeyFor(path);
  const lines = pending === null ? null : pending.queue.pendingLines(pending.key);
  pending?.queue.rekey(pending.key, path);
  await openInStore(path, lines === null ? options : { ...options, pendingLines: lines });
}

export async function openMemo(path: string, options: OpenOptions = {}): Promise<void> {
  if (path === DRAFT_ROW_PATH) return;
  const memo = memoStore.getState();
  if (memo.openPath === path && memo.editorKey !== null && memo.lines !== null) return;
  await flushAll();
  const session = currentSession();
  if (session !== null && session.paths.has(path) && !session.saveQueue.hasUnsaved(path)) session.paths.delete(path);
  announce({ kind: "opened" });
  if (!anyUnsaved()) clearSave();
  await openWithPending(path, options);
}

/** Starts a new memo in `folder`; `shown` runs once the draft is there, before the status says so. */
export async function startDraftIn(folder: string, shown: () => void): Promise<void> {
  await flushAll();
  const key = startDraft(folder);
  currentSession()?.newMemoFolders.set(key, folder);
  shown();
  setNewMemo();
}

export interface EditorLines {
  key: string;
  read: () => string[];
}

/** Ctrl+S: the shown lines become a new version and everything queued goes out now. */
export async function saveNow(current?: EditorLines): Promise<void> {
  const session = currentSession();
  if (session === null) return;
  if (current) session.saveQueue.change(current.key, current.read);
  await session.saveQueue.flush();
}

export async function flushAndResolve(key: string): Promise<string> {
  await flushAll();
  return pathOfKey(key) ?? key;
}

export function currentEditor(): { key: string; path: string } | null {
  const { editorKey } = memoStore.getState();
  if (editorKey === null) return null;
  const path = pathOfKey(editorKey);
  return path === null ? null : { key: editorKey, path };
}

/**
 * Reopens the editor's memo from `newPath` after the file moved under it.
 * Lines typed after the last save (the memo was held meanwhile) are kept and
 * written to the new path.
 */
export async function reopenKeeping(key: string, newPath: string, options: OpenOptions = {}): Promise<void> {
  const session = currentSession();
  if (session === null) {
    await openInStore(newPath, options);
    return;
  }
  const queue = session.saveQueue;
  const lines = queue.pendingLines(key);
  const wasHeld = queue.isHeld(key);
  queue.rekey(key, newPath);
  if (key !== newPath) session.paths.delete(key);
  if (wasHeld) queue.hold(newPath);
  await openInStore(newPath, lines === null ? options : { ...options, pendingLines: lines });
  if (wasHeld) void queue.release(newPath);
}

/** After the user renamed the memo or moved it to another folder. */
export async function memoReplaced(oldPath: string, newPath: string): Promise<void> {
  // The command may have changed the text too (a move rebases image links):
  // the version of the new path comes from its answer, the caller's read
  // after the move, or the reopening.
  const session = currentSession();
  if (oldPath !== newPath) session?.versions.forget(oldPath);
  session?.remapPaths(oldPath, newPath);
  session?.paths.delete(newPath);
  const { openPath, editorKey } = memoStore.getState();
  if (editorKey !== null && (openPath === oldPath || openPath === newPath)) await reopenKeeping(editorKey, newPath);
}

/**
 * Runs `change` on the memo's current path (`path` may be one it had before)
 * in the save queue's exclusive run, the open memo's saves held meanwhile:
 * a rename queued before may have changed the path, and no save goes to the
 * file while it moves.
 */
async function withMemoHeld<T>(path: string, change: (current: string) => Promise<T>): Promise<T> {
  return runExclusive(async () => {
    const current = resolvePath(path);
    const { openPath, editorKey } = memoStore.getState();
    const key = openPath === current ? editorKey : null;
    if (key !== null) holdKey(key);
    try {
      return await change(current);
    } finally {
      if (key !== null) void releaseKey(key);
    }
  });
}

/** Moves the memo into `folder`, the editor following it; answers the new path. */
export function moveMemoFile(path: string, folder: string): Promise<string> {
  return withMemoHeld(path, async (from) => {
    const moved = await moveMemo(from, folder);
    // Before the reopening, whose own read (when it makes one) is newer.
    // An answer with the path as sent means nothing was moved or written.
    if (moved !== from) await versionOfMoved(from, moved);
    await memoReplaced(from, moved);
    return moved;
  });
}

/** Renames the memo's file to `name`, the editor following it. */
export function renameMemoFile(path: string, name: string): Promise<RenameMemoResult> {
  return withMemoHeld(path, async (current) => {
    const renamed = await renameMemo(current, name);
    // Before the reopening, whose own read (when it makes one) is newer.
    rememberVersion(renamed.path, renamed.version);
    await memoReplaced(current, renamed.path);
    return renamed;
  });
}

/** After another program renamed a memo. */
export function memoPathChanged(oldPath: string, newPath: string): void {
  const session = currentSession();
  session?.versions.moved(oldPath, newPath);
  session?.remapPaths(oldPath, newPath);
  const { openPath, editorKey } = memoStore.getState();
  if (openPath === oldPath && editorKey !== null) {
    session?.paths.set(editorKey, newPath);
    memoRenamed(editorKey, newPath);
  }
}

function remapPrefix(path: string, oldFolder: string, newFolder: string): string | null {
  if (path === oldFolder) return newFolder;
  if (path.startsWith(`${oldFolder}/`)) return newFolder + path.slice(oldFolder.length);
  return null;
}

/** After a folder was renamed or moved, by the user or another program. */
export function folderPathChanged(oldFolder: string, newFolder: string): void {
  const session = currentSession();
  session?.versions.folderMoved(oldFolder, newFolder);
  for (const map of session === null ? [] : [session.paths, session.newMemoFolders]) {
    for (const [k, path] of map) {
      const moved = remapPrefix(path, oldFolder, newFolder);
      if (moved !== null) map.set(k, moved);
    }
  }
  const memo = memoStore.getState();
  if (memo.draft) {
    const moved = remapPrefix(memo.draft.folder, oldFolder, newFolder);
    if (moved !== null) memoStore.setState({ draft: { ...memo.draft, folder: moved } });
  }
  if (memo.openPath !== null && memo.editorKey !== null) {
    const moved = remapPrefix(memo.openPath, oldFolder, newFolder);
    if (moved !== null) {
      session?.paths.set(memo.editorKey, moved);
      memoRenamed(memo.editorKey, moved);
    }
  }
}

export function discardEditor(key: string, path: string): void {
  const session = currentSession();
  if (session !== null) {
    session.saveQueue.discard(key);
    session.dropTitleRename(key);
    session.paths.delete(key);
    session.paths.delete(path);
  }
  updateCloseGuard();
}

export async function discardAndReopen(key: string, path: string): Promise<void> {
  discardEditor(key, path);
  await openInStore(path, { remember: false });
}

export function discardAndClose(key: string, path: string): void {
  discardEditor(key, path);
  closeMemo();
}

export { isDraftKey, DRAFT_KEY_PREFIX };
