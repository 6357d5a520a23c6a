import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import type { FolderNode, MemoNode, StorageTree } from "../../shared";
import { installFakeBackend, type FakeBackend } from "../../test/fakeBackend";
import { removeFakeBridge } from "../../test/fakeBridge";
import { resetPage } from "../test/reset";
import { memoStore, openInStore } from "../session/memoStore";
import { noteChange } from "../session/saveLayer";
import { connect, connectionStore, silenceStore } from "../stores/connection";
import { statusStore } from "../stores/status";
import {
  ancestorFolders,
  buildTreeRows,
  DIVIDER_ROW_PATH,
  DRAFT_ROW_PATH,
  folderDepth,
  folderRenamed,
  itemRemoved,
  loadTreeForStorage,
  parentFolder,
  refreshTree,
  remapPath,
  setLastMemoOpener,
  setSort,
  showDraft,
  sortMemos,
  targetFolder,
  toggleFolder,
  treeSaveChainForTests,
  type TreeState,
  treeStore,
} from "./treeStore";

const memo = (path: string, created: string | null = null, modifiedMs: number | null = null): MemoNode => ({
  stem: path.slice(path.lastIndexOf("/") + 1).replace(/\.md$/, ""),
  path,
  created,
  modifiedMs,
});

const folder = (path: string, children: Partial<FolderNode> = {}): FolderNode => ({
  name: path.slice(path.lastIndexOf("/") + 1),
  path,
  depth: path.split("/").length,
  tooDeep: path.split("/").length > 3,
  folders: [],
  memos: [],
  ...children,
});

function rows(tree: StorageTree, extra: { expanded?: string[]; draftFolder?: string | null; newFolderParent?: string | null } = {}) {
  return buildTreeRows({
    tree,
    expanded: new Set(extra.expanded ?? []),
    draftFolder: extra.draftFolder ?? null,
    newFolderParent: extra.newFolderParent ?? null,
    sort: "title",
  }).map((r) => `${r.kind}:${r.path}${"level" in r ? `@${r.level}` : ""}${r.kind === "folder" ? (r.expanded ? "+" : r.hasChildren ? "-" : "") : ""}`);
}

describe("rows", () => {
  const onlyMemos: StorageTree = { folders: [], memos: [memo("a.md")] };
  const onlyFolders: StorageTree = { folders: [folder("f", { memos: [memo("f/x.md")] })], memos: [] };

  it.each<[string, StorageTree, Parameters<typeof rows>[1], string[]]>([
    ["memos alone draw no divider", onlyMemos, {}, ["memo:a.md@1"]],
    ["folders alone draw no divider", onlyFolders, {}, ["folder:f@1-"]],
    ["a top-level draft joins the folders with a divider", onlyFolders, { draftFolder: "" }, ["folder:f@1-", `divider:${DIVIDER_ROW_PATH}`, `memo:${DRAFT_ROW_PATH}@1`]],
    ["the new-folder field counts as a folder", onlyMemos, { newFolderParent: "" }, [`newFolder:\u0000new-folder@1`, `divider:${DIVIDER_ROW_PATH}`, "memo:a.md@1"]],
    ["an open folder shows its memos, then the draft below them", onlyFolders, { expanded: ["f"], draftFolder: "f" }, ["folder:f@1+", "memo:f/x.md@2", `memo:${DRAFT_ROW_PATH}@2`]],
    ["an expanded folder that became empty is drawn closed without children", { folders: [folder("e")], memos: [] }, { expanded: ["e"] }, ["folder:e@1"]],
    [
      "a closed folder inside an open one builds no rows for what it holds",
      { folders: [folder("f", { folders: [folder("f/g", { folders: [folder("f/g/h")], memos: [memo("f/g/y.md")] })] })], memos: [] },
      { expanded: ["f", "f/g/h"] },
      ["folder:f@1+", "folder:f/g@2-"],
    ],
    ["a folder opens for the new-folder field even when not expanded", onlyFolders, { newFolderParent: "f" }, ["folder:f@1+", "newFolder:\u0000new-folder@2", "memo:f/x.md@2"]],
  ])("%s", (_name, tree, extra, expected) => {
    expect(rows(tree, extra)).toEqual(expected);
  });

  it("marks a folder with a too-deep folder anywhere below it", () => {
    const deep = folder("a", { folders: [folder("a/b", { folders: [folder("a/b/c", { folders: [folder("a/b/c/d")] })] })] });
    const built = buildTreeRows({ tree: { folders: [deep, folder("z")], memos: [] }, expanded: new Set(), draftFolder: null, newFolderParent: null, sort: "title" });
    expect(built.map((r) => r.kind === "folder" && r.warning)).toEqual([true, false]);
  });
});

describe("memo order", () => {
  const list = [
    memo("a.md", "2024-05-01", 3),
    memo("b.md", null, null),
    memo("c.md", "2024-05-01 09:00", 1),
    memo("d.md", "2024-06-01", null),
    memo("e.md", "2024-05-01", 2),
  ];
  it.each([
    ["title", ["a", "b", "c", "d", "e"]],
    ["created", ["d", "c", "a", "e", "b"]],
    ["modified", ["a", "e", "c", "b", "d"]],
  ] as const)("%s", (sort, expected) => {
    expect(sortMemos(list, sort).map((m) => m.stem)).toEqual(expected);
  });
});

describe("paths", () => {
  it.each([
    ["a", "a", "b", "b"],
    ["a/x/y.md", "a", "b", "b/x/y.md"],
    ["ab/c", "a", "b", null],
  ])("remapPath(%j, %j, %j)", (path, from, to, expected) => {
    expect(remapPath(path, from, to)).toBe(expected);
  });

  it("knows parents, ancestors and depths", () => {
    expect(ancestorFolders("a/b/c")).toEqual(["a", "a/b"]);
    expect(parentFolder("a/b.md")).toBe("a");
    expect(parentFolder("b.md")).toBe("");
    expect([folderDepth(""), folderDepth("a"), folderDepth("a/b/c")]).toEqual([0, 1, 3]);
  });
});

