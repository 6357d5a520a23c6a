// The sidebar's tree: what the back end last delivered, the open folders,
// the selection, the transient rows and the memo order.

import {
  createStore,
  type FolderNode,
  isNotAnswering,
  loadTree,
  type MemoNode,
  saveExpandedFolders,
  saveSortOrder,
  type SortOrder,
  type StorageTree,
} from "../../shared";
import { closeMemo, DRAFT_ROW_PATH, memoStore } from "../session/memoStore";
import { startDraftIn } from "../session/memoOps";
import { newsStore } from "../session/news";
import { hasUnsavedKey } from "../session/saveLayer";
import { storageAnswered, storageLost, storageNotAnswering } from "../stores/connection";
import { showDanger } from "../stores/status";

export interface TreeItem {
  kind: "memo" | "folder";
  path: string;
}

export interface DialogText {
  title: string;
  body: string;
}

export interface TreeState {
  tree: StorageTree | null;
  expanded: string[];
  selected: TreeItem | null;
  draftFolder: string | null;
  newFolderParent: string | null;
  renaming: TreeItem | null;
  depthLimit: DialogText | null;
  deepFolderPrompt: number | null;
  moveTarget: TreeItem | null;
  sort: SortOrder;
}

const INITIAL: TreeState = {
  tree: null,
  expanded: [],
  selected: null,
  draftFolder: null,
  newFolderParent: null,
  renaming: null,
  depthLimit: null,
  deepFolderPrompt: null,
  moveTarget: null,
  sort: "modified",
};

export const treeStore = createStore<TreeState>({ ...INITIAL });

export { DRAFT_ROW_PATH };
export const NEW_FOLDER_ROW_PATH = "\u0000new-folder";
export const DIVIDER_ROW_PATH = "\u0000divider";
export const DRAFT_ROW_NAME = "새 메모";

export const SORT_MODES: { value: SortOrder; label: string }[] = [
  { value: "title", label: "제목순" },
  { value: "created", label: "생성일순 (최신 먼저)" },
  { value: "modified", label: "수정일순 (최신 먼저)" },
];

// ---- paths ----

export function remapPath(path: string, oldPrefix: string, newPrefix: string): string | null {
  if (path === oldPrefix) return newPrefix;
  if (path.startsWith(`${oldPrefix}/`)) return newPrefix + path.slice(oldPrefix.length);
  return null;
}

export function ancestorFolders(path: string): string[] {
  const parts = path.split("/");
  const out: string[] = [];
  for (let i = 1; i < parts.length; i++) out.push(parts.slice(0, i).join("/"));
  return out;
}

export function parentFolder(path: string): string {
  const cut = path.lastIndexOf("/");
  return cut < 0 ? "" : path.slice(0, cut);
}

export function folderDepth(path: string): number {
  return path === "" ? 0 : path.split("/").length;
}

export function lastSegment(path: string): string {
  return path.slice(path.lastIndexOf("/") + 1);
}

/** A memo's name as the tree shows it: its file name without ".md". */
export function memoStem(path: string): string {
  return lastSegment(path).replace(/\.md$/i, "");
}

function isUnder(path: string, folder: string): boolean {
  return path === folder || path.startsWith(`${folder}/`);
}

export function allFolderPaths(tree: StorageTree | null): Set<string> {
  const out = new Set<string>();
  const walk = (folders: FolderNode[]) => {
    for (const f of folders) {
      out.add(f.path);
      walk(f.folders);
    }
  };
  if (tree) walk(tree.folders);
  return out;
}

export function allMemoPaths(tree: StorageTree | null): Set<string> {
  const out = new Set<string>();
  const walk = (memos: MemoNode[], folders: FolderNode[]) => {
    for (const m of memos) out.add(m.path);
    for (const f of folders) walk(f.memos, f.folders);
  };
  if (tree) walk(tree.memos, tree.folders);
  return out;
}

export function findFolder(tree: StorageTree | null, path: string): FolderNode | null {
  if (!tree || path === "") return null;
  let folders = tree.folders;
  let found: FolderNode | null = null;
  let at = "";
  for (const segment of path.split("/")) {
    at = at === "" ? segment : `${at}/${segment}`;
    found = folders.find((f) => f.path === at) ?? null;
    if (!found) return null;
    folders = found.folders;
  }
  return found;
}

