// @vitest-environment jsdom
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { backendError, installFakeBackend, settle, type FakeBackend } from "../../test/fakeBackend";
import { removeFakeBridge } from "../../test/fakeBridge";
import { memoStore, openInStore } from "./memoStore";
import { Editor } from "@tiptap/core";
import { linesToDoc } from "../../shared";
import { memoExtensions } from "../editor/extensions";
import { registerEditor } from "./registry";
import { connect, connectionStore, disconnect, silenceStore, storageLost } from "../stores/connection";
import { sessionsStore } from "./memoSession";
import { freshSessions } from "../test/session";
import { statusStore } from "../stores/status";
import { resetPage } from "../test/reset";
import { moveTreeItem } from "../tree/actions";
import { type TreeItem, treeStore } from "../tree/treeStore";
import { currentEditor, openMemo, saveNow } from "./memoOps";
import { startNewMemo } from "../tree/treeStore";
import {
  flushAll,
  hasPendingTitleRename,
  noteChange,
  NO_PERMISSION_NOTICE,
  pathOfKey,
  anyUnsaved,
  saveFailures,
  scheduleTitleRename,
} from "./saveLayer";

const A = { path: "/home/u/메모", id: "storage-a" };
const B = { path: "/home/u/다른", id: "storage-b" };

let backend: FakeBackend;

beforeEach(() => {
  vi.useFakeTimers();
  resetPage();
  backend = installFakeBackend({
    save_memo_content: () => ({ written: true, convertedToUtf8: false, imageLinkFixes: [] }),
    read_memo_content: ({ path }) => ({ lines: [`파일 ${String(path)}`], title: "" }),
    load_tree: () => ({ tree: { folders: [], memos: [] }, lastMemo: null, expandedFolders: [] }),
  });
  connect(A);
});

afterEach(() => {
  resetPage();
  vi.useRealTimers();
  removeFakeBridge();
});