describe("the store", () => {
  let backend: FakeBackend;
  const tree: StorageTree = {
    folders: [folder("a", { folders: [folder("a/x", { memos: [memo("a/x/m.md")] })] }), folder("ab")],
    memos: [memo("top.md")],
  };

  beforeEach(() => {
    vi.useFakeTimers();
    resetPage();
    backend = installFakeBackend({ load_tree: () => ({ tree, lastMemo: "a/x/m.md", expandedFolders: ["ab"], sort: "created" }) });
  });
  afterEach(() => {
    setLastMemoOpener(() => undefined);
    removeFakeBridge();
    vi.useRealTimers();
  });

  it.each([
    // [what, the refusal, the storage stays connected, the line's notice]
    ["a storage taken away hands the page to the connection screen", { code: "STORAGE_MISSING", message: "저장 폴더를 찾을 수 없습니다" }, false, null],
    [
      "a storage that does not answer keeps the tree shown, and the line says why",
      { code: "STORAGE_MISSING", message: "저장 폴더가 응답하지 않습니다", reason: "notAnswering" },
      true,
      "저장 폴더가 응답하지 않습니다",
    ],
  ])("a refresh of the tree refused: %s", async (_what, refusal, stays, notice) => {
    connect({ path: "/home/u/메모", id: "s1" });
    await loadTreeForStorage();
    backend.on("load_tree", () => {
      throw refusal;
    });
    await refreshTree();
    expect(connectionStore.getState().current !== null).toBe(stays);
    expect(silenceStore.getState().notAnswering).toBe(stays);
    expect(backend.callsOf("show_storage_lost")).toHaveLength(stays ? 0 : 1);
    expect(statusStore.getState().notice?.text ?? null).toBe(notice);
    expect(treeStore.getState().tree).toEqual(tree);
  });

  it("opens the last memo with its folders and remembers the opened folders", async () => {
    const opened: string[] = [];
    setLastMemoOpener((path) => opened.push(path));
    await loadTreeForStorage();
    await treeSaveChainForTests();
    expect(treeStore.getState()).toMatchObject({ expanded: ["ab", "a", "a/x"], selected: { kind: "memo", path: "a/x/m.md" }, sort: "created" });
    expect(opened).toEqual(["a/x/m.md"]);
    expect(backend.callsOf("save_expanded_folders")).toEqual([{ folders: ["ab", "a", "a/x"] }]);
  });

  it("selects nothing when the last memo is gone, and a missing sort counts as modified", async () => {
    backend.on("load_tree", () => ({ tree, lastMemo: "gone.md", expandedFolders: ["old"] }));
    await loadTreeForStorage();
    expect(treeStore.getState()).toMatchObject({ selected: null, expanded: ["old"], sort: "modified" });
  });

  it("closes the memo in the editor when the last memo is gone, unless its text waits to be saved", async () => {
    backend.on("load_tree", () => ({ tree, lastMemo: "gone.md", expandedFolders: [] }));
    connect({ path: "/s", id: "s1" });
    for (const typed of [false, true]) {
      await openInStore("gone.md", { pendingLines: ["gone"] });
      if (typed) noteChange("gone.md", () => ["gone", "기다린 줄"]);
      await loadTreeForStorage();
      expect(memoStore.getState().editorKey).toBe(typed ? "gone.md" : null);
    }
  });

  it("keeps paths of vanished folders until the next toggle prunes them", async () => {
    treeStore.setState({ tree, expanded: ["gone", "a"] });
    toggleFolder("ab");
    await treeSaveChainForTests();
    expect(treeStore.getState().expanded).toEqual(["a", "ab"]);
    expect(backend.callsOf("save_expanded_folders")).toEqual([{ folders: ["a", "ab"] }]);
  });

  it("follows a renamed folder, and forgets a removed one, without touching its look-alikes", () => {
    treeStore.setState({ tree, expanded: ["a", "a/x", "ab"], selected: { kind: "memo", path: "a/x/m.md" }, draftFolder: "a/x" });
    folderRenamed("a", "b");
    expect(treeStore.getState()).toMatchObject({ expanded: ["b", "b/x", "ab"], selected: { path: "b/x/m.md" }, draftFolder: "b/x" });
    itemRemoved("b");
    expect(treeStore.getState()).toMatchObject({ expanded: ["ab"], selected: null });
  });

  it.each<[string, Partial<TreeState>, string]>([
    ["nothing selected", { selected: null }, ""],
    ["a folder", { selected: { kind: "folder", path: "a/x" } }, "a/x"],
    ["a memo", { selected: { kind: "memo", path: "a/x/m.md" } }, "a/x"],
    ["the draft row", { selected: { kind: "memo", path: DRAFT_ROW_PATH }, draftFolder: "ab" }, "ab"],
  ])("a new memo or folder goes where the selection says: %s", (_name, state, expected) => {
    treeStore.setState(state);
    expect(targetFolder()).toBe(expected);
  });

  it("persists the sort and the opened folders in the order they were asked for", async () => {
    treeStore.setState({ tree });
    setSort("title");
    showDraft("a/x");
    await treeSaveChainForTests();
    expect(backend.calls.map((c) => c.command)).toEqual(["save_sort_order", "save_expanded_folders"]);
    expect(treeStore.getState()).toMatchObject({ sort: "title", draftFolder: "a/x", selected: { path: DRAFT_ROW_PATH } });
  });
});
