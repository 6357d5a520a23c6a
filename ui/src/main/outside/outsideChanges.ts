// Following what other programs do to the storage's files while the window
// is open: renames, deletions and edits, one batch at a time. The open memo
// is protected: a deleted one is closed or written again from its unsaved
// text, an edited one reloads, or the user chooses when both sides changed.
//
// A batch belongs to the storage that was connected when it arrived; once
// another storage is connected it stops before its next command.

import {
  type ChangeBatch,
  createStore,
  readMemoContent,
  recreateMemo,
  renameMemoForOutsideEdit,
  sameLines,
  saveConflictCopy,
  syncTitleToFileName,
} from "../../shared";
import { memoStore } from "../session/memoStore";
import {
  currentEditor,
  discardAndClose,
  discardAndReopen,
  discardEditor,
  folderPathChanged,
  memoPathChanged,
} from "../session/memoOps";
import { forgetVersion, knownVersion, rememberVersion } from "../session/memoVersions";
import {
  flushAll,
  hasUnsavedKey,
  holdKey,
  lastWrittenLines,
  onSaveConflict,
  pathOfKey,
  pendingLinesOfKey,
  releaseKey,
  versionOfWritten,
} from "../session/saveLayer";
import { currentStorageId, onStorageSwitch, storageMovedTo } from "../stores/connection";
import { showDanger, showNotice } from "../stores/status";
import { storageWritesAllowed } from "../session/storageHold";
import { afterNextPaint } from "../ui/afterPaint";
import {
  allFolderPaths,
  allMemoPaths,
  folderRenamed,
  itemRemoved,
  memoRenamedInTree,
  refreshTree,
  selectItem,
  treeStore,
} from "../tree/treeStore";

export const CLOSED_DELETED_NOTICE = "다른 프로그램에서 삭제된 메모를 닫았습니다";
export const RECREATED_NOTICE = "다른 프로그램에서 삭제된 메모를 저장하지 않은 내용으로 다시 만들었습니다";
export const KEPT_AS_COPY_NOTICE = "다른 프로그램에서 바뀐 메모의 저장하지 않은 내용을 충돌 사본으로 남겼습니다";
export const titlesSyncedNotice = (n: number) => `파일 관리자에서 바뀐 이름 ${n}개를 메모 첫 줄에 반영했습니다`;

export interface OpenMemoRef {
  key: string;
  path: string;
}

interface ConflictState {
  conflict: (OpenMemoRef & { storage: string }) | null;
  busy: boolean;
}

export const conflictStore = createStore<ConflictState>({ conflict: null, busy: false });

const isMemoPath = (path: string) => /\.md$/i.test(path);

class StorageSwitched extends Error {}

/** Stops the work of one storage once another is connected. */
function storageGuard(storage: string): () => void {
  return () => {
    if (currentStorageId() !== storage) throw new StorageSwitched();
  };
}

// ---- the open memo ----

function showConflict(open: OpenMemoRef, storage: string): void {
  holdKey(open.key);
  conflictStore.setState({ conflict: { ...open, storage }, busy: false });
}

/** What the file held as far as the page knows: last written, else as loaded. */
function knownLines(path: string): readonly string[] | null {
  const written = lastWrittenLines(path);
  if (written !== null) return written;
  const memo = memoStore.getState();
  return memo.openPath === path ? memo.lines : null;
}

/** Queued lines that differ from the file's known text; null when nothing of the user's would be lost. */
function unsavedText(open: OpenMemoRef): string[] | null {
  const pending = pendingLinesOfKey(open.key);
  if (pending === null) return null;
  const known = knownLines(open.path);
  return known !== null && sameLines(pending, known) ? null : pending;
}

/** Whether the file holds the text the page last saw (so the change news is old). */
async function holdsKnownText(path: string): Promise<boolean> {
  const known = knownVersion(path);
  if (known === null) return false;
  try {
    return (await readMemoContent(path)).version === known;
  } catch {
    return false;
  }
}

