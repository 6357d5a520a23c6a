import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import type { StorageTree } from "../../shared";
import { backendError, installFakeBackend, settle, type FakeBackend } from "../../test/fakeBackend";
import { removeFakeBridge } from "../../test/fakeBridge";
import { fakeMemoFiles, versionOf } from "../../test/fakeMemoFiles";
import { memoStore, openInStore } from "../session/memoStore";
import { openMemo } from "../session/memoOps";
import { anyUnsaved, noteChange, scheduleTitleRename } from "../session/saveLayer";
import { connect } from "../stores/connection";
import { statusStore } from "../stores/status";
import { resetPage } from "../test/reset";
import {
  canMoveTo,
  countBelow,
  deleteTreeItem,
  flattenDeepFoldersNow,
  folderDeletePrompt,
  freeFolderName,
  moveTreeItem,
  startNewFolder,
  submitMemoRename,
} from "./actions";
import { loadTreeForStorage, setLastMemoOpener, treeStore } from "./treeStore";

const tree: StorageTree = {
  folders: [
    {
      name: "일",
      path: "일",
      depth: 1,
      tooDeep: false,
      folders: [{ name: "회의", path: "일/회의", depth: 2, tooDeep: false, folders: [], memos: [] }],
      memos: [{ stem: "할 일", path: "일/할 일.md", created: null, modifiedMs: null }],
    },
    { name: "새 폴더", path: "새 폴더", depth: 1, tooDeep: false, folders: [], memos: [] },
    { name: "새 폴더 (2)", path: "새 폴더 (2)", depth: 1, tooDeep: false, folders: [], memos: [] },
  ],
  memos: [{ stem: "메모", path: "메모.md", created: null, modifiedMs: null }],
};

let backend: FakeBackend;
const ok = { written: true, convertedToUtf8: false, imageLinkFixes: [] };

beforeEach(() => {
  vi.useFakeTimers();
  resetPage();
  backend = installFakeBackend({
    load_tree: () => ({ tree, lastMemo: null, expandedFolders: [] }),
    read_memo_content: ({ path }) => ({ lines: [`파일 ${String(path)}`], title: "" }),
    save_memo_content: () => ok,
  });
  connect({ path: "/s", id: "s1" });
  treeStore.setState({ tree });
});

afterEach(() => {
  setLastMemoOpener(() => undefined);
  resetPage();
  removeFakeBridge();
  vi.useRealTimers();
});

describe("the page's rules", () => {
  it.each([
    [{ kind: "memo", path: "메모.md" }, "", false],
    [{ kind: "memo", path: "메모.md" }, "일", true],
    [{ kind: "folder", path: "일" }, "일", false],
    [{ kind: "folder", path: "일" }, "일/회의", false],
    [{ kind: "folder", path: "일/회의" }, "", true],
    [{ kind: "folder", path: "일/회의" }, "일", false],
    [{ kind: "folder", path: "일" }, "일이", true],
  ] as const)("canMoveTo(%j, %j) is %s", (item, target, expected) => {
    expect(canMoveTo(item, target)).toBe(expected);
  });

  it("proposes the first free new-folder name", () => {
    expect(freeFolderName("")).toBe("새 폴더 (3)");
    expect(freeFolderName("일")).toBe("새 폴더");
  });

  it("counts what a folder deletion takes along", () => {
    expect(countBelow("일")).toEqual({ folders: 1, memos: 1 });
    expect(countBelow("없음")).toEqual({ folders: 0, memos: 0 });
  });

  it("refuses a fourth folder level before asking the back end", () => {
    treeStore.setState({ selected: { kind: "folder", path: "a/b/c" } });
    startNewFolder();
    expect(treeStore.getState().depthLimit).toEqual({
      title: "폴더는 3단계까지 만들 수 있습니다",
      body: "'c' 폴더 안에는 새 폴더를 만들 수 없습니다. 위 단계의 폴더를 고른 뒤 다시 만드세요.",
    });
    expect(treeStore.getState().newFolderParent).toBeNull();
  });
});