describe("saving", () => {
  it("writes the latest lines a second after typing stops, and shows the time", async () => {
    await openInStore("회의.md");
    noteChange("회의.md", () => ["회의", "첫째"]);
    await settle(vi, 999);
    expect(backend.callsOf("save_memo_content")).toEqual([]);
    await settle(vi, 1);
    expect(backend.callsOf("save_memo_content")).toEqual([{ path: "회의.md", lines: ["회의", "첫째"] }]);
    expect(statusStore.getState().save.kind).toBe("saved");
  });

  it("keeps the close guard on while anything is unsaved", async () => {
    noteChange("a.md", () => ["a"]);
    await settle(vi);
    expect(backend.callsOf("set_close_guard")).toEqual([{ active: true }]);
    await settle(vi, 1000);
    expect(backend.callsOf("set_close_guard")).toEqual([{ active: true }, { active: false }]);
  });

  it("shows the no-permission notice once however many saves fail, until one succeeds", async () => {
    backend.on("save_memo_content", () => {
      throw backendError("NO_PERMISSION", "권한이 없습니다");
    });
    noteChange("a.md", () => ["a"]);
    await settle(vi, 1000);
    expect(statusStore.getState().notice?.text).toBe(NO_PERMISSION_NOTICE);
    statusStore.setState({ notice: null });
    await settle(vi, 10_000);
    await settle(vi, 1000);
    expect(statusStore.getState().notice).toBeNull();
    expect(statusStore.getState().save.kind).toBe("failed");
  });

  it.each([
    // [what, the refusal, what the status line says meanwhile]
    [
      "another program works on the storage",
      backendError("FILE_IN_USE", "다른 프로그램이 이 저장소에서 작업하고 있습니다"),
      "waiting",
    ],
    [
      "the storage's volume does not answer",
      { ...backendError("STORAGE_MISSING", "저장 폴더가 응답하지 않습니다", "/mnt/공유/메모"), reason: "notAnswering" },
      "notAnswering",
    ],
  ])("says %s, keeps the text and saves it by itself once it may, trying soon then less often", async (_what, refusal, shown) => {
    let refusals = 6;
    // What the status line shows while each try runs.
    const shownAtTry: string[] = [];
    backend.on("save_memo_content", () => {
      shownAtTry.push(statusStore.getState().save.kind);
      if (refusals-- > 0) throw refusal;
      return { written: true, convertedToUtf8: false, imageLinkFixes: [] };
    });
    await openInStore("회의.md");
    noteChange("회의.md", () => ["회의", "첫째"]);
    await settle(vi, 1000);
    expect(backend.callsOf("save_memo_content")).toHaveLength(1);
    // The waits after each refusal: 1, 2, 4, 8 seconds, then 10 at most.
    for (const [wait, calls] of [
      [1000, 2],
      [2000, 3],
      [4000, 4],
      [8000, 5],
      [10_000, 6],
      [10_000, 7],
    ]) {
      expect(statusStore.getState().save.kind).toBe(shown);
      expect(statusStore.getState().notice).toBeNull();
      expect(anyUnsaved()).toBe(true);
      // The page stays with the storage: neither refusal is a storage lost.
      expect(connectionStore.getState().current?.id).toBe(A.id);
      expect(backend.callsOf("show_storage_lost")).toHaveLength(0);
      expect(silenceStore.getState().notAnswering).toBe(shown === "notAnswering");
      await settle(vi, wait - 1);
      expect(backend.callsOf("save_memo_content")).toHaveLength(calls - 1);
      await settle(vi, 1);
      expect(backend.callsOf("save_memo_content")).toHaveLength(calls);
    }
    expect(backend.callsOf("save_memo_content").at(-1)).toEqual({ path: "회의.md", lines: ["회의", "첫째"] });
    // The tries again keep the line as it is rather than flicker to "저장 중…".
    expect(shownAtTry).toEqual(["saving", ...Array(6).fill(shown)]);
    expect(statusStore.getState().save.kind).toBe("saved");
    expect(anyUnsaved()).toBe(false);
    expect(silenceStore.getState().notAnswering).toBe(false);
  });

  it("while the storage does not answer, another memo's row leaves the page with the storage, says why, and the text waits", async () => {
    const notAnswering = { ...backendError("STORAGE_MISSING", "저장 폴더가 응답하지 않습니다"), reason: "notAnswering" };
    await openInStore("회의.md");
    backend.on("save_memo_content", () => {
      throw notAnswering;
    });
    backend.on("read_memo_content", () => {
      throw notAnswering;
    });
    noteChange("회의.md", () => ["회의", "멈춘 동안"]);
    await openMemo("다른.md");
    await settle(vi, 0);
    expect(connectionStore.getState().current?.id).toBe(A.id);
    expect(backend.callsOf("show_storage_lost")).toHaveLength(0);
    expect(statusStore.getState().notice?.text).toBe("저장 폴더가 응답하지 않습니다");
    expect(memoStore.getState().openPath).toBeNull();
    expect(anyUnsaved()).toBe(true);
    // It answers again: the text waiting is saved by the next try.
    backend.on("save_memo_content", () => ({ written: true, convertedToUtf8: false, imageLinkFixes: [] }));
    await settle(vi, 1000);
    expect(backend.callsOf("save_memo_content").at(-1)).toEqual({ path: "회의.md", lines: ["회의", "멈춘 동안"] });
    expect(anyUnsaved()).toBe(false);
  });

  it("hands a lost storage over to the connection screen", async () => {
    backend.on("save_memo_content", () => {
      throw backendError("STORAGE_MISSING", "저장 폴더를 찾을 수 없습니다");
    });
    noteChange("a.md", () => ["a"]);
    await settle(vi, 1000);
    expect(backend.callsOf("show_storage_lost")).toHaveLength(1);
    expect(anyUnsaved()).toBe(true);
  });
});

