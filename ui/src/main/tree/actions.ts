// What the tree's buttons, menus, keys and drops do to files. Each action
// first lets pending saves and title renames finish, takes the memo's
// current path inside the save queue's exclusive run (a rename queued before
// it may have changed the path), and leaves alone a memo whose latest save
// failed, so unsaved text is never moved, renamed or deleted behind the
// editor's back.

import {
  createFolder,
  createStore,
  flattenDeepFolders,
  moveFolder,
  moveToTrash,
  renameFolder,
} from "../../shared";
import { closeMemo, memoStore } from "../session/memoStore";
import {
  discardAndClose,
  folderPathChanged,
  hasPendingLines,
  moveMemoFile,
  renameMemoFile,
  reopenKeeping,
} from "../session/memoOps";
import {
  CONVERTED_NOTICE,
  flushAll,
  holdKey,
  imageFixNotice,
  pathOfKey,
  releaseKey,
  resolvePath,
  runExclusive,
} from "../session/saveLayer";
import { forgetFolderVersions, rememberVersions } from "../session/memoVersions";
import { showDanger, showNotice } from "../stores/status";
import {
  clearDraft,
  closeDeepFolderPrompt,
  closeNewFolderInput,
  closeRename,
  DRAFT_ROW_PATH,
  findFolder,
  folderCreated,
  folderDepth,
  folderRenamed,
  itemRemoved,
  lastSegment,
  memoStem,
  parentFolder,
  refreshTree,
  revealFolder,
  selectItem,
  showDepthLimit,
  showNewFolderInput,
  targetFolder,
  type TreeItem,
  treeStore,
} from "./treeStore";

export const DEPTH_LIMIT_TEXT = "폴더는 3단계까지 만들 수 있습니다";
export const MAX_FOLDER_DEPTH = 3;

type Failure = { code: string; message: string };

function isUnder(path: string, folder: string): boolean {
  return path === folder || path.startsWith(`${folder}/`);
}

// ---- new folders ----

export function startNewFolder(): void {
  const folder = targetFolder();
  if (folderDepth(folder) >= MAX_FOLDER_DEPTH) {
    showNotice({ text: DEPTH_LIMIT_TEXT });
    showDepthLimit({
      title: DEPTH_LIMIT_TEXT,
      body: `'${lastSegment(folder)}' 폴더 안에는 새 폴더를 만들 수 없습니다. 위 단계의 폴더를 고른 뒤 다시 만드세요.`,
    });
    return;
  }
  showNewFolderInput(folder);
}

export function freeFolderName(parent: string): string {
  const { tree } = treeStore.getState();
  const siblings = parent === "" ? tree?.folders : findFolder(tree, parent)?.folders;
  const taken = new Set((siblings ?? []).map((f) => f.name.toLowerCase()));
  if (!taken.has("새 폴더")) return "새 폴더";
  for (let n = 2; ; n++) {
    const name = `새 폴더 (${n})`;
    if (!taken.has(name.toLowerCase())) return name;
  }
}

/** Answers an error text for the field, or nothing when the field is done. */
export async function submitNewFolder(parent: string, name: string): Promise<string | void> {
  if (name.trim() === "") {
    closeNewFolderInput();
    return;
  }
  try {
    const path = await createFolder(parent, name);
    await folderCreated(path);
  } catch (error) {
    const e = error as Failure;
    if (e.code === "DUPLICATE_NAME") return e.message;
    closeNewFolderInput();
    showNotice({ text: e.message, tone: e.code === "TOO_DEEP" ? "normal" : "danger" });
  }
}

// ---- renaming ----

export async function submitMemoRename(item: TreeItem, typed: string): Promise<void> {
  const name = typed.trim();
  if (name === "" || name === memoStem(resolvePath(item.path))) {
    closeRename();
    return;
  }
  await flushAll();
  if (hasPendingLines(resolvePath(item.path))) {
    closeRename();
    return;
  }
  try {
    const result = await renameMemoFile(item.path, name);
    closeRename();
    await refreshTree();
    selectItem({ kind: "memo", path: result.path });
    if (result.convertedToUtf8) showNotice({ text: CONVERTED_NOTICE });
    if (result.written && result.imageLinkFixes.length > 0) showNotice({ text: imageFixNotice(result.imageLinkFixes.length) });
  } catch (error) {
    closeRename();
    showDanger(error as Failure);
    await refreshTree();
  }
}