describe("no unsaved text is lost to a file change", () => {
  it("a memo whose save failed is neither moved, renamed nor deleted", async () => {
    backend.on("save_memo_content", () => {
      throw backendError("DISK_FULL", "공간 부족");
    });
    await openInStore("메모.md");
    noteChange("메모.md", () => ["못 쓴 글"]);
    await settle(vi, 1000);
    await moveTreeItem({ kind: "memo", path: "메모.md" }, "일");
    await submitMemoRename({ kind: "memo", path: "메모.md" }, "다른 이름");
    await deleteTreeItem({ kind: "memo", path: "메모.md" });
    expect(backend.callsOf("move_memo")).toEqual([]);
    expect(backend.callsOf("rename_memo")).toEqual([]);
    expect(backend.callsOf("move_to_trash")).toEqual([]);
  });

  it("text typed while a folder moves is kept and written to the memo's new place only", async () => {
    let finishMove: (value: unknown) => void = () => undefined;
    backend.on("move_folder", () => new Promise((resolve) => (finishMove = resolve)));
    backend.on("read_memo_content", () => ({ lines: ["할 일"], title: "할 일", version: "옮기기 전 판" }));
    await openInStore("일/할 일.md");
    const moving = moveTreeItem({ kind: "folder", path: "일" }, "새 폴더");
    await settle(vi);
    expect(backend.callsOf("move_folder")).toEqual([{ path: "일", target: "새 폴더" }]);
    // The user keeps typing while the back end moves the folder.
    noteChange("일/할 일.md", () => ["할 일", "이동 중에 쓴 줄"]);
    await settle(vi, 1500);
    expect(backend.callsOf("save_memo_content")).toEqual([]);
    finishMove({ path: "새 폴더/일", updatedMemos: 1, failedMemos: [] });
    await moving;
    await settle(vi, 1000);
    expect(memoStore.getState()).toMatchObject({ openPath: "새 폴더/일/할 일.md", lines: ["할 일", "이동 중에 쓴 줄"] });
    expect(backend.callsOf("save_memo_content")).toEqual([{ path: "새 폴더/일/할 일.md", lines: ["할 일", "이동 중에 쓴 줄"] }]);
    expect(anyUnsaved()).toBe(false);
  });

  it("a rename takes the memo's path as it is when the command is sent, after a title rename", async () => {
    backend.on("rename_memo_by_title", () => "새 제목.md");
    backend.on("rename_memo", ({ path }) => ({ ...ok, path: `이름 ${String(path)}`, lines: [] }));
    await openInStore("메모.md");
    noteChange("메모.md", () => ["새 제목"]);
    scheduleTitleRename("메모.md");
    await submitMemoRename({ kind: "memo", path: "메모.md" }, "손으로 지은 이름");
    expect(backend.callsOf("rename_memo_by_title")).toEqual([{ path: "메모.md" }]);
    expect(backend.callsOf("rename_memo")).toEqual([{ path: "새 제목.md", newName: "손으로 지은 이름" }]);
  });

  it("the last memo reopened by the tree load shows its queued text, not the file's", async () => {
    backend.on("save_memo_content", () => {
      throw backendError("DISK_FULL", "공간 부족");
    });
    setLastMemoOpener((path) => void openMemo(path, { remember: false }));
    backend.on("load_tree", () => ({ tree, lastMemo: "메모.md", expandedFolders: [] }));
    await openInStore("메모.md");
    noteChange("메모.md", () => ["아직 못 쓴 글"]);
    await settle(vi, 1000);
    await openInStore("일/할 일.md");
    await loadTreeForStorage();
    await settle(vi);
    expect(memoStore.getState()).toMatchObject({ openPath: "메모.md", lines: ["아직 못 쓴 글"] });
  });
});