// ---- memo order and rows ----

function compareNewestFirst<T extends string | number>(a: T | null, b: T | null): number {
  if (a === null && b === null) return 0;
  if (a === null) return 1;
  if (b === null) return -1;
  if (a === b) return 0;
  return a > b ? -1 : 1;
}

// `held` maps memo paths to the places they had when the order was held:
// those memos keep their places, and memos that came since follow them in
// the usual order.
export function sortMemos(memos: MemoNode[], sort: SortOrder, held?: ReadonlyMap<string, number> | null): MemoNode[] {
  if (sort === "title") return memos;
  const copy = [...memos];
  const usual =
    sort === "created"
      ? (a: MemoNode, b: MemoNode) => compareNewestFirst(a.created, b.created)
      : (a: MemoNode, b: MemoNode) => compareNewestFirst(a.modifiedMs, b.modifiedMs);
  if (!held) {
    copy.sort(usual);
    return copy;
  }
  copy.sort((a, b) => {
    const pa = held.get(a.path);
    const pb = held.get(b.path);
    if (pa !== undefined && pb !== undefined) return pa - pb;
    if (pa !== undefined) return -1;
    if (pb !== undefined) return 1;
    return usual(a, b);
  });
  return copy;
}

// The places of the memo rows, for sortMemos' `held`.
export function memoPlaces(rows: readonly TreeRow[]): Map<string, number> {
  const places = new Map<string, number>();
  rows.forEach((row, i) => {
    if (row.kind === "memo") places.set(row.path, i);
  });
  return places;
}

export type TreeRow =
  | { kind: "folder"; path: string; name: string; level: number; hasChildren: boolean; expanded: boolean; warning: boolean }
  | { kind: "memo"; path: string; name: string; level: number }
  | { kind: "newFolder"; path: string; parent: string; level: number }
  | { kind: "divider"; path: string };

export interface RowInput {
  tree: StorageTree;
  expanded: ReadonlySet<string>;
  draftFolder: string | null;
  newFolderParent: string | null;
  sort: SortOrder;
  held?: ReadonlyMap<string, number> | null;
}

function hasDeep(folder: FolderNode): boolean {
  return folder.tooDeep || folder.folders.some(hasDeep);
}

export function buildTreeRows({ tree, expanded, draftFolder, newFolderParent, sort, held }: RowInput): TreeRow[] {
  const rows: TreeRow[] = [];
  const memoRow = (m: MemoNode, level: number): TreeRow => ({ kind: "memo", path: m.path, name: m.stem, level });
  const draftRow = (level: number): TreeRow => ({ kind: "memo", path: DRAFT_ROW_PATH, name: DRAFT_ROW_NAME, level });
  const newFolderRow = (parent: string, level: number): TreeRow => ({ kind: "newFolder", path: NEW_FOLDER_ROW_PATH, parent, level });

  const addFolder = (f: FolderNode, level: number) => {
    const hasChildren = f.folders.length > 0 || f.memos.length > 0 || draftFolder === f.path || newFolderParent === f.path;
    const open = hasChildren && (expanded.has(f.path) || newFolderParent === f.path);
    rows.push({ kind: "folder", path: f.path, name: f.name, level, hasChildren, expanded: open, warning: hasDeep(f) });
    if (!open) return;
    for (const sub of f.folders) addFolder(sub, level + 1);
    if (newFolderParent === f.path) rows.push(newFolderRow(f.path, level + 1));
    for (const m of sortMemos(f.memos, sort, held)) rows.push(memoRow(m, level + 1));
    if (draftFolder === f.path) rows.push(draftRow(level + 1));
  };

  for (const f of tree.folders) addFolder(f, 1);
  if (newFolderParent === "") rows.push(newFolderRow("", 1));
  const folderSide = tree.folders.length > 0 || newFolderParent === "";
  const memoSide = tree.memos.length > 0 || draftFolder === "";
  if (folderSide && memoSide) rows.push({ kind: "divider", path: DIVIDER_ROW_PATH });
  for (const m of sortMemos(tree.memos, sort, held)) rows.push(memoRow(m, 1));
  if (draftFolder === "") rows.push(draftRow(1));
  return rows;
}