describe("new memos", () => {
  it("creates nothing while the draft holds only empty lines, then creates it in its folder", async () => {
    backend.on("create_memo", () => "일/새 메모.md");
    treeStore.setState({ selected: { kind: "folder", path: "일" } });
    await startNewMemo();
    const key = memoStore.getState().editorKey!;
    expect(statusStore.getState().save.kind).toBe("new");
    noteChange(key, () => ["", "  ".slice(2)]);
    await settle(vi, 1000);
    expect(backend.callsOf("create_memo")).toEqual([]);
    expect(statusStore.getState().save.kind).toBe("new");
    noteChange(key, () => ["새 메모"]);
    await settle(vi, 1000);
    expect(backend.callsOf("create_memo")).toEqual([{ folder: "일", lines: ["새 메모"] }]);
    expect(memoStore.getState()).toMatchObject({ openPath: "일/새 메모.md", draft: null, editorKey: key });
    noteChange(key, () => ["새 메모", "둘째"]);
    await settle(vi, 1000);
    expect(backend.callsOf("save_memo_content")).toEqual([{ path: "일/새 메모.md", lines: ["새 메모", "둘째"] }]);
  });

  it("treats a line of spaces as text", async () => {
    backend.on("create_memo", () => "x.md");
    await startNewMemo();
    noteChange(memoStore.getState().editorKey!, () => ["", " "]);
    await settle(vi, 1000);
    expect(backend.callsOf("create_memo")).toHaveLength(1);
    expect(currentEditor()).toEqual({ key: memoStore.getState().editorKey, path: "x.md" });
  });
});

describe("the version of the text last seen", () => {
  it("goes with each save: from the reading, then from each answer, along renames, none after a move", async () => {
    let n = 0;
    backend.on("read_memo_content", () => ({ lines: ["회의"], title: "회의", version: "읽은 판" }));
    backend.on("save_memo_content", () => ({ written: true, convertedToUtf8: false, imageLinkFixes: [], version: `판 ${++n}` }));
    backend.on("rename_memo_by_title", () => "새 회의.md");
    backend.on("move_memo", () => "일/새 회의.md");
    const versionsSent = () => backend.callsOf("save_memo_content").map((c) => [c.path, c.version]);

    await openInStore("회의.md");
    noteChange("회의.md", () => ["회의", "하나"]);
    await settle(vi, 1000);
    noteChange("회의.md", () => ["회의", "둘"]);
    scheduleTitleRename("회의.md");
    await settle(vi, 3000);
    noteChange("회의.md", () => ["새 회의", "셋"]);
    await settle(vi, 1000);
    expect(versionsSent()).toEqual([
      ["회의.md", "읽은 판"],
      ["회의.md", "판 1"],
      ["새 회의.md", "판 2"],
    ]);

    // A move may rewrite image links: the text there is not known until read.
    backend.on("read_memo_content", () => ({ lines: ["새 회의"], title: "새 회의", version: "옮긴 뒤 읽은 판" }));
    await moveTreeItem({ kind: "memo", path: "새 회의.md" } as TreeItem, "일");
    noteChange(memoStore.getState().editorKey!, () => ["새 회의", "넷"]);
    await settle(vi, 1000);
    expect(versionsSent().at(-1)).toEqual(["일/새 회의.md", "옮긴 뒤 읽은 판"]);
  });
});

