import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { backendError, installFakeBackend, settle, type FakeBackend } from "../../test/fakeBackend";
import { removeFakeBridge } from "../../test/fakeBridge";
import { backupStore } from "../backup/backupStore";
import { memoStore, openInStore } from "../session/memoStore";
import { anyUnsaved, noteChange } from "../session/saveLayer";
import { settingsOpenStore } from "../stores/settingsOpen";
import { connect, connectionStore } from "../stores/connection";
import { statusStore } from "../stores/status";
import { resetPage } from "../test/reset";
import {
  askPendingOldStorage,
  beginStorageChange,
  causeOf,
  confirmEmptyOpen,
  confirmSubfolder,
  failedTexts,
  finishOldFolder,
  movePercent,
  moveSteps,
  moveToNewFolder,
  openAnotherStorage,
  openRecentStorage,
  storageChangeStore,
} from "./storageChange";

const OLD = "/home/u/메모";
const opened = (path: string, id: string) => ({
  kind: "opened",
  path,
  id,
  regenerated: false,
  recovered: false,
  relocatedFrom: null,
  duplicateOf: null,
});

let backend: FakeBackend;
let currentInConfig: string;

beforeEach(() => {
  vi.useFakeTimers();
  resetPage();
  currentInConfig = OLD;
  backend = installFakeBackend({
    save_memo_content: () => ({ written: true, convertedToUtf8: false, imageLinkFixes: [] }),
    read_memo_content: () => ({ lines: ["글"], title: "" }),
    load_tree: () => ({ tree: { folders: [], memos: [] }, lastMemo: null, expandedFolders: [] }),
    load_app_config: () => ({ config: { currentStorage: currentInConfig }, status: "loaded", writeFailed: false }),
    list_recent_storages: () => [],
    check_move_target: () => ({ kind: "ready" }),
    move_storage: ({ path }) => ({ path, id: "s1", oldPath: OLD, files: 3 }),
  });
  backend.bridge.dialog.mockResolvedValue("/mnt/새 폴더");
  connect({ path: OLD, id: "s1" });
});

afterEach(() => {
  resetPage();
  removeFakeBridge();
  vi.useRealTimers();
});

const flow = () => storageChangeStore.getState().flow;

describe("texts", () => {
  it.each([
    [null, 0, ["백업 중…", "복사", "파일 수·크기 확인", "새 폴더로 전환"]],
    [{ stage: "copy", done: 1234, total: 5000, backupName: "2024-03-05_1400.zip" }, 24, ["백업 완료 (2024-03-05_1400.zip)", "복사 중… 1,234 / 5,000개 파일", "파일 수·크기 확인", "새 폴더로 전환"]],
    [{ stage: "copy", done: 0, total: 0, backupName: null }, 100, ["백업 완료", "복사 중… 0 / 0개 파일", "파일 수·크기 확인", "새 폴더로 전환"]],
    [{ stage: "verify", done: 5000, total: 5000, backupName: null }, 100, ["백업 완료", "복사 완료 (5,000개 파일)", "파일 수·크기 확인", "새 폴더로 전환"]],
  ] as const)("progress %j: %d%%", (progress, percent, labels) => {
    expect(movePercent(progress)).toBe(percent);
    expect(moveSteps(progress).map((s) => s.label)).toEqual(labels);
  });

  it("the steps before the stage are done, the stage active, the rest pending", () => {
    expect(moveSteps({ stage: "verify", done: 1, total: 1, backupName: null }).map((s) => s.state)).toEqual([
      "done",
      "done",
      "active",
      "pending",
    ]);
  });

  it.each([
    ["폴더가 없습니다.", "원인: 폴더가 없습니다."],
    ["끝。 ", "원인: 끝."],
  ])("the cause of %j", (reason, text) => {
    expect(causeOf(reason)).toBe(text);
  });

  it("says the old folder is still in use only when the storage is as before", () => {
    expect(failedTexts({ kind: "move", reason: "x", unchanged: true }).body).toBe("원인: x. 기존 폴더를 계속 사용합니다.");
    expect(failedTexts({ kind: "move", reason: "x", unchanged: false }).body).not.toContain("계속 사용합니다");
    expect(failedTexts({ kind: "open", reason: "x", unchanged: true }).body).toBe("원인: x. 지금 저장소를 계속 사용합니다.");
  });
});