// ---- persistence ----

// The tree's own saves (expanded folders, sort order), each behind the one
// before it.
const treeSaves = createStore<{ chain: Promise<void> }>({ chain: Promise.resolve() });

function persist(call: () => Promise<void>): void {
  treeSaves.setState({ chain: treeSaves.getState().chain.then(() => call().catch(showDanger)) });
}

function persistExpanded(): void {
  const folders = [...treeStore.getState().expanded];
  persist(() => saveExpandedFolders(folders));
}

/** Appends the folders (and their containing folders) that `expanded` lacks; says whether it did. */
function expandWith(folder: string): boolean {
  if (folder === "") return false;
  const wanted = [...ancestorFolders(`${folder}/x`)];
  const { expanded } = treeStore.getState();
  const missing = wanted.filter((p) => !expanded.includes(p));
  if (missing.length === 0) return false;
  treeStore.setState({ expanded: [...expanded, ...missing] });
  return true;
}

// ---- operations ----

let openLastMemo: (path: string) => void = () => undefined;

/** The page hands over how the tree's first load opens the last memo. */
export function setLastMemoOpener(open: (path: string) => void): void {
  openLastMemo = open;
}

export const TREE_ANSWERED_MARK = "load_tree answered";

export async function loadTreeForStorage(): Promise<void> {
  let loaded;
  try {
    loaded = await loadTree();
  } catch (error) {
    showDanger(error as { message: string });
    return;
  }
  // The page's own share of the tree's first paint starts here; the page
  // bench reads the mark. Only the last connection's mark is kept.
  performance.clearMarks(TREE_ANSWERED_MARK);
  performance.mark(TREE_ANSWERED_MARK);
  const { tree, expandedFolders, lastMemo } = loaded;
  const sort = loaded.sort ?? "modified";
  const base = { tree, sort, selected: null, draftFolder: null, newFolderParent: null, renaming: null };
  if (lastMemo && allMemoPaths(tree).has(lastMemo)) {
    treeStore.setState({ ...base, expanded: [...expandedFolders], selected: { kind: "memo", path: lastMemo } });
    if (expandWith(parentFolder(lastMemo))) persistExpanded();
    openLastMemo(lastMemo);
  } else {
    treeStore.setState({ ...base, expanded: [...expandedFolders] });
    // A memo whose text waited for the storage stays open though its file
    // is gone (deleted with the storage's folder, which the user made again
    // and picked): the check of the open memo then writes it again from
    // that text.
    const { editorKey } = memoStore.getState();
    if (editorKey === null || !hasUnsavedKey(editorKey)) closeMemo();
  }
}

export async function refreshTree(): Promise<void> {
  try {
    const loaded = await loadTree();
    storageAnswered();
    treeStore.setState({ tree: loaded.tree });
  } catch (error) {
    const e = error as { code: string; message: string };
    // A storage whose volume does not answer is not lost: the tree shown
    // stays, and the line says why it is not brought up to date.
    if (isNotAnswering(e)) {
      storageNotAnswering();
      showDanger(e);
    } else if (e.code === "STORAGE_MISSING") storageLost();
    else showDanger(e);
  }
}

export function toggleFolder(path: string): void {
  const { expanded, tree } = treeStore.getState();
  const toggled = expanded.includes(path) ? expanded.filter((p) => p !== path) : [...expanded, path];
  const folders = allFolderPaths(tree);
  treeStore.setState({ expanded: toggled.filter((p) => folders.has(p)) });
  persistExpanded();
}

export function selectItem(item: TreeItem | null): void {
  treeStore.setState({ selected: item });
}

export function revealFolder(path: string): void {
  if (expandWith(path)) persistExpanded();
}

export function showDraft(folder: string): void {
  const appended = expandWith(folder);
  treeStore.setState({ draftFolder: folder, selected: { kind: "memo", path: DRAFT_ROW_PATH } });
  if (appended) persistExpanded();
}