/** Another program wrote the open memo. */
async function outsideEdit(open: OpenMemoRef, storage: string): Promise<void> {
  if (conflictStore.getState().conflict) return;
  if (unsavedText(open) === null) {
    await discardAndReopen(open.key, open.path);
    return;
  }
  // A save may have met this edit first and the user has chosen already:
  // the page has taken in the text since, and asking again would be about
  // nothing new.
  if (await holdsKnownText(open.path)) return;
  if (conflictStore.getState().conflict || unsavedText(open) === null) return;
  const now = currentEditor();
  if (!now || now.key !== open.key || now.path !== open.path) return;
  showConflict(open, storage);
}

/** The open memo's file is gone, with it or its folder. */
async function vanished(open: OpenMemoRef, storage: string, guard: () => void): Promise<void> {
  if (conflictStore.getState().conflict) return;
  const lines = unsavedText(open);
  if (lines === null) {
    discardAndClose(open.key, open.path);
    showNotice({ text: CLOSED_DELETED_NOTICE });
    return;
  }
  // No save of this memo may run while it is written again: if another
  // program has put a file there meanwhile, the queued lines must not go
  // over it.
  holdKey(open.key);
  let created: boolean;
  try {
    guard();
    created = await recreateMemo(open.path, lines);
  } catch (error) {
    void releaseKey(open.key);
    if (!(error instanceof StorageSwitched)) showDanger(error as { message: string });
    throw error;
  }
  if (!created) {
    guard();
    let present: { lines: string[]; version: string } | null = null;
    try {
      present = await readMemoContent(open.path);
    } catch {
      // unreadable or gone again: the user chooses all the same
    }
    // Our own save may have written it first; that is no conflict.
    const written = lastWrittenLines(open.path);
    const ours =
      present !== null && (sameLines(present.lines, lines) || (written !== null && sameLines(present.lines, written)));
    if (ours) {
      rememberVersion(open.path, present?.version);
      void releaseKey(open.key);
    } else {
      showConflict(open, storage);
    }
    return;
  }
  // The file now holds the queued lines; the version of the one that was
  // deleted no longer tells anything. Learnt before the key is released, so
  // the next save is checked.
  await versionOfWritten(open.path, lines, storage);
  void releaseKey(open.key);
  showNotice({ text: RECREATED_NOTICE });
  await refreshTree();
  if (memoStore.getState().openPath === open.path) selectItem({ kind: "memo", path: open.path });
}

/** After lost notifications: what the file holds now against what was last loaded or written. */
async function recheckOpenMemo(open: OpenMemoRef, storage: string, guard: () => void): Promise<void> {
  guard();
  let present: string[];
  try {
    present = (await readMemoContent(open.path)).lines;
  } catch (error) {
    if ((error as { code?: string }).code === "NOT_FOUND") await vanished(open, storage, guard);
    return;
  }
  guard();
  const now = currentEditor();
  if (!now || now.key !== open.key || now.path !== open.path) return;
  const known = knownLines(open.path);
  if (known !== null && !sameLines(present, known)) await outsideEdit(open, storage);
}

/** Whether a title sync or rename may touch `path` now, after the pending saves. */
async function mayTouch(path: string): Promise<boolean> {
  const open = currentEditor();
  if (!open || open.path !== path) return true;
  if (conflictStore.getState().conflict) return false;
  await flushAll();
  const now = currentEditor();
  if (!now || now.path !== path) return true;
  return !conflictStore.getState().conflict && !hasUnsavedKey(now.key);
}

// ---- a batch ----

