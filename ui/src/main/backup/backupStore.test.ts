import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import type { StorageTree } from "../../shared";
import { backendError, installFakeBackend, settle, type FakeBackend } from "../../test/fakeBackend";
import { removeFakeBridge } from "../../test/fakeBridge";
import { imageCleanupJob } from "../layout/chain";
import { memoStore, openInStore } from "../session/memoStore";
import { noteChange, scheduleTitleRename } from "../session/saveLayer";
import { connect, connectionStore } from "../stores/connection";
import { checkDayChange, registerDayJob, runDayJobs } from "../session/dayJobs";
import { statusStore } from "../stores/status";
import { resetPage } from "../test/reset";
import { treeStore } from "../tree/treeStore";
import {
  backupStore,
  checkBackupReminder,
  confirmRestore,
  fullTime,
  postponeBackup,
  reminderText,
  restoreDoneBody,
  restoreFailedBody,
  restoreStore,
  shortTime,
  startBackup,
} from "./backupStore";

const tree = (paths: string[]): StorageTree => ({
  folders: [],
  memos: paths.map((path) => ({ stem: path.replace(/\.md$/, ""), path, created: null, modifiedMs: null })),
});

let backend: FakeBackend;

beforeEach(() => {
  vi.useFakeTimers();
  resetPage();
  backend = installFakeBackend({
    save_memo_content: () => ({ written: true, convertedToUtf8: false, imageLinkFixes: [] }),
    read_memo_content: ({ path }) => ({ lines: [`파일 ${String(path)}`], title: "" }),
    load_tree: () => ({ tree: tree(["메모.md"]), lastMemo: null, expandedFolders: [] }),
    backup_check: () => ({ ask: true, days: 12, lastBackup: "2024-03-05" }),
    backup_restore: () => ({ storageId: "s1", preBackupAt: new Date(2024, 4, 2, 9, 5).getTime(), preBackupLeftOut: [] }),
  });
  connect({ path: "/home/u/메모", id: "s1" });
});

afterEach(() => {
  resetPage();
  removeFakeBridge();
  vi.useRealTimers();
});

describe("texts", () => {
  it("the reminder names the days and the last backup", () => {
    expect(reminderText(12, "2024-03-05")).toBe("12일 동안 백업하지 않았습니다. (마지막 백업: 3월 5일) 지금 백업을 시작할까요?");
    expect(reminderText(30, null)).toBe("30일 동안 백업하지 않았습니다. 지금 백업을 시작할까요?");
  });

  it("times in local time", () => {
    expect(fullTime(new Date(2024, 0, 9, 7, 3).getTime())).toBe("2024-01-09 07:03");
    expect(fullTime(String(new Date(2024, 11, 31, 23, 59).getTime()))).toBe("2024-12-31 23:59");
    expect(shortTime(new Date(2024, 2, 5, 9, 7))).toBe("3/5 09:07");
  });

  it.each([
    ["공간 부족", "원인: 공간 부족. 저장 폴더는 바뀌지 않았습니다."],
    ["백업 파일이 아닙니다.", "원인: 백업 파일이 아닙니다. 저장 폴더는 바뀌지 않았습니다."],
  ])("a failure before anything was sent: %s", (reason, body) => {
    expect(restoreFailedBody(reason, true)).toBe(body);
  });

  it("a failure after the restore was sent promises nothing", () => {
    expect(restoreFailedBody("입출력 오류", false)).not.toContain("바뀌지 않았습니다");
  });

  it("a restore whose automatic backup left files out says which and where they went", () => {
    const done = { kind: "done" as const, backedUpAt: new Date(2024, 4, 1, 8, 0).getTime(), preBackupAt: new Date(2024, 4, 2, 9, 5).getTime() };
    const plain = "저장 폴더를 백업(2024-05-01 08:00) 당시 상태로 되돌렸습니다. 복원 전 상태는 자동 백업(2024-05-02 09:05)에 남아 있습니다.";
    expect(restoreDoneBody({ ...done, preBackupLeftOut: [] })).toBe(plain);
    expect(restoreDoneBody({ ...done, preBackupLeftOut: ["a\ufffd.md", "b/c\ufffd"] })).toBe(
      `${plain} 다만 이름 때문에 자동 백업에 넣지 못한 항목 2개(a\ufffd.md, b/c\ufffd)는 복원 전 내용과 함께 시스템 휴지통으로 옮겼습니다.`,
    );
  });
});

