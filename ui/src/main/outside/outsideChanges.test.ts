import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import type { ChangeBatch, StorageChange, StorageTree } from "../../shared";
import { backendError, installFakeBackend, settle, type FakeBackend } from "../../test/fakeBackend";
import { removeFakeBridge } from "../../test/fakeBridge";
import { askInterruptedSaves, interruptedStore } from "../interrupted/interruptedSaves";
import { memoStore, openInStore } from "../session/memoStore";
import { currentEditor } from "../session/memoOps";
import { startNewMemo } from "../tree/treeStore";
import { flushAll, noteChange, pathOfKey } from "../session/saveLayer";
import { connect, connectionStore, storageLost } from "../stores/connection";
import { statusStore } from "../stores/status";
import { holdingStorageWrites } from "../session/storageHold";
import { resetPage } from "../test/reset";
import { treeStore } from "../tree/treeStore";
import {
  CLOSED_DELETED_NOTICE,
  conflictStore,
  KEPT_AS_COPY_NOTICE,
  keepMine,
  loadTheirs,
  processChangeBatch,
  RECREATED_NOTICE,
  titlesSyncedNotice,
} from "./outsideChanges";

const A = { path: "/s/a", id: "storage-a" };
const B = { path: "/s/b", id: "storage-b" };

/** The storage's files as the fake back end keeps them. */
let files: Map<string, string[]>;
let backend: FakeBackend;

function treeOf(): StorageTree {
  const memos = [...files.keys()].filter((p) => !p.includes("/"));
  return {
    folders: [
      {
        name: "일",
        path: "일",
        depth: 1,
        tooDeep: false,
        folders: [],
        memos: [...files.keys()]
          .filter((p) => p.startsWith("일/"))
          .map((p) => ({ stem: p.slice(2, -3), path: p, created: null, modifiedMs: null })),
      },
    ],
    memos: memos.map((p) => ({ stem: p.slice(0, -3), path: p, created: null, modifiedMs: null })),
  };
}

const notFound = () => backendError("NOT_FOUND", "메모를 찾을 수 없습니다");
/** The fake back end's version of a text: any function of the text does. */
const versionOf = (lines: readonly string[]) => `v:${JSON.stringify(lines)}`;
const CONFLICT_TEXT = "다른 프로그램에서 이 메모가 바뀌었습니다";

beforeEach(() => {
  vi.useFakeTimers();
  resetPage();
  files = new Map([
    ["메모.md", ["메모", "첫 내용"]],
    ["일/할 일.md", ["할 일"]],
  ]);
  backend = installFakeBackend({
    load_tree: () => ({ tree: treeOf(), lastMemo: null, expandedFolders: [] }),
    read_memo_content: ({ path }) => {
      const lines = files.get(String(path));
      if (!lines) throw notFound();
      return { lines: [...lines], title: lines[0], version: versionOf(lines) };
    },
    save_memo_content: ({ path, lines, version }) => {
      const now = files.get(String(path));
      if (version !== undefined && now && versionOf(now) !== version) throw backendError("CONFLICT", CONFLICT_TEXT);
      files.set(String(path), lines as string[]);
      return { written: true, convertedToUtf8: false, imageLinkFixes: [], version: versionOf(lines as string[]) };
    },
    create_memo: ({ folder, lines }) => {
      const path = `${folder ? `${String(folder)}/` : ""}${(lines as string[])[0]}.md`;
      files.set(path, lines as string[]);
      return path;
    },
    recreate_memo: ({ path, lines }) => {
      if (files.has(String(path))) return false;
      files.set(String(path), lines as string[]);
      return true;
    },
    save_conflict_copy: ({ path, lines }) => void files.set(String(path).replace(/\.md$/, " (충돌 사본).md"), lines as string[]),
    sync_title_to_file_name: () => ({ changed: false, lines: [] }),
    rename_memo_for_outside_edit: ({ path }) => path,
  });
  connect(A);
  treeStore.setState({ tree: treeOf() });
});

afterEach(() => {
  resetPage();
  removeFakeBridge();
  vi.useRealTimers();
});

const batch = (...changes: StorageChange[]): ChangeBatch => ({ changes, rescan: false });