async function processBatch(batch: ChangeBatch, storage: string): Promise<void> {
  const guard = storageGuard(storage);
  guard();
  const { tree } = treeStore.getState();
  const folders = allFolderPaths(tree);
  const memos = allMemoPaths(tree);
  const renamedMemos: string[] = [];
  // Another program moving a file over the open memo's name replaces the
  // memo's text, whether the file was another memo or an editor's temporary
  // file saved into place; nothing of the moved file's past (its version,
  // its known lines) may pass to the name, or the next save would go over
  // the moved text as if the page had seen it.
  const openBefore = currentEditor();
  let openReplaced = false;

  // The path bookkeeping follows every rename, also of paths the tree does
  // not know (yet): the open memo, a written draft, the draft's folder.
  for (const change of batch.changes) {
    if (change.kind === "renamed") {
      const { from, to } = change;
      if (openBefore && to === openBefore.path && from !== to && !folders.has(from)) {
        openReplaced = true;
        forgetVersion(from);
        if (memos.has(from)) itemRemoved(from);
        // A memo keeps its title in step with its new name; an editor's
        // temporary file brings the memo's own name back.
        if (isMemoPath(from) && (memos.has(from) || tree === null)) renamedMemos.push(to);
        continue;
      }
      if (folders.has(from)) {
        folderPathChanged(from, to);
        folderRenamed(from, to);
        folders.add(to);
      } else if (isMemoPath(from) && !folders.has(from)) {
        if (isMemoPath(to)) {
          memoPathChanged(from, to);
          if (memos.has(from)) {
            memoRenamedInTree(from, to);
            memos.add(to);
            renamedMemos.push(to);
          } else if (tree === null) {
            renamedMemos.push(to);
          }
        } else if (memos.has(from)) {
          itemRemoved(from);
        }
      } else {
        folderPathChanged(from, to);
      }
    } else if (change.kind === "removed") {
      itemRemoved(change.path);
    }
  }

  if (treeStore.getState().tree !== null) {
    guard();
    await refreshTree();
  }

  const open = currentEditor();
  if (open) {
    const gone = batch.changes.some(
      (c) =>
        (c.kind === "removed" && (c.path === open.path || open.path.startsWith(`${c.path}/`))) ||
        (c.kind === "renamed" && c.from === open.path && !isMemoPath(c.to)),
    );
    const edited =
      (openReplaced && open.path === openBefore?.path) ||
      batch.changes.some((c) => (c.kind === "modified" || c.kind === "created") && c.path === open.path);
    // A folder above the memo that is reported modified or created now holds
    // another folder (swapped with another name, or replaced): the memo's
    // path may hold other text, or nothing.
    const folderReplaced = batch.changes.some(
      (c) => (c.kind === "modified" || c.kind === "created") && open.path.startsWith(`${c.path}/`),
    );
    if (gone) await vanished(open, storage, guard);
    else if (edited) await outsideEdit(open, storage);
    else if (batch.rescan || folderReplaced) await recheckOpenMemo(open, storage, guard);
  }

  let synced = 0;
  for (const path of renamedMemos) {
    if (!(await mayTouch(path))) continue;
    guard();
    try {
      const result = await syncTitleToFileName(path);
      if (!result.changed) continue;
      synced += 1;
      const now = currentEditor();
      if (now && now.path === path) await discardAndReopen(now.key, path);
    } catch (error) {
      showDanger(error as { message: string });
    }
  }
  if (synced > 0) showNotice({ text: titlesSyncedNotice(synced) });

  let renamed = 0;
  for (const change of batch.changes) {
    if (change.kind !== "modified" || !isMemoPath(change.path)) continue;
    if (!(await mayTouch(change.path))) continue;
    guard();
    let answer: string;
    try {
      answer = await renameMemoForOutsideEdit(change.path);
    } catch {
      continue;
    }
    if (answer === change.path) continue;
    memoPathChanged(change.path, answer);
    memoRenamedInTree(change.path, answer);
    renamed += 1;
  }
  if (renamed > 0) {
    guard();
    await refreshTree();
  }
}

// The batches waiting, each behind the one before it.
const batches = createStore<{ chain: Promise<void> }>({ chain: Promise.resolve() });