export async function submitFolderRename(item: TreeItem, typed: string): Promise<string | void> {
  const name = typed.trim();
  if (name === "" || name === lastSegment(item.path)) {
    closeRename();
    return;
  }
  await flushAll();
  try {
    await runExclusive(async () => {
      const newPath = await renameFolder(item.path, name);
      if (newPath !== item.path) {
        folderPathChanged(item.path, newPath);
        folderRenamed(item.path, newPath);
      }
    });
    closeRename();
    await refreshTree();
  } catch (error) {
    const e = error as Failure;
    if (e.code === "DUPLICATE_NAME") return e.message;
    closeRename();
    showDanger(e);
  }
}

// ---- deleting ----

export const folderDeletePrompt = createStore<{ prompt: { path: string; folders: number; memos: number } | null }>({
  prompt: null,
});

export function countBelow(path: string): { folders: number; memos: number } {
  const folder = findFolder(treeStore.getState().tree, path);
  if (!folder) return { folders: 0, memos: 0 };
  let folders = 0;
  let memos = 0;
  const walk = (f: typeof folder) => {
    memos += f.memos.length;
    for (const sub of f.folders) {
      folders += 1;
      walk(sub);
    }
  };
  walk(folder);
  return { folders, memos };
}

function trashFailure(error: Failure, kind: "memo" | "folder"): void {
  if (error.code === "NO_PERMISSION" || error.code === "FILE_IN_USE") {
    showNotice({
      text: kind === "memo" ? "다른 프로그램이 이 파일을 사용하고 있습니다" : "다른 프로그램이 이 폴더를 사용하고 있어 삭제할 수 없습니다",
      tone: "danger",
    });
  } else {
    showDanger(error);
  }
}

async function afterRemoval(path: string): Promise<void> {
  itemRemoved(path);
  showNotice({ text: "삭제가 완료되었습니다" });
  await refreshTree();
}

export async function deleteTreeItem(item: TreeItem): Promise<void> {
  if (item.path === DRAFT_ROW_PATH) return;
  if (item.kind === "folder") {
    folderDeletePrompt.setState({ prompt: { path: item.path, ...countBelow(item.path) } });
    return;
  }
  await flushAll();
  if (hasPendingLines(resolvePath(item.path))) return;
  let removed = item.path;
  try {
    await runExclusive(async () => {
      removed = resolvePath(item.path);
      await moveToTrash(removed);
      const { editorKey, openPath } = memoStore.getState();
      if (editorKey !== null && openPath === removed) discardAndClose(editorKey, removed);
    });
  } catch (error) {
    trashFailure(error as Failure, "memo");
    return;
  }
  await afterRemoval(removed);
}

export async function confirmFolderDelete(): Promise<void> {
  const prompt = folderDeletePrompt.getState().prompt;
  folderDeletePrompt.setState({ prompt: null });
  if (!prompt) return;
  const { path } = prompt;
  await flushAll();
  const open = memoStore.getState();
  if (open.openPath !== null && isUnder(open.openPath, path) && hasPendingLines(open.openPath)) return;
  try {
    await runExclusive(async () => {
      await moveToTrash(path);
      const memo = memoStore.getState();
      if (memo.editorKey !== null && memo.openPath !== null && isUnder(memo.openPath, path)) {
        discardAndClose(memo.editorKey, memo.openPath);
      } else if (memo.draft !== null && isUnder(memo.draft.folder, path)) {
        closeMemo();
        clearDraft();
      }
    });
  } catch (error) {
    trashFailure(error as Failure, "folder");
    return;
  }
  await afterRemoval(path);
}

// ---- moving ----

export function canMoveTo(item: TreeItem, target: string): boolean {
  if (target === parentFolder(item.path)) return false;
  if (item.kind === "folder" && isUnder(target, item.path)) return false;
  return true;
}

function openKeyUnder(folder: string): string | null {
  const { editorKey, openPath } = memoStore.getState();
  return editorKey !== null && openPath !== null && isUnder(openPath, folder) ? editorKey : null;
}

export async function moveTreeItem(item: TreeItem, target: string): Promise<void> {
  if (!canMoveTo(item, target)) return;
  if (item.kind === "memo") await moveMemoItem(item, target);
  else await moveFolderItem(item, target);
}

async function moveMemoItem(item: TreeItem, target: string): Promise<void> {
  await flushAll();
  if (hasPendingLines(resolvePath(item.path))) return;
  const wasSelected = treeStore.getState().selected?.path === item.path;
  let to: string;
  try {
    to = await moveMemoFile(item.path, target);
  } catch (error) {
    showDanger(error as Failure);
    return;
  }
  revealFolder(target);
  await refreshTree();
  if (wasSelected || memoStore.getState().openPath === to) selectItem({ kind: "memo", path: to });
}