async function open(path: string, typed?: string[]): Promise<void> {
  await openInStore(path);
  if (typed) noteChange(path, () => typed);
}

async function run(b: ChangeBatch): Promise<void> {
  void processChangeBatch(b);
  await settle(vi);
}

const saves = () => backend.callsOf("save_memo_content");
const notice = () => statusStore.getState().notice?.text ?? null;

describe("another program deletes the open memo", () => {
  it.each([
    ["the memo", batch({ kind: "removed", path: "일/할 일.md" })],
    ["its folder", batch({ kind: "removed", path: "일" })],
    ["renamed to no memo", batch({ kind: "renamed", from: "일/할 일.md", to: "일/할 일.txt" })],
  ])("with nothing unsaved (%s): it closes", async (_name, b) => {
    await open("일/할 일.md");
    files.delete("일/할 일.md");
    await run(b);
    expect(memoStore.getState().editorKey).toBeNull();
    expect(notice()).toBe(CLOSED_DELETED_NOTICE);
  });

  it("with unsaved text: it is written again from that text", async () => {
    await open("일/할 일.md", ["할 일", "새 줄"]);
    files.delete("일/할 일.md");
    await run(batch({ kind: "removed", path: "일" }));
    expect(files.get("일/할 일.md")).toEqual(["할 일", "새 줄"]);
    expect(notice()).toBe(RECREATED_NOTICE);
    expect(memoStore.getState().openPath).toBe("일/할 일.md");
  });

  it("with text that waited for the lost storage, its folder made again and picked: it is written again from that text", async () => {
    await open("메모.md", ["메모", "기다린 줄"]);
    storageLost();
    files.clear();
    backend.on("save_memo_content", ({ path }) => {
      throw files.has(String(path)) ? backendError("IO", "x") : notFound();
    });
    connect(A);
    await settle(vi);
    await run({ changes: [], rescan: true });
    expect(files.get("메모.md")).toEqual(["메모", "기다린 줄"]);
    expect(notice()).toBe(RECREATED_NOTICE);
    expect(memoStore.getState().openPath).toBe("메모.md");
  });

  it("when a file is back at the path meanwhile: the conflict choice, and the queued lines never go over it", async () => {
    await open("메모.md", ["메모", "내 줄"]);
    files.set("메모.md", ["메모", "다른 프로그램"]);
    // The answer takes a while; the autosave's pause ends meanwhile.
    backend.on("recreate_memo", () => new Promise((r) => setTimeout(() => r(false), 2_000)));
    void processChangeBatch(batch({ kind: "removed", path: "메모.md" }));
    await settle(vi, 2_000);
    expect(conflictStore.getState().conflict?.path).toBe("메모.md");
    expect(notice()).not.toBe(RECREATED_NOTICE);
    await vi.advanceTimersByTimeAsync(30_000);
    expect(saves()).toHaveLength(0);
    expect(files.get("메모.md")).toEqual(["메모", "다른 프로그램"]);
  });
});

describe("a memo the page writes with a command that answers no version", () => {
  const writes = [
    {
      name: "a new memo",
      path: "새 메모.md",
      lines: ["새 메모", "첫 줄"],
      async write(): Promise<string> {
        await startNewMemo();
        const key = memoStore.getState().editorKey!;
        noteChange(key, () => this.lines);
        await settle(vi, 1_000);
        expect(backend.callsOf("create_memo")).toHaveLength(1);
        return key;
      },
    },
    {
      name: "a deleted memo written again from its unsaved text",
      path: "일/할 일.md",
      lines: ["할 일", "새 줄"],
      async write(): Promise<string> {
        await open(this.path, this.lines);
        files.delete(this.path);
        await run(batch({ kind: "removed", path: "일" }));
        expect(files.get(this.path)).toEqual(this.lines);
        return this.path;
      },
    },
  ];
  const cases = writes.flatMap((w) => [
    [w.name, "is checked against the text written", w, false] as const,
    [w.name, "meets CONFLICT after another program's edit", w, true] as const,
  ]);

  it.each(cases)("%s: its next save %s", async (_name, _outcome, w, editedOutside) => {
    const key = await w.write();
    if (editedOutside) files.set(w.path, [w.lines[0], "그들의 줄"]);
    noteChange(key, () => [...w.lines, "더 쓴 줄"]);
    await settle(vi, 1_000);
    expect(saves()[0]).toMatchObject({ path: w.path, version: versionOf(w.lines) });
    expect(files.get(w.path)).toEqual(editedOutside ? [w.lines[0], "그들의 줄"] : [...w.lines, "더 쓴 줄"]);
    expect(conflictStore.getState().conflict !== null).toBe(editedOutside);
  });
});