describe("the reminder", () => {
  beforeEach(() => registerDayJob(() => checkBackupReminder()));

  /** The day jobs as the page runs them at that local time. */
  const runDay = (at: Date) => {
    vi.setSystemTime(at);
    return runDayJobs(at);
  };

  it("is shown once per storage and date: after '다음에' a switch away and back the same day does not ask again", async () => {
    await runDay(new Date(2024, 2, 17, 9));
    expect(backupStore.getState().prompt).toEqual({ days: 12, lastBackup: "2024-03-05" });
    await postponeBackup();
    expect(backend.callsOf("backup_postpone")).toHaveLength(1);

    connect({ path: "/home/u/다른", id: "s2" });
    await runDay(new Date(2024, 2, 17, 10));
    await postponeBackup();
    connect({ path: "/home/u/메모", id: "s1" });
    await runDay(new Date(2024, 2, 17, 11));
    expect(backupStore.getState().prompt).toBeNull();
    expect(backend.callsOf("backup_check")).toHaveLength(2);

    await runDay(new Date(2024, 2, 18, 0, 1));
    expect(backupStore.getState().prompt).not.toBeNull();
  });

  it("an answer not to ask records nothing, so the same day asks again", async () => {
    backend.on("backup_check", () => ({ ask: false, days: 3, lastBackup: null }));
    await runDay(new Date(2024, 2, 17, 9));
    expect(backupStore.getState().prompt).toBeNull();
    backend.on("backup_check", () => ({ ask: true, days: 31, lastBackup: null }));
    await runDay(new Date(2024, 2, 17, 9, 30));
    expect(backupStore.getState().prompt).toEqual({ days: 31, lastBackup: null });
  });

  it("never asks while a backup runs or the page is locked", async () => {
    backupStore.setState({ running: true });
    await runDay(new Date(2024, 2, 17, 9));
    backupStore.setState({ running: false, locked: true });
    await runDay(new Date(2024, 2, 17, 9, 1));
    expect(backend.callsOf("backup_check")).toEqual([]);
  });

  it("a failed postponement is reported", async () => {
    backend.on("backup_postpone", () => {
      throw backendError("IO", "미루지 못했습니다");
    });
    await postponeBackup();
    expect(statusStore.getState().notice).toMatchObject({ text: "미루지 못했습니다", tone: "danger" });
  });
});

describe("a backup", () => {
  it("shows its progress as it comes and the completion when it ends; a second start joins it", async () => {
    let finish = () => undefined as void;
    backend.on("backup_start", () => new Promise((r) => (finish = () => r({ leftOut: [] }))));
    vi.setSystemTime(new Date(2024, 2, 5, 14, 2));
    const run = startBackup();
    await settle(vi);
    expect(startBackup()).toBe(run);
    const seen: number[] = [];
    for (const p of [0, 37, 99, 100]) {
      backend.bridge.emit("vellox://backup-progress", p);
      seen.push(statusStore.getState().progress?.percent ?? -1);
      expect(statusStore.getState().progress?.label).toBe("백업 중…");
    }
    expect(seen).toEqual([0, 37, 99, 100]);
    finish();
    await run;
    expect(statusStore.getState().progress).toBeNull();
    expect(statusStore.getState().notice).toMatchObject({ text: "백업이 완료되었습니다 · 3/5 14:02", tone: "success" });
    expect(backupStore.getState().running).toBe(false);
    expect(backend.callsOf("backup_start")).toHaveLength(1);
  });

  it.each([
    [["a\u0001.md"], "a\u0001.md"],
    [["a", "b/c", "d", "e"], "a, b/c, d 외 1개"],
  ])("that could not hold every file names what it left out (%j)", async (leftOut, named) => {
    backend.on("backup_start", () => ({ leftOut }));
    vi.setSystemTime(new Date(2024, 2, 5, 14, 2));
    await startBackup();
    expect(statusStore.getState().notice).toMatchObject({
      text: `백업이 완료되었지만 이름 때문에 넣지 못한 항목이 ${leftOut.length}개 있습니다 · ${named}`,
      tone: "danger",
    });
    // It stays until another notice replaces it.
    vi.advanceTimersByTime(60_000);
    expect(statusStore.getState().notice?.text).toContain(named);
  });

  it("a failure leaves no progress and says why", async () => {
    backend.on("backup_start", () => {
      throw backendError("DISK_FULL", "디스크 공간이 부족합니다");
    });
    await startBackup();
    expect(statusStore.getState().progress).toBeNull();
    expect(statusStore.getState().notice).toMatchObject({ text: "백업 실패 · 디스크 공간이 부족합니다", tone: "danger" });
  });
});