export const MOVE_TOO_DEEP_TEXT = "3단계보다 깊게 옮길 수 없습니다";
export const FAILED_MEMOS_TEXT = (n: number) => `이미지 경로를 고치지 못한 메모 ${n}개가 있습니다. 메모를 열어 저장하면 고쳐집니다`;

async function moveFolderItem(item: TreeItem, target: string): Promise<void> {
  await flushAll();
  let result;
  try {
    result = await runExclusive(async () => {
      // The open memo is held while its folder moves and until it is
      // reopened from there, so nothing typed meanwhile is lost or written to
      // the old place.
      const key = openKeyUnder(item.path);
      if (key !== null) holdKey(key);
      try {
        const moved = await moveFolder(item.path, target);
        if (moved.path !== item.path) {
          folderPathChanged(item.path, moved.path);
          folderRenamed(item.path, moved.path);
        }
        // Memos whose image links were rebased hold the text the command
        // wrote; without its versions the page cannot know it.
        if (!rememberVersions(moved.versions) && moved.updatedMemos > 0) forgetFolderVersions(moved.path);
        const open = memoStore.getState();
        if (moved.updatedMemos > 0 && key !== null && open.openPath !== null) await reopenKeeping(key, open.openPath);
        return moved;
      } finally {
        if (key !== null) void releaseKey(key);
      }
    });
  } catch (error) {
    const e = error as Failure;
    if (e.code === "TOO_DEEP") {
      showNotice({ text: MOVE_TOO_DEEP_TEXT });
      const destination = target === "" ? "최상위로" : `'${lastSegment(target)}' 폴더 안으로`;
      showDepthLimit({
        title: MOVE_TOO_DEEP_TEXT,
        body: `'${lastSegment(item.path)}' 폴더를 ${destination} 옮기면 3단계보다 깊어집니다. 더 위 단계로 옮기세요.`,
      });
    } else if (e.code === "DUPLICATE_NAME") {
      showNotice({ text: "옮길 폴더에 같은 이름의 폴더가 있어 옮길 수 없습니다", tone: "danger" });
    } else {
      showDanger(e);
    }
    return;
  }
  revealFolder(target);
  await refreshTree();
  if (result.failedMemos.length > 0) showNotice({ text: FAILED_MEMOS_TEXT(result.failedMemos.length), tone: "danger" });
}

// ---- folders deeper than three levels ----

export async function flattenDeepFoldersNow(): Promise<void> {
  closeDeepFolderPrompt();
  await flushAll();
  let result;
  try {
    result = await runExclusive(async () => {
      const key = memoStore.getState().editorKey;
      const openBefore = key !== null ? pathOfKey(key) : null;
      if (key !== null && openBefore !== null) holdKey(key);
      try {
        const flattened = await flattenDeepFolders();
        for (const { from, to } of flattened.moved) {
          folderPathChanged(from, to);
          folderRenamed(from, to);
        }
        if (!rememberVersions(flattened.versions) && flattened.updatedMemos > 0) {
          for (const { to } of flattened.moved) forgetFolderVersions(to);
        }
        const open = memoStore.getState();
        if (
          flattened.updatedMemos > 0 &&
          key !== null &&
          open.openPath !== null &&
          flattened.moved.some(({ to }) => isUnder(open.openPath!, to))
        ) {
          await reopenKeeping(key, open.openPath);
        }
        return flattened;
      } finally {
        if (key !== null && openBefore !== null) void releaseKey(key);
      }
    });
  } catch (error) {
    showDanger(error as Failure);
    await refreshTree();
    return;
  }
  await refreshTree();
  if (result.failedFolders.length > 0) {
    showNotice({
      text: `옮기지 못한 폴더 ${result.failedFolders.length}개가 있습니다. 다른 프로그램에서 그 폴더의 파일을 쓰고 있는지 확인하세요`,
      tone: "danger",
    });
  } else if (result.failedMemos.length > 0) {
    showNotice({ text: FAILED_MEMOS_TEXT(result.failedMemos.length), tone: "danger" });
  } else if (result.moved.length > 0) {
    showNotice({ text: `3단계보다 깊은 폴더 ${result.moved.length}개를 3단계 위치로 옮겼습니다`, tone: "success" });
  }
}

export { memoStem };