describe("renaming after the title", () => {
  it("renames 3,000 ms after the last title change, only once the text is saved, and follows the new path", async () => {
    backend.on("rename_memo_by_title", () => "새 제목.md");
    await openInStore("옛 제목.md");
    noteChange("옛 제목.md", () => ["새 제목"]);
    scheduleTitleRename("옛 제목.md");
    await settle(vi, 2999);
    expect(backend.callsOf("rename_memo_by_title")).toEqual([]);
    await settle(vi, 1);
    expect(backend.callsOf("save_memo_content")).toHaveLength(1);
    expect(backend.callsOf("rename_memo_by_title")).toEqual([{ path: "옛 제목.md" }]);
    expect(memoStore.getState().openPath).toBe("새 제목.md");
    expect(pathOfKey("옛 제목.md")).toBe("새 제목.md");
    noteChange("옛 제목.md", () => ["새 제목", "더"]);
    await settle(vi, 1000);
    expect(backend.callsOf("save_memo_content").at(-1)).toEqual({ path: "새 제목.md", lines: ["새 제목", "더"] });
  });

  it("keeps the file name and says why when the rename fails", async () => {
    backend.on("rename_memo_by_title", () => {
      throw backendError("DUPLICATE_NAME", "같은 이름이 있습니다");
    });
    scheduleTitleRename("a.md");
    await settle(vi, 3000);
    expect(statusStore.getState().notice).toMatchObject({ text: "같은 이름이 있습니다", tone: "danger" });
    expect(hasPendingTitleRename("a.md")).toBe(false);
  });

  it("waits while an input method composes, so no half-typed syllable is written", async () => {
    backend.on("rename_memo_by_title", () => "달걀.md");
    await openInStore("a.md");
    noteChange("a.md", () => ["달걀"]);
    await settle(vi, 1000);
    scheduleTitleRename("a.md");
    memoStore.setState({ composing: true });
    await settle(vi, 6000);
    expect(backend.callsOf("rename_memo_by_title")).toEqual([]);
    memoStore.setState({ composing: false });
    await settle(vi, 3000);
    expect(backend.callsOf("rename_memo_by_title")).toEqual([{ path: "a.md" }]);
  });

  it("is not run by Ctrl+S, which writes the lines again at once", async () => {
    await openInStore("a.md");
    scheduleTitleRename("a.md");
    await saveNow({ key: "a.md", read: () => ["같은 줄"] });
    expect(backend.callsOf("save_memo_content")).toEqual([{ path: "a.md", lines: ["같은 줄"] }]);
    expect(backend.callsOf("rename_memo_by_title")).toEqual([]);
  });
});

describe("work belongs to the storage it was made in", () => {
  it("waits while another storage is connected and goes ahead when its own comes back", async () => {
    backend.on("save_memo_content", () => {
      throw backendError("STORAGE_MISSING", "없음");
    });
    await openInStore("같은 이름.md");
    noteChange("같은 이름.md", () => ["A의 글"]);
    scheduleTitleRename("같은 이름.md");
    await settle(vi, 1000);
    // The storage was lost; the user opens another one with a memo of the same name.
    backend.on("save_memo_content", () => ({ written: true, convertedToUtf8: false, imageLinkFixes: [] }));
    connect(B);
    backend.calls.length = 0;
    await openMemo("같은 이름.md");
    expect(memoStore.getState().lines).toEqual(["파일 같은 이름.md"]);
    await settle(vi, 60_000);
    await flushAll();
    expect(backend.callsOf("save_memo_content")).toEqual([]);
    expect(backend.callsOf("rename_memo_by_title")).toEqual([]);
    expect(anyUnsaved()).toBe(true);
    // The other storage's own memo saves under its own key.
    noteChange("같은 이름.md", () => ["B의 글"]);
    await settle(vi, 1000);
    expect(backend.callsOf("save_memo_content")).toEqual([{ path: "같은 이름.md", lines: ["B의 글"] }]);
    expect(anyUnsaved()).toBe(true);
    // Back to the first storage: its text is written there, and renamed after its title.
    backend.calls.length = 0;
    connect(A);
    await settle(vi, 0);
    expect(backend.callsOf("save_memo_content")).toEqual([{ path: "같은 이름.md", lines: ["A의 글"] }]);
    expect(backend.callsOf("rename_memo_by_title")).toEqual([{ path: "같은 이름.md" }]);
    expect(anyUnsaved()).toBe(false);
  });
});