export function clearDraft(): void {
  const { draftFolder, selected } = treeStore.getState();
  if (draftFolder === null) return;
  treeStore.setState({
    draftFolder: null,
    selected: selected?.path === DRAFT_ROW_PATH ? null : selected,
  });
}

export function showNewFolderInput(parent: string): void {
  const appended = expandWith(parent);
  treeStore.setState({ newFolderParent: parent, renaming: null });
  if (appended) persistExpanded();
}

export function closeNewFolderInput(): void {
  treeStore.setState({ newFolderParent: null });
}

export async function folderCreated(path: string): Promise<void> {
  treeStore.setState({ newFolderParent: null, selected: { kind: "folder", path } });
  await refreshTree();
}

export function startRename(item: TreeItem): void {
  treeStore.setState({ renaming: item, newFolderParent: null });
}

export function closeRename(): void {
  treeStore.setState({ renaming: null });
}

export function folderRenamed(oldPath: string, newPath: string): void {
  const s = treeStore.getState();
  let changed = false;
  const expanded = s.expanded.map((p) => {
    const moved = remapPath(p, oldPath, newPath);
    if (moved === null) return p;
    changed = true;
    return moved;
  });
  const selectedPath = s.selected && remapPath(s.selected.path, oldPath, newPath);
  const draftFolder = s.draftFolder !== null ? (remapPath(s.draftFolder, oldPath, newPath) ?? s.draftFolder) : null;
  treeStore.setState({
    expanded,
    selected: s.selected && selectedPath !== null ? { ...s.selected, path: selectedPath } : s.selected,
    draftFolder,
  });
  if (changed) persistExpanded();
}

export function memoRenamedInTree(oldPath: string, newPath: string): void {
  const s = treeStore.getState();
  const follow = (item: TreeItem | null) => (item && item.kind === "memo" && item.path === oldPath ? { ...item, path: newPath } : item);
  treeStore.setState({ selected: follow(s.selected), renaming: follow(s.renaming) });
}

export function itemRemoved(path: string): void {
  const s = treeStore.getState();
  const expanded = s.expanded.filter((p) => !isUnder(p, path));
  const inside = (item: TreeItem | null) => item !== null && isUnder(item.path, path);
  treeStore.setState({
    expanded,
    selected: inside(s.selected) ? null : s.selected,
    renaming: inside(s.renaming) ? null : s.renaming,
  });
  if (expanded.length !== s.expanded.length) persistExpanded();
}

export const showDepthLimit = (text: DialogText) => treeStore.setState({ depthLimit: text });
export const closeDepthLimit = () => treeStore.setState({ depthLimit: null });
export const showDeepFolderPrompt = (count: number) => treeStore.setState({ deepFolderPrompt: count });
export const closeDeepFolderPrompt = () => treeStore.setState({ deepFolderPrompt: null });
export const showMoveDialog = (item: TreeItem) => treeStore.setState({ moveTarget: item });
export const closeMoveDialog = () => treeStore.setState({ moveTarget: null });

export function setSort(sort: SortOrder): void {
  treeStore.setState({ sort });
  persist(() => saveSortOrder(sort));
}

/** The folder that receives a new memo or folder, from the selection. */
export function targetFolder(): string {
  const { selected, draftFolder } = treeStore.getState();
  if (selected === null) return "";
  if (selected.path === DRAFT_ROW_PATH) return draftFolder ?? "";
  if (selected.kind === "folder") return selected.path;
  return parentFolder(selected.path);
}

export function treeSaveChainForTests(): Promise<void> {
  return treeSaves.getState().chain;
}

/** Ctrl+N: a new memo in the folder the tree points at, its row shown there. */
export async function startNewMemo(): Promise<void> {
  const folder = targetFolder();
  await startDraftIn(folder, () => showDraft(folder));
}

// The tree follows what the session did to the memo files.
newsStore.subscribe(({ news }) => {
  if (news === null) return;
  if (news.kind === "opened") {
    clearDraft();
    return;
  }
  void refreshTree().then(() => {
    const memo = memoStore.getState();
    if (news.kind === "created" && memo.draft === null) clearDraft();
    if (memo.openPath === news.path) selectItem({ kind: "memo", path: news.path });
  });
});