describe("a restore", () => {
  const confirm = () => restoreStore.setState({ confirm: { path: "/b/2024.zip", backedUpAt: new Date(2024, 4, 1, 8, 0).getTime() } });

  it("with unsaved text that cannot be written, restores nothing and says the storage is as before", async () => {
    backend.on("save_memo_content", () => {
      throw backendError("DISK_FULL", "디스크 공간이 부족합니다");
    });
    noteChange("메모.md", () => ["바뀐 글"]);
    confirm();
    await confirmRestore();
    expect(backend.callsOf("backup_restore")).toEqual([]);
    expect(statusStore.getState().notice).toMatchObject({ text: "복원 실패 · 저장하지 못한 내용이 있음", tone: "danger" });
    expect(restoreStore.getState().outcome).toEqual({ kind: "failed", reason: "저장하지 못한 내용이 있음", unchanged: true });
    expect(backupStore.getState().locked).toBe(false);
  });

  it("that failed after it was sent restarts the watcher and does not promise an unchanged storage", async () => {
    backend.on("backup_restore", () => {
      throw backendError("IO", "입출력 오류");
    });
    confirm();
    await confirmRestore();
    expect(backend.callsOf("watch_storage")).toHaveLength(1);
    expect(backend.callsOf("restore_stickies")).toHaveLength(1);
    expect(restoreStore.getState().outcome).toEqual({ kind: "failed", reason: "입출력 오류", unchanged: false });
  });

  it("refused while another program works on the storage, says the storage is as before", async () => {
    backend.on("backup_restore", () => {
      throw backendError("FILE_IN_USE", "다른 프로그램이 이 저장소에서 작업하고 있습니다");
    });
    confirm();
    await confirmRestore();
    expect(backend.callsOf("watch_storage")).toHaveLength(1);
    expect(statusStore.getState().notice).toMatchObject({ text: "복원 실패 · 다른 프로그램이 이 저장소에서 작업하고 있습니다", tone: "danger" });
    const outcome = restoreStore.getState().outcome;
    expect(outcome).toEqual({ kind: "failed", reason: "다른 프로그램이 이 저장소에서 작업하고 있습니다", unchanged: true });
    expect(restoreFailedBody("다른 프로그램이 이 저장소에서 작업하고 있습니다", true)).toBe(
      "원인: 다른 프로그램이 이 저장소에서 작업하고 있습니다. 저장 폴더는 바뀌지 않았습니다.",
    );
    expect(backupStore.getState().locked).toBe(false);
  });

  it("locks the page while it runs, then reopens the open memo from the restored file", async () => {
    treeStore.setState({ tree: tree(["메모.md"]) });
    await openInStore("메모.md");
    let finish = () => undefined as void;
    backend.on("backup_restore", () => new Promise((r) => (finish = () => r({ storageId: "s1", preBackupAt: 5, preBackupLeftOut: [] }))));
    confirm();
    const run = confirmRestore();
    await settle(vi);
    expect(backupStore.getState().locked).toBe(true);
    expect(statusStore.getState().notice?.text).toBe("복원 중…");
    finish();
    await run;
    expect(backupStore.getState().locked).toBe(false);
    expect(memoStore.getState().openPath).toBe("메모.md");
    expect(backend.callsOf("read_memo_content")).toHaveLength(2);
    expect(restoreStore.getState().outcome).toMatchObject({ kind: "done", preBackupAt: 5, preBackupLeftOut: [] });
    expect(statusStore.getState().notice?.tone).toBe("success");
  });

  it("closes the open memo without saving when the restored storage no longer has it", async () => {
    backend.on("load_tree", () => ({ tree: tree([]), lastMemo: null, expandedFolders: [] }));
    await openInStore("메모.md");
    confirm();
    await confirmRestore();
    expect(memoStore.getState().openPath).toBeNull();
    expect(backend.callsOf("save_memo_content")).toEqual([]);
  });

  it("keeps what its automatic backup left out for the outcome", async () => {
    backend.on("backup_restore", () => ({ storageId: "s1", preBackupAt: 5, preBackupLeftOut: ["x\ufffd.md"] }));
    confirm();
    await confirmRestore();
    expect(restoreStore.getState().outcome).toMatchObject({ kind: "done", preBackupLeftOut: ["x\ufffd.md"] });
  });

  // A round above 0: another folder had that id earlier in the run, and what
  // the page keeps for that folder is not this storage's.
  it.each([
    [{}, 0],
    [{ folderRound: 2 }, 2],
  ])("of another storage's archive takes that storage's id, and the round the answer gives (%o)", async (round, expected) => {
    backend.on("backup_restore", () => ({ storageId: "s9", preBackupAt: 5, preBackupLeftOut: [], ...round }));
    confirm();
    await confirmRestore();
    expect(connectionStore.getState().current).toMatchObject({ path: "/home/u/메모", id: "s9", round: expected });
  });

  it("sends nothing that writes into the storage while it runs, and catches up afterwards", async () => {
    registerDayJob(imageCleanupJob);
    await runDayJobs(new Date(2024, 2, 17, 9));
    backend.on("rename_memo_by_title", ({ path }) => path);
    let finish = () => undefined as void;
    backend.on("backup_restore", () => new Promise((r) => (finish = () => r({ storageId: "s1", preBackupAt: 5, preBackupLeftOut: [] }))));
    confirm();
    const run = confirmRestore();
    await settle(vi);
    const before = backend.calls.length;
    // Work that falls due while the storage is rewritten: a change that
    // reaches the queue, a title rename, a save retry's timer, a new day.
    noteChange("다른.md", () => ["다른 글"]);
    scheduleTitleRename("다른.md");
    await settle(vi, 15_000);
    checkDayChange(new Date(2024, 2, 18, 0, 1));
    await settle(vi);
    const writes = ["save_memo_content", "rename_memo_by_title", "daily_image_cleanup"];
    expect(backend.calls.slice(before).filter((c) => writes.includes(c.command))).toEqual([]);
    finish();
    await run;
    await settle(vi);
    expect(backend.callsOf("save_memo_content")).toEqual([{ path: "다른.md", lines: ["다른 글"] }]);
    expect(backend.callsOf("rename_memo_by_title")).toEqual([{ path: "다른.md" }]);
  });
});