describe("another program edits the open memo", () => {
  it("with nothing unsaved: the editor shows the new text", async () => {
    await open("메모.md");
    files.set("메모.md", ["메모", "바뀐 내용"]);
    await run(batch({ kind: "modified", path: "메모.md" }));
    expect(memoStore.getState().lines).toEqual(["메모", "바뀐 내용"]);
    expect(conflictStore.getState().conflict).toBeNull();
  });

  it("with unsaved text: one question for two edits, no save until the choice, mine kept and theirs copied", async () => {
    await open("메모.md", ["메모", "내 줄"]);
    files.set("메모.md", ["메모", "그들의 줄"]);
    await run(batch({ kind: "modified", path: "메모.md" }));
    await run(batch({ kind: "modified", path: "메모.md" }));
    expect(conflictStore.getState().conflict).toMatchObject({ path: "메모.md" });
    await vi.advanceTimersByTimeAsync(30_000);
    expect(saves()).toHaveLength(0);

    void keepMine();
    await settle(vi);
    expect(conflictStore.getState().conflict).toBeNull();
    expect(files.get("메모 (충돌 사본).md")).toEqual(["메모", "그들의 줄"]);
    expect(files.get("메모.md")).toEqual(["메모", "내 줄"]);
  });

  it("loading theirs keeps the unsaved text as the conflict copy", async () => {
    await open("메모.md", ["메모", "내 줄"]);
    files.set("메모.md", ["메모", "그들의 줄"]);
    await run(batch({ kind: "modified", path: "메모.md" }));
    void loadTheirs();
    await settle(vi);
    expect(files.get("메모 (충돌 사본).md")).toEqual(["메모", "내 줄"]);
    expect(memoStore.getState().lines).toEqual(["메모", "그들의 줄"]);
    await flushAll();
    expect(files.get("메모.md")).toEqual(["메모", "그들의 줄"]);
  });

  it("a failed copy keeps the question open and the save held", async () => {
    await open("메모.md", ["메모", "내 줄"]);
    files.set("메모.md", ["메모", "그들의 줄"]);
    await run(batch({ kind: "modified", path: "메모.md" }));
    backend.on("save_conflict_copy", () => {
      throw backendError("IO", "쓰지 못했습니다");
    });
    void keepMine();
    await settle(vi);
    expect(conflictStore.getState()).toMatchObject({ busy: false, conflict: { path: "메모.md" } });
    expect(notice()).toBe("쓰지 못했습니다");
    await vi.advanceTimersByTimeAsync(30_000);
    expect(saves()).toHaveLength(0);
  });
});