describe("moving the storage", () => {
  it("into a folder with other files goes to its Vellox folder, shows each step, then asks about the old folder", async () => {
    backend.on("check_move_target", ({ inSubfolder }) => ({ kind: inSubfolder ? "ready" : "otherFiles" }));
    let finish = () => undefined as void;
    backend.on("move_storage", () => new Promise((r) => (finish = () => r({ path: "/mnt/새 폴더/Vellox", id: "s1", oldPath: OLD, files: 3 }))));
    await moveToNewFolder();
    expect(flow()).toEqual({ step: "subfolder", purpose: "move", folder: "/mnt/새 폴더" });
    const run = confirmSubfolder();
    await settle(vi);
    expect(flow()).toMatchObject({ step: "moving", from: OLD, to: "/mnt/새 폴더/Vellox", progress: null });
    expect(backupStore.getState().locked).toBe(true);
    backend.bridge.emit("vellox://storage-move-progress", { stage: "copy", done: 1, total: 3, backupName: null });
    expect(flow()).toMatchObject({ progress: { stage: "copy", done: 1 } });
    finish();
    await run;
    expect(backend.callsOf("move_storage")).toEqual([{ path: "/mnt/새 폴더", inSubfolder: true }]);
    expect(backupStore.getState().locked).toBe(false);
    expect(connectionStore.getState().current?.path).toBe("/mnt/새 폴더/Vellox");
    expect(flow()).toEqual({ step: "oldFolder", oldPath: OLD, newPath: "/mnt/새 폴더/Vellox" });
    await finishOldFolder(false);
    expect(backend.callsOf("finish_old_storage")).toEqual([{ recycle: false }]);
    expect(flow()).toBeNull();
  });

  it("keeps the storage what it was to the page: a folder that took another's id stays told apart", async () => {
    connect({ path: OLD, id: "s1", folderRound: 2 });
    await moveToNewFolder();
    expect(connectionStore.getState().current).toMatchObject({ path: "/mnt/새 폴더", id: "s1", round: 2 });
  });

  it("a target the back end refuses gives its reason and moves nothing", async () => {
    backend.on("check_move_target", () => {
      throw backendError("INVALID_INPUT", "지금 저장 폴더 안으로는 옮길 수 없습니다");
    });
    await moveToNewFolder();
    expect(flow()).toEqual({ step: "failed", kind: "move", reason: "지금 저장 폴더 안으로는 옮길 수 없습니다", unchanged: true });
    expect(backend.callsOf("move_storage")).toEqual([]);
  });

  it("a failed copy unlocks the page; the old storage stays connected, and the dialog says so only when the configuration still names it", async () => {
    backend.on("move_storage", () => {
      throw backendError("DISK_FULL", "디스크 공간이 부족합니다");
    });
    await moveToNewFolder();
    expect(backupStore.getState().locked).toBe(false);
    expect(connectionStore.getState().current?.path).toBe(OLD);
    expect(failedTexts(flow() as never)).toEqual({
      title: "메모를 옮기지 못했습니다",
      body: "원인: 디스크 공간이 부족합니다. 기존 폴더를 계속 사용합니다.",
    });
    currentInConfig = "/mnt/새 폴더";
    await moveToNewFolder();
    expect(flow()).toMatchObject({ kind: "move", unchanged: false });
  });

  it("with unsaved text that cannot be written, nothing moves", async () => {
    backend.on("save_memo_content", () => {
      throw backendError("DISK_FULL", "디스크 공간이 부족합니다");
    });
    noteChange("a.md", () => ["a"]);
    await moveToNewFolder();
    expect(statusStore.getState().notice?.text).toBe("저장하지 못한 내용이 있어 저장소를 바꾸지 않았습니다");
    expect(flow()).toMatchObject({ step: "failed", kind: "move", reason: "저장하지 못한 내용이 있음" });
    expect(backend.callsOf("move_storage")).toEqual([]);
  });

  it("a move left unanswered is asked about at the next start", async () => {
    backend.on("pending_old_storage", () => ({ oldPath: OLD, newPath: "/mnt/x" }));
    await askPendingOldStorage();
    expect(flow()).toEqual({ step: "oldFolder", oldPath: OLD, newPath: "/mnt/x" });
  });
});