describe("a storage lost while its memo is typed", () => {
  const saved = { written: true, convertedToUtf8: false, imageLinkFixes: [] };
  const failedCodes = () => saveFailures().map(({ path, error }) => [path, (error as { code?: string }).code]);

  // The memo open, a line typed, and the save finds the storage gone.
  async function typeWhileLost(): Promise<void> {
    await openInStore("회의.md");
    backend.on("save_memo_content", () => {
      throw backendError("STORAGE_MISSING", "저장 폴더를 찾을 수 없습니다");
    });
    noteChange("회의.md", () => ["회의", "쓰던 글"]);
    await settle(vi, 1000);
    expect(connectionStore.getState().current).toBeNull();
    backend.on("save_memo_content", () => saved);
    backend.calls.length = 0;
  }

  it("keeps the typed text, shown and counted as unsaved, and saves it once the storage is back", async () => {
    await typeWhileLost();
    // The editor comes back with what was typed, not with the text it was opened with.
    expect(memoStore.getState()).toMatchObject({ editorKey: "회의.md", lines: ["회의", "쓰던 글"] });
    await settle(vi, 60_000);
    expect(backend.callsOf("save_memo_content")).toEqual([]);
    expect(anyUnsaved()).toBe(true);
    expect(sessionsStore.getState().guardSent).toBe(true);
    expect(failedCodes()).toEqual([["회의.md", "STORAGE_MISSING"]]);

    connect(A);
    await settle(vi, 0);
    expect(backend.callsOf("save_memo_content")).toEqual([{ path: "회의.md", lines: ["회의", "쓰던 글"] }]);
    expect(anyUnsaved()).toBe(false);
    expect(memoStore.getState().editorKey).toBe("회의.md");
  });

  it("comes back with the text the editor showed when all of it was already saved", async () => {
    await openInStore("회의.md");
    const editor = new Editor({
      element: document.createElement("div"),
      extensions: memoExtensions(() => undefined),
      content: linesToDoc(["회의", "저장된 글"]),
    });
    const unregister = registerEditor("회의.md", editor);
    try {
      noteChange("회의.md", () => ["회의", "저장된 글"]);
      await settle(vi, 1000);
      expect(backend.callsOf("save_memo_content")).toEqual([{ path: "회의.md", lines: ["회의", "저장된 글"] }]);
      // Found gone by something other than a save: nothing waits to be written.
      storageLost();
      unregister();
      connect(A);
      expect(memoStore.getState()).toMatchObject({ editorKey: "회의.md", lines: ["회의", "저장된 글"] });
    } finally {
      unregister();
      editor.destroy();
    }
  });

  it("writes nothing of it into another folder that took the storage's id, and saves it when the storage itself is back", async () => {
    await typeWhileLost();
    // The folder now at the storage's path, given the storage's id again.
    connect({ ...A, folderRound: 1 });
    expect(memoStore.getState().editorKey).toBeNull();
    await settle(vi, 60_000);
    await flushAll();
    expect(backend.callsOf("save_memo_content")).toEqual([]);
    expect(anyUnsaved()).toBe(true);
    expect(failedCodes()).toEqual([["회의.md", "STORAGE_MISSING"]]);
    // Its own memo of that name is its own.
    await openMemo("회의.md");
    expect(memoStore.getState().lines).toEqual(["파일 회의.md"]);
    noteChange("회의.md", () => ["다른 폴더의 글"]);
    await settle(vi, 1000);
    expect(backend.callsOf("save_memo_content")).toEqual([{ path: "회의.md", lines: ["다른 폴더의 글"] }]);

    backend.calls.length = 0;
    connect(A);
    await settle(vi, 0);
    expect(backend.callsOf("save_memo_content")).toEqual([{ path: "회의.md", lines: ["회의", "쓰던 글"] }]);
    expect(anyUnsaved()).toBe(false);
  });
});