describe("an autosave that meets an outside edit before its news", () => {
  /** How many times the question was put up. */
  function countQuestions(): () => number {
    let asked = 0;
    let showing = conflictStore.getState().conflict !== null;
    conflictStore.subscribe(({ conflict }) => {
      if (conflict !== null && !showing) asked += 1;
      showing = conflict !== null;
    });
    return () => asked;
  }

  /** Typed text, another program's edit, then the autosave, all before the news. */
  async function saveMeetsEdit(): Promise<() => number> {
    const questions = countQuestions();
    await open("메모.md", ["메모", "내 줄"]);
    files.set("메모.md", ["메모", "그들의 줄"]);
    await settle(vi, 1_000);
    return questions;
  }

  it("is refused and asks, once, without a failure shown or a retry, even when the news comes after", async () => {
    const questions = await saveMeetsEdit();
    expect(saves()).toEqual([{ path: "메모.md", lines: ["메모", "내 줄"], version: versionOf(["메모", "첫 내용"]) }]);
    expect(files.get("메모.md")).toEqual(["메모", "그들의 줄"]);
    expect(conflictStore.getState().conflict).toMatchObject({ path: "메모.md" });
    expect(statusStore.getState().save.kind).not.toBe("failed");
    expect(notice()).toBeNull();

    await run(batch({ kind: "modified", path: "메모.md" }));
    await vi.advanceTimersByTimeAsync(60_000);
    expect(saves()).toHaveLength(1);
    expect(questions()).toBe(1);
  });

  it.each([
    ["keeping mine", keepMine, ["메모", "내 줄"], ["메모", "그들의 줄"]],
    ["loading theirs", loadTheirs, ["메모", "그들의 줄"], ["메모", "내 줄"]],
  ])("%s: both texts survive, and the news arriving after the choice asks nothing", async (_name, choose, memo, copy) => {
    const questions = await saveMeetsEdit();
    void choose();
    await settle(vi);
    await flushAll();
    expect(files.get("메모.md")).toEqual(memo);
    expect(files.get("메모 (충돌 사본).md")).toEqual(copy);

    // Typing on, then the late news of the edit already dealt with.
    noteChange("메모.md", () => [...memo, "더 쓴 줄"]);
    await run(batch({ kind: "modified", path: "메모.md" }));
    expect(conflictStore.getState().conflict).toBeNull();
    await settle(vi, 1_000);
    expect(files.get("메모.md")).toEqual([...memo, "더 쓴 줄"]);
    expect(questions()).toBe(1);
  });

  it("for a memo no longer in the editor: the file keeps the other text, the waiting text goes to a copy", async () => {
    await open("메모.md", ["메모", "내 줄"]);
    files.set("메모.md", ["메모", "그들의 줄"]);
    // The memo's save failed once and waits for its retry while another memo is open.
    backend.on("save_memo_content", () => {
      throw backendError("IO", "잠시 쓰지 못했습니다");
    });
    await settle(vi, 1_000);
    await openInStore("일/할 일.md");
    backend.on("save_memo_content", ({ path, lines, version }) => {
      const now = files.get(String(path));
      if (version !== undefined && now && versionOf(now) !== version) throw backendError("CONFLICT", CONFLICT_TEXT);
      files.set(String(path), lines as string[]);
      return { written: true, convertedToUtf8: false, imageLinkFixes: [], version: versionOf(lines as string[]) };
    });
    await settle(vi, 10_000);
    expect(files.get("메모.md")).toEqual(["메모", "그들의 줄"]);
    expect(files.get("메모 (충돌 사본).md")).toEqual(["메모", "내 줄"]);
    expect(notice()).toBe(KEPT_AS_COPY_NOTICE);
    expect(conflictStore.getState().conflict).toBeNull();
    await vi.advanceTimersByTimeAsync(30_000);
    expect(saves().filter((c) => c.path === "메모.md")).toHaveLength(2);
  });
});

describe("lost notifications (a rescan)", () => {
  it.each([
    ["the same text: nothing happens", ["메모", "첫 내용"], "none"],
    ["other text, nothing unsaved: it reloads", ["메모", "밖에서"], "reload"],
    ["the file gone: it closes", null, "closed"],
  ])("%s", async (_name, present, outcome) => {
    await open("메모.md");
    if (present) files.set("메모.md", present);
    else files.delete("메모.md");
    await run({ changes: [], rescan: true });
    const state = memoStore.getState();
    if (outcome === "closed") expect(state.editorKey).toBeNull();
    else expect(state.lines).toEqual(outcome === "reload" ? ["메모", "밖에서"] : ["메모", "첫 내용"]);
  });

  it("an outside edit after our last save is never overwritten by the next autosave", async () => {
    await open("메모.md", ["메모", "저장된 줄"]);
    await flushAll();
    noteChange("메모.md", () => ["메모", "저장된 줄", "더 쓴 줄"]);
    files.set("메모.md", ["메모", "밖에서 쓴 줄"]);
    await run({ changes: [], rescan: true });
    expect(conflictStore.getState().conflict?.path).toBe("메모.md");
    await vi.advanceTimersByTimeAsync(30_000);
    expect(files.get("메모.md")).toEqual(["메모", "밖에서 쓴 줄"]);
  });
});