describe("the versions of the memos a folder command rewrote", () => {
  const commands = [
    {
      name: "a folder move",
      command: "move_folder",
      memo: "일/할 일.md",
      from: "일",
      to: "새 폴더/일",
      run: () => moveTreeItem({ kind: "folder", path: "일" }, "새 폴더"),
      answer: (versions: Record<string, string>) => ({
        path: "새 폴더/일",
        updatedMemos: 1,
        failedMemos: [],
        versions,
      }),
    },
    {
      name: "the flattening",
      command: "flatten_deep_folders",
      memo: "가/나/다/라/할 일.md",
      from: "가/나/다/라",
      to: "가/나/라",
      run: () => flattenDeepFoldersNow(),
      answer: (versions: Record<string, string>) => ({
        moved: [{ from: "가/나/다/라", to: "가/나/라" }],
        updatedMemos: 1,
        failedMemos: [],
        failedFolders: [],
        versions,
      }),
    },
  ];
  const cases = commands.flatMap((c) => [
    { ...c, editedOutside: false, outcome: "goes over the rebased text with the version the command answered" },
    { ...c, editedOutside: true, outcome: "meets CONFLICT when another program edits the memo after the command" },
  ]);

  const table = cases.map((c) => [c.name, c.outcome, c] as const);
  it.each(table)("after %s, the next save %s", async (_name, _outcome, c) => {
    const disk = fakeMemoFiles({ [c.memo]: ["할 일", "![](../.assets/p.png)"] });
    for (const [command, handler] of Object.entries(disk.handlers)) backend.on(command, handler);
    let finish: () => void = () => undefined;
    backend.on(
      c.command,
      () =>
        new Promise((resolve) => {
          finish = () => {
            // The back end moves the folder and rebases the memo's link.
            const file = disk.files.get(c.memo)!;
            disk.files.delete(c.memo);
            const moved = `${c.to}${c.memo.slice(c.from.length)}`;
            const version = disk.rewrite(moved, { ...file, lines: ["할 일", "![](../../.assets/p.png)"] });
            if (c.editedOutside) disk.files.set(moved, { ...file, lines: ["다른 프로그램"] });
            resolve(c.answer({ [moved]: version }));
          };
        }),
    );
    await openInStore(c.memo);
    const running = c.run();
    await settle(vi);
    // Typed while the command runs: the memo is reopened with these lines,
    // not read again.
    noteChange(c.memo, () => ["할 일", "![](../.assets/p.png)", "더"]);
    await settle(vi, 1500);
    finish();
    await running;
    await settle(vi, 1000);

    const moved = `${c.to}/할 일.md`;
    const rebased = { lines: ["할 일", "![](../../.assets/p.png)"], stamp: "2026-01-01" };
    const [save] = backend.callsOf("save_memo_content");
    expect(save).toMatchObject({ path: moved, version: versionOf(rebased) });
    expect(disk.files.get(moved)!.lines).toEqual(c.editedOutside ? ["다른 프로그램"] : save.lines);
    expect(anyUnsaved()).toBe(c.editedOutside);
  });
});