describe("one memo session per storage", () => {
  const storagesWithSession = () => [...sessionsStore.getState().sessions.keys()];

  it("drops the session of a storage left with nothing to do, and with it what it knew", async () => {
    backend.on("read_memo_content", () => ({ lines: ["회의"], title: "회의", version: "A에서 읽은 판" }));
    backend.on("save_memo_content", () => ({ written: true, convertedToUtf8: false, imageLinkFixes: [], version: "A에서 쓴 판" }));
    await openInStore("회의.md");
    noteChange("회의.md", () => ["회의", "끝"]);
    await settle(vi, 1000);
    expect(storagesWithSession()).toEqual([A.id]);
    connect(B);
    expect(storagesWithSession()).toEqual([B.id]);
    // Back in A, nothing of the dropped session is sent along.
    connect(A);
    backend.calls.length = 0;
    noteChange("회의.md", () => ["회의", "다시"]);
    await settle(vi, 1000);
    expect(backend.callsOf("save_memo_content")).toEqual([{ path: "회의.md", lines: ["회의", "다시"] }]);
    expect(backend.callsOf("save_memo_content")[0]?.version).toBeUndefined();
  });

  it("keeps what it knew through a lost connection to the same storage, so another program's edit is still caught", async () => {
    backend.on("read_memo_content", () => ({ lines: ["회의"], title: "회의", version: "읽은 판" }));
    await openInStore("회의.md");
    disconnect();
    connect(A);
    await openMemo("회의.md");
    noteChange("회의.md", () => ["회의", "더"]);
    await settle(vi, 1000);
    expect(backend.callsOf("save_memo_content")[0]?.version).toBe("읽은 판");
  });

  it.each([
    ["unsaved lines", () => noteChange("a.md", () => ["A의 글"])],
    ["a rename after the title", () => scheduleTitleRename("a.md")],
  ])("keeps the session with %s while another storage is connected, and drops it once done", async (_, leaveWork) => {
    leaveWork();
    disconnect();
    connect(B);
    expect(storagesWithSession().sort()).toEqual([A.id, B.id]);
    await settle(vi, 60_000);
    expect(backend.callsOf("save_memo_content")).toEqual([]);
    expect(backend.callsOf("rename_memo_by_title")).toEqual([]);
    connect(A);
    await settle(vi, 0);
    await flushAll();
    expect(anyUnsaved()).toBe(false);
    expect(hasPendingTitleRename("a.md")).toBe(false);
    connect(B);
    expect(storagesWithSession()).toEqual([B.id]);
  });

  it("writes nothing once dropped: its timers are cleared", async () => {
    noteChange("a.md", () => ["a"]);
    scheduleTitleRename("a.md");
    freshSessions();
    await settle(vi, 60_000);
    expect(backend.callsOf("save_memo_content")).toEqual([]);
    expect(backend.callsOf("rename_memo_by_title")).toEqual([]);
    expect(vi.getTimerCount()).toBe(0);
  });
});

describe("opening", () => {
  it("opens a memo whose save failed with the text that was not saved", async () => {
    backend.on("save_memo_content", () => {
      throw backendError("DISK_FULL", "공간 부족");
    });
    await openInStore("a.md");
    noteChange("a.md", () => ["못 쓴 글"]);
    await settle(vi, 1000);
    await openInStore("b.md");
    await openMemo("a.md");
    expect(memoStore.getState().lines).toEqual(["못 쓴 글"]);
    expect(backend.callsOf("read_memo_content")).toEqual([{ path: "a.md" }, { path: "b.md" }]);
  });

  it("moves a created draft's unsaved lines to the opened path's key, so one key writes the file", async () => {
    let failing = true;
    backend.on("create_memo", () => "새.md");
    backend.on("save_memo_content", () => {
      if (failing) throw backendError("DISK_FULL", "공간 부족");
      return { written: true, convertedToUtf8: false, imageLinkFixes: [] };
    });
    await startNewMemo();
    const draft = memoStore.getState().editorKey!;
    noteChange(draft, () => ["새"]);
    await settle(vi, 1000);
    noteChange(draft, () => ["새", "못 쓴 줄"]);
    await settle(vi, 1000);
    await openInStore("b.md");
    await openMemo("새.md");
    expect(memoStore.getState()).toMatchObject({ editorKey: "새.md", lines: ["새", "못 쓴 줄"] });
    failing = false;
    backend.calls.length = 0;
    await settle(vi, 10_000);
    await flushAll();
    expect(backend.callsOf("save_memo_content")).toEqual([{ path: "새.md", lines: ["새", "못 쓴 줄"] }]);
  });

  it("does not reload or flush when the memo is already open", async () => {
    await openInStore("a.md");
    backend.calls.length = 0;
    await openMemo("a.md");
    expect(backend.calls).toEqual([]);
  });
});