describe("the storage found in another folder (another copy of the program moved it)", () => {
  it.each([
    ["the connected storage: its new folder is shown", { path: "/t/옮긴 곳", id: A.id }, "/t/옮긴 곳", "옮긴 곳"],
    ["another storage: nothing changes", { path: "/t/다른 곳", id: B.id }, A.path, "a"],
  ])("%s, and the tree and the open memo are looked at again", async (_name, storage, path, name) => {
    connect({ ...A, folderRound: 1 });
    treeStore.setState({ tree: treeOf() });
    await open("메모.md", ["메모", "쓰던 글"]);
    await flushAll();
    const trees = backend.callsOf("load_tree").length;
    await run({ changes: [], rescan: true, storage });
    expect(connectionStore.getState().current).toEqual({ path, id: A.id, name, round: 1 });
    expect(backend.callsOf("load_tree").length).toBeGreaterThan(trees);
    expect(memoStore.getState().openPath).toBe("메모.md");
    expect(conflictStore.getState().conflict).toBeNull();
  });
});

describe("a folder holding the open memo is modified or created (swapped or replaced)", () => {
  it.each([
    ["modified, other text there: it reloads", "modified", ["할 일", "다른 폴더의 것"], "reload"],
    ["created, other text there: it reloads", "created", ["할 일", "다른 폴더의 것"], "reload"],
    ["modified, no such memo there: it closes", "modified", null, "closed"],
  ] as const)("%s", async (_name, kind, present, outcome) => {
    await open("일/할 일.md");
    if (present) files.set("일/할 일.md", [...present]);
    else files.delete("일/할 일.md");
    await run(batch({ kind, path: "일" }));
    const state = memoStore.getState();
    if (outcome === "closed") {
      expect(state.editorKey).toBeNull();
      expect(notice()).toBe(CLOSED_DELETED_NOTICE);
    } else {
      expect(state.lines).toEqual(present);
    }
  });
});

describe("outside renames", () => {
  it("keep the open memo under its new path and bring its first line after the new name", async () => {
    await open("일/할 일.md");
    files.set("일/오늘 할 일.md", files.get("일/할 일.md")!);
    files.delete("일/할 일.md");
    backend.on("sync_title_to_file_name", ({ path }) => {
      files.set(String(path), ["오늘 할 일"]);
      return { changed: true, lines: ["오늘 할 일"] };
    });
    await run(batch({ kind: "renamed", from: "일/할 일.md", to: "일/오늘 할 일.md" }));
    expect(currentEditor()?.path).toBe("일/오늘 할 일.md");
    expect(memoStore.getState().lines).toEqual(["오늘 할 일"]);
    expect(notice()).toBe(titlesSyncedNotice(1));
  });

  it("of a folder move the open memo's path along", async () => {
    await open("일/할 일.md", ["할 일", "줄"]);
    await run(batch({ kind: "renamed", from: "일", to: "업무" }));
    expect(currentEditor()?.path).toBe("업무/할 일.md");
    await flushAll();
    expect(saves().at(-1)).toMatchObject({ path: "업무/할 일.md" });
  });

  it("are followed before the first tree load, for the open memo and for the draft's folder", async () => {
    treeStore.setState({ tree: null });
    await open("메모.md", ["메모", "줄"]);
    await run(batch({ kind: "renamed", from: "메모.md", to: "옮긴 메모.md" }));
    await flushAll();
    expect(saves().at(-1)).toMatchObject({ path: "옮긴 메모.md" });

    treeStore.setState({ selected: { kind: "folder", path: "일" } });
    await startNewMemo();
    await run(batch({ kind: "renamed", from: "일", to: "업무" }));
    const key = memoStore.getState().editorKey!;
    noteChange(key, () => ["새 메모"]);
    await flushAll();
    expect(backend.callsOf("create_memo").at(-1)).toMatchObject({ folder: "업무" });
    expect(pathOfKey(key)).toBe("업무/새 메모.md");
  });
});