/** Queues one batch of "vellox://storage-changed"; batches run one after another. */
export function processChangeBatch(batch: ChangeBatch): Promise<void> {
  if (batch.storage) storageMovedTo(batch.storage);
  const storage = currentStorageId();
  const work = async () => {
    if (storage === null) return;
    try {
      // What changed elsewhere can wait for the frame the page is drawing:
      // the tree it loads again would keep that frame off the screen.
      await afterNextPaint();
      // A title sync or a rename after an outside edit is a write: it waits
      // while a restore or a storage move rewrites the storage.
      await storageWritesAllowed();
      await processBatch(batch, storage);
    } catch {
      // One failing batch does not stop the next.
    }
  };
  const chain = batches.getState().chain.then(work, work);
  batches.setState({ chain });
  return chain;
}

// ---- the conflict choice ----

function conflictGuard(): { key: string; path: string; guard: () => void } | null {
  const { conflict, busy } = conflictStore.getState();
  if (!conflict || busy) return null;
  conflictStore.setState({ busy: true });
  return { key: conflict.key, path: conflict.path, guard: storageGuard(conflict.storage) };
}

function failedChoice(error: unknown): void {
  if (!(error instanceof StorageSwitched)) showDanger(error as { message: string });
  conflictStore.setState({ busy: false });
}

/** "내 내용 유지": the other program's text goes to a conflict copy, the user's is written. */
export async function keepMine(): Promise<void> {
  const c = conflictGuard();
  if (!c) return;
  try {
    c.guard();
    const theirs = await readMemoContent(c.path);
    c.guard();
    await saveConflictCopy(c.path, theirs.lines);
    // Their text is kept in the copy: the user's may now go over it, and
    // over nothing newer.
    rememberVersion(c.path, theirs.version);
  } catch (error) {
    failedChoice(error);
    return;
  }
  conflictStore.setState({ conflict: null, busy: false });
  void releaseKey(c.key);
  await refreshTree();
}

/** "바뀐 내용 불러오기": the user's unsaved text goes to a conflict copy, the file's is shown. */
export async function loadTheirs(): Promise<void> {
  const c = conflictGuard();
  if (!c) return;
  try {
    const mine = pendingLinesOfKey(c.key);
    if (mine !== null) {
      c.guard();
      await saveConflictCopy(c.path, mine);
    }
  } catch (error) {
    failedChoice(error);
    return;
  }
  conflictStore.setState({ conflict: null, busy: false });
  await discardAndReopen(c.key, c.path);
  await refreshTree();
}

// A save that met another program's edit before its news arrived asks the
// same question as the news would have. The key is held already.
onSaveConflict((key, storage) => {
  const open = currentEditor();
  if (open && open.key === key && currentStorageId() === storage) {
    if (!conflictStore.getState().conflict) showConflict(open, storage);
    return;
  }
  void keepBothInBackground(key, storage);
});

/**
 * A memo no longer in the editor met another program's edit while its text
 * waited to be saved: the file keeps the other text, the waiting text goes
 * to a conflict copy beside it. When the copy fails the key stays held, so
 * nothing is lost and the close guard stays on.
 */
async function keepBothInBackground(key: string, storage: string): Promise<void> {
  if (currentStorageId() !== storage) return;
  const path = pathOfKey(key);
  const lines = pendingLinesOfKey(key);
  if (path === null || lines === null) {
    void releaseKey(key);
    return;
  }
  try {
    await saveConflictCopy(path, lines);
  } catch (error) {
    showDanger(error as { message: string });
    return;
  }
  discardEditor(key, path);
  showNotice({ text: KEPT_AS_COPY_NOTICE });
  await refreshTree();
}

// Another storage connected: the question was about a memo of the old one.
// Its saves stay held there, so nothing is written over the other program's
// text when that storage comes back.
onStorageSwitch((id) => {
  const { conflict } = conflictStore.getState();
  if (conflict && id !== conflict.storage) conflictStore.setState({ conflict: null, busy: false });
});