describe("memos the user has left", () => {
  // What the connected storage's session still holds of each memo: the text
  // last written and the version last seen.
  const held = () => {
    const session = sessionsStore.getState().sessions.get(A.id)!;
    const paths = [...new Set([...session.writtenLines.keys(), ...["a.md", "b.md", "c.md"].filter((p) => session.versions.known(p) !== null)])];
    return paths.sort();
  };

  beforeEach(() => {
    backend.on("read_memo_content", ({ path }) => ({ lines: [`파일 ${String(path)}`], title: "", version: `읽은 ${String(path)}` }));
    backend.on("save_memo_content", ({ path }) => ({ written: true, convertedToUtf8: false, imageLinkFixes: [], version: `쓴 ${String(path)}` }));
  });

  async function typeAndLeave(path: string, next: string) {
    await openMemo(path);
    noteChange(path, () => [`${path}에 쓴 글`]);
    await settle(vi, 1000);
    await openMemo(next);
  }

  it.each([
    ["opening another memo", () => openMemo("c.md")],
    ["starting a new memo", () => startNewMemo()],
  ])("are let go of, text and version, on %s", async (_, leave) => {
    await typeAndLeave("a.md", "b.md");
    noteChange("b.md", () => ["b.md에 쓴 글"]);
    await settle(vi, 1000);
    await leave();
    await settle(vi);
    expect(held()).toEqual(memoStore.getState().openPath === "c.md" ? ["c.md"] : []);
  });

  it("keep their text while it is unsaved, and let it go once it is written", async () => {
    let failing = true;
    backend.on("save_memo_content", ({ path }) => {
      if (failing) throw backendError("DISK_FULL", "공간 부족");
      return { written: true, convertedToUtf8: false, imageLinkFixes: [], version: `쓴 ${String(path)}` };
    });
    await openMemo("a.md");
    noteChange("a.md", () => ["못 쓴 글"]);
    await settle(vi, 1000);
    await openMemo("b.md");
    expect(held()).toEqual(["a.md", "b.md"]);
    expect(anyUnsaved()).toBe(true);
    failing = false;
    await settle(vi, 10_000);
    await flushAll();
    expect(backend.callsOf("save_memo_content").at(-1)).toMatchObject({ path: "a.md", lines: ["못 쓴 글"], version: "읽은 a.md" });
    expect(held()).toEqual(["b.md"]);
  });

  // The names a memo was known by while open: a new memo's draft key and
  // its folder, the path before a rename after its title or a move. Kept,
  // they grew with every memo made, renamed or moved over the whole day.
  it.each([
    [
      "a new memo written from its draft",
      async () => {
        backend.on("create_memo", () => "일/새 메모.md");
        treeStore.setState({ selected: { kind: "folder", path: "일" } });
        await startNewMemo();
        noteChange(memoStore.getState().editorKey!, () => ["새 메모"]);
        await settle(vi, 1000);
      },
    ],
    [
      "a memo renamed after its title",
      async () => {
        backend.on("rename_memo_by_title", () => "새 제목.md");
        await openMemo("a.md");
        noteChange("a.md", () => ["새 제목"]);
        scheduleTitleRename("a.md");
        await settle(vi, 3000);
      },
    ],
    [
      "a memo moved to another folder",
      async () => {
        backend.on("move_memo", () => "일/a.md");
        await openMemo("a.md");
        noteChange("a.md", () => ["a.md에 쓴 글"]);
        await settle(vi, 1000);
        await moveTreeItem({ kind: "memo", path: "a.md" } as TreeItem, "일");
      },
    ],
  ])("let go of the names they were known by: %s", async (_, work) => {
    await work();
    await openMemo("b.md");
    await settle(vi);
    const session = sessionsStore.getState().sessions.get(A.id)!;
    expect({ paths: [...session.paths], folders: [...session.newMemoFolders] }).toEqual({ paths: [], folders: [] });
  });

  it("still meet another program's edit of the memo open now", async () => {
    await typeAndLeave("a.md", "b.md");
    noteChange("b.md", () => ["b.md에 쓴 글"]);
    await settle(vi, 1000);
    expect(backend.callsOf("save_memo_content").at(-1)).toMatchObject({ path: "b.md", version: "읽은 b.md" });
    noteChange("b.md", () => ["b.md에 또 쓴 글"]);
    await settle(vi, 1000);
    expect(backend.callsOf("save_memo_content").at(-1)).toMatchObject({ path: "b.md", version: "쓴 b.md" });
  });
});