describe.each([
  ["another memo", "다른.md", true],
  ["an editor's temporary file", "메모.md.new", false],
])("another program moves a file over the open memo: %s", (_name, source, seen) => {
  /** The file (a memo the page has seen, or a file it never shows) is moved over 메모.md, which is open. */
  async function moveOver(typed?: string[]): Promise<void> {
    files.set(source, ["다른", "옮겨 온 내용"]);
    if (seen) await open(source);
    await open("메모.md", typed);
    files.set("메모.md", files.get(source)!);
    files.delete(source);
    await run(batch({ kind: "renamed", from: source, to: "메모.md" }));
  }

  it("with nothing unsaved: the editor shows the moved text", async () => {
    await moveOver();
    expect(currentEditor()?.path).toBe("메모.md");
    expect(memoStore.getState().lines).toEqual(["다른", "옮겨 온 내용"]);
    expect(conflictStore.getState().conflict).toBeNull();
  });

  it("before the tree is loaded, only a moved memo's title is brought in step with the name", async () => {
    treeStore.setState({ tree: null });
    await moveOver();
    expect(backend.callsOf("sync_title_to_file_name")).toEqual(seen ? [{ path: "메모.md" }] : []);
  });

  it("with unsaved text: it asks, and the moved text is never written over unseen", async () => {
    await moveOver(["메모", "내 줄"]);
    expect(conflictStore.getState().conflict).toMatchObject({ path: "메모.md" });
    await vi.advanceTimersByTimeAsync(30_000);
    expect(files.get("메모.md")).toEqual(["다른", "옮겨 온 내용"]);

    void keepMine();
    await settle(vi);
    await flushAll();
    expect(files.get("메모.md")).toEqual(["메모", "내 줄"]);
    expect(files.get("메모 (충돌 사본).md")).toEqual(["다른", "옮겨 온 내용"]);
  });
});

describe("work of one storage never goes on in another", () => {
  it("a batch stops before its next command once another storage is connected", async () => {
    let answerTree: () => void = () => undefined;
    backend.on("load_tree", () => new Promise((r) => (answerTree = () => r({ tree: treeOf(), lastMemo: null, expandedFolders: [] }))));
    void processChangeBatch(
      batch({ kind: "renamed", from: "메모.md", to: "새 이름.md" }, { kind: "modified", path: "일/할 일.md" }),
    );
    await settle(vi);
    connect(B);
    answerTree();
    await settle(vi);
    expect(backend.callsOf("sync_title_to_file_name")).toHaveLength(0);
    expect(backend.callsOf("rename_memo_for_outside_edit")).toHaveLength(0);
  });

  it("the interrupted-save question ends and is cleared when the storage changes", async () => {
    const asked = askInterruptedSaves([{ path: "메모.md", savedAtMs: 0 }]);
    let settled = false;
    void asked.then(() => (settled = true));
    connect(B);
    await settle(vi);
    expect(settled).toBe(true);
    expect(interruptedStore.getState().items).toEqual([]);
  });
});

describe("while a restore or a storage move holds the page's writes", () => {
  it("an outside rename and edit write nothing until the hold ends, then are followed", async () => {
    let endHold: () => void = () => undefined;
    const held = holdingStorageWrites(() => new Promise<void>((r) => (endHold = r)));
    await run(batch({ kind: "renamed", from: "메모.md", to: "새 이름.md" }, { kind: "modified", path: "일/할 일.md" }));
    expect(backend.callsOf("sync_title_to_file_name")).toHaveLength(0);
    expect(backend.callsOf("rename_memo_for_outside_edit")).toHaveLength(0);

    endHold();
    await held;
    await settle(vi);
    expect(backend.callsOf("sync_title_to_file_name")).toEqual([{ path: "새 이름.md" }]);
    expect(backend.callsOf("rename_memo_for_outside_edit")).toEqual([{ path: "일/할 일.md" }]);
  });
});

describe("queued lines that equal the file's text", () => {
  it("are nothing to protect: an outside edit reloads without asking", async () => {
    await open("메모.md", ["메모", "첫 내용"]);
    files.set("메모.md", ["메모", "바뀐 내용"]);
    await run(batch({ kind: "modified", path: "메모.md" }));
    expect(conflictStore.getState().conflict).toBeNull();
    expect(memoStore.getState().lines).toEqual(["메모", "바뀐 내용"]);
  });
});