describe("opening another storage", () => {
  it("refuses while a backup runs", () => {
    backupStore.setState({ running: true });
    beginStorageChange();
    expect(flow()).toMatchObject({ step: "failed", kind: "open", reason: "백업·복원·옮기기 중입니다" });
  });

  it("an empty folder is offered as a new storage; confirming switches the page and closes the settings", async () => {
    backend.on("open_storage", ({ createIfEmpty }) => (createIfEmpty ? opened("/mnt/새 폴더", "s2") : { kind: "empty" }));
    await openInStore("a.md");
    settingsOpenStore.setState({ open: true });
    await openAnotherStorage();
    expect(flow()).toEqual({ step: "emptyOpen", folder: "/mnt/새 폴더" });
    await confirmEmptyOpen();
    expect(connectionStore.getState().current).toMatchObject({ path: "/mnt/새 폴더", id: "s2" });
    expect(memoStore.getState().openPath).toBeNull();
    expect(settingsOpenStore.getState().open).toBe(false);
    expect(backend.callsOf("watch_storage")).toHaveLength(1);
  });

  it("a recent storage that is no storage any more gives the notice and the failure", async () => {
    backend.on("open_storage", () => ({ kind: "otherFiles" }));
    await openRecentStorage("/media/u/USB");
    expect(statusStore.getState().notice?.text).toBe("저장소를 열 수 없습니다 · 메모 저장소가 아닌 폴더입니다");
    expect(flow()).toMatchObject({ step: "failed", kind: "open", reason: "메모 저장소가 아닌 폴더입니다" });
    expect(connectionStore.getState().current?.path).toBe(OLD);
  });

  it("with unsaved text that cannot be written, nothing is switched", async () => {
    backend.on("save_memo_content", () => {
      throw backendError("DISK_FULL", "디스크 공간이 부족합니다");
    });
    noteChange("a.md", () => ["a"]);
    await openRecentStorage("/media/u/USB");
    expect(backend.callsOf("open_storage")).toEqual([]);
    expect(statusStore.getState().notice?.text).toBe("저장하지 못한 내용이 있어 저장소를 바꾸지 않았습니다");
    expect(flow()).toMatchObject({ step: "failed", kind: "open", reason: "저장하지 못한 내용이 있음", unchanged: true });
  });

  it("text waiting for a lost storage does not keep the page from switching back to it, where it is saved", async () => {
    await openInStore("a.md");
    backend.on("save_memo_content", () => {
      throw backendError("STORAGE_MISSING", "저장 폴더를 찾을 수 없습니다");
    });
    noteChange("a.md", () => ["기다리는 글"]);
    await settle(vi, 1000);
    expect(connectionStore.getState().current).toBeNull();
    // Another folder was picked on the connection screen; later the lost storage is back.
    connect({ path: "/media/u/다른", id: "s2" });
    backend.on("save_memo_content", () => ({ written: true, convertedToUtf8: false, imageLinkFixes: [] }));
    backend.on("open_storage", () => opened(OLD, "s1"));
    await openRecentStorage(OLD);
    await settle(vi, 0);
    expect(connectionStore.getState().current).toMatchObject({ path: OLD, id: "s1" });
    expect(backend.callsOf("save_memo_content").at(-1)).toEqual({ path: "a.md", lines: ["기다리는 글"] });
  });

  it("a storage that does not answer keeps no one from another: its text waits for it, and is saved there once it answers", async () => {
    await openInStore("a.md");
    backend.on("save_memo_content", () => {
      throw { ...backendError("STORAGE_MISSING", "저장 폴더가 응답하지 않습니다", OLD), reason: "notAnswering" };
    });
    noteChange("a.md", () => ["멈춘 동안 쓴 글"]);
    await settle(vi, 1000);
    expect(connectionStore.getState().current?.path).toBe(OLD);
    backend.bridge.dialog.mockResolvedValue("/home/u/다른");
    backend.on("open_storage", () => opened("/home/u/다른", "s2"));
    await openAnotherStorage();
    expect(backend.callsOf("check_open_target")).toEqual([{ path: "/home/u/다른" }]);
    expect(connectionStore.getState().current).toMatchObject({ path: "/home/u/다른", id: "s2" });
    expect(flow()).toBeNull();
    expect(anyUnsaved()).toBe(true);
    // The share answers again; the user goes back to it from the recent list.
    const tries = backend.callsOf("save_memo_content").length;
    await settle(vi, 30_000);
    expect(backend.callsOf("save_memo_content")).toHaveLength(tries);
    backend.on("save_memo_content", () => ({ written: true, convertedToUtf8: false, imageLinkFixes: [] }));
    backend.on("open_storage", () => opened(OLD, "s1"));
    await openRecentStorage(OLD);
    await settle(vi, 0);
    expect(connectionStore.getState().current).toMatchObject({ path: OLD, id: "s1" });
    expect(backend.callsOf("save_memo_content").at(-1)).toEqual({ path: "a.md", lines: ["멈춘 동안 쓴 글"] });
    expect(anyUnsaved()).toBe(false);
  });
});