describe("the version of a memo moved to another folder", () => {
  // The move answers only the new path; a memo with relative image links is
  // rewritten there with its links rebased, one without keeps its bytes.
  const memos = [
    { name: "a memo with an image link", before: ["메모", "![](.assets/p.png)"], after: ["메모", "![](../.assets/p.png)"] },
    { name: "a memo without image links", before: ["메모", "본문"], after: ["메모", "본문"] },
  ];
  const cases = memos.flatMap((m) => [
    { ...m, outside: "none", outcome: "goes over the moved text with its version" },
    { ...m, outside: "before the read", outcome: "meets CONFLICT when another program edits it right after the move" },
    { ...m, outside: "after the read", outcome: "meets CONFLICT when another program edits it before the save" },
  ]);

  const table = cases.map((c) => [c.name, c.outcome, c] as const);
  it.each(table)("after moving %s, the next save %s", async (_name, _outcome, c) => {
    const disk = fakeMemoFiles({ "메모.md": c.before });
    for (const [command, handler] of Object.entries(disk.handlers)) backend.on(command, handler);
    const theirs = { lines: ["다른 프로그램"], stamp: "2026-01-01" };
    backend.on("read_memo_content", (args) => {
      const answer = disk.handlers.read_memo_content(args);
      if (c.outside === "after the read" && args.path === "일/메모.md") disk.files.set("일/메모.md", theirs);
      return answer;
    });
    let finish: () => void = () => undefined;
    backend.on(
      "move_memo",
      () =>
        new Promise((resolve) => {
          finish = () => {
            const file = disk.files.get("메모.md")!;
            disk.files.delete("메모.md");
            disk.rewrite("일/메모.md", { ...file, lines: c.after });
            if (c.outside === "before the read") disk.files.set("일/메모.md", theirs);
            resolve("일/메모.md");
          };
        }),
    );
    await openInStore("메모.md");
    const moving = moveTreeItem({ kind: "memo", path: "메모.md" }, "일");
    await settle(vi);
    // Typed while the memo moves: it is reopened with these lines, not read.
    const typed = [...c.before, "더"];
    noteChange("메모.md", () => typed);
    await settle(vi, 1500);
    finish();
    await moving;
    await settle(vi, 1000);

    // Text the page cannot take for the move's own keeps the version from
    // before the move.
    const known = c.outside === "before the read" ? c.before : c.after;
    const [save] = backend.callsOf("save_memo_content");
    expect(save).toMatchObject({ path: "일/메모.md", lines: typed, version: versionOf({ lines: known, stamp: "2026-01-01" }) });
    expect(disk.files.get("일/메모.md")!.lines).toEqual(c.outside === "none" ? typed : theirs.lines);
    expect(anyUnsaved()).toBe(c.outside !== "none");
  });

  it("keeps the version when the answer is the path as sent (nothing moved)", async () => {
    const disk = fakeMemoFiles({ "메모.md": ["메모"] });
    for (const [command, handler] of Object.entries(disk.handlers)) backend.on(command, handler);
    let finish: () => void = () => undefined;
    backend.on("move_memo", ({ path }) => new Promise((resolve) => (finish = () => resolve(path))));
    await openInStore("메모.md");
    const version = disk.versionNow("메모.md");
    const moving = moveTreeItem({ kind: "memo", path: "메모.md" }, "일");
    await settle(vi);
    noteChange("메모.md", () => ["메모", "더"]);
    await settle(vi, 1500);
    finish();
    await moving;
    await settle(vi, 1000);
    expect(backend.callsOf("save_memo_content")).toEqual([{ path: "메모.md", lines: ["메모", "더"], version }]);
  });
});

describe("deleting and moving", () => {
  it("sends a memo to the trash without asking and closes it in the editor", async () => {
    await openInStore("메모.md");
    await deleteTreeItem({ kind: "memo", path: "메모.md" });
    expect(backend.callsOf("move_to_trash")).toEqual([{ path: "메모.md" }]);
    expect(memoStore.getState().editorKey).toBeNull();
    expect(statusStore.getState().notice?.text).toBe("삭제가 완료되었습니다");
  });

  it("asks before a folder goes, with what goes along", async () => {
    await deleteTreeItem({ kind: "folder", path: "일" });
    expect(folderDeletePrompt.getState().prompt).toEqual({ path: "일", folders: 1, memos: 1 });
    expect(backend.callsOf("move_to_trash")).toEqual([]);
  });

  it.each([
    ["NO_PERMISSION", "memo", "다른 프로그램이 이 파일을 사용하고 있습니다"],
    ["FILE_IN_USE", "memo", "다른 프로그램이 이 파일을 사용하고 있습니다"],
    ["IO", "memo", "그 밖의 오류"],
  ])("says why the trash refused (%s)", async (code, _kind, text) => {
    backend.on("move_to_trash", () => {
      throw backendError(code, "그 밖의 오류");
    });
    await deleteTreeItem({ kind: "memo", path: "메모.md" });
    expect(statusStore.getState().notice).toMatchObject({ text, tone: "danger" });
  });

  it.each([
    ["", "'회의' 폴더를 최상위로 옮기면 3단계보다 깊어집니다. 더 위 단계로 옮기세요."],
    ["새 폴더", "'회의' 폴더를 '새 폴더' 폴더 안으로 옮기면 3단계보다 깊어집니다. 더 위 단계로 옮기세요."],
  ])("explains a move that would go deeper than three levels (to %j)", async (target, body) => {
    backend.on("move_folder", () => {
      throw backendError("TOO_DEEP", "너무 깊음");
    });
    await moveTreeItem({ kind: "folder", path: "일/회의" }, target);
    expect(statusStore.getState().notice).toMatchObject({ text: "3단계보다 깊게 옮길 수 없습니다", tone: "normal" });
    expect(treeStore.getState().depthLimit).toEqual({ title: "3단계보다 깊게 옮길 수 없습니다", body });
  });
});
