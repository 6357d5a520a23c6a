import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import type { AppConfig } from "../../shared";
import { backendError, installFakeBackend, settle, type FakeBackend } from "../../test/fakeBackend";
import { removeFakeBridge } from "../../test/fakeBridge";
import {
  backupStore,
  cancelBackupAndClose,
  closeAfterBackup,
  confirmRestore,
  forgetCloseDuringBackup,
  restoreStore,
  startBackup,
} from "../backup/backupStore";
import { noteChange, pendingLinesOfKey } from "../session/saveLayer";
import { configStore } from "../stores/config";
import { connect, storageLost } from "../stores/connection";
import { statusStore } from "../stores/status";
import { resetPage } from "../test/reset";
import {
  causeText,
  closeAnyway,
  closeDialogStore,
  confirmTrayNotice,
  dismissTrayNotice,
  objectParticle,
  onCloseRequest,
  onHideRequest,
  onSessionEnding,
  retryClose,
} from "./closing";

let backend: FakeBackend;

beforeEach(() => {
  vi.useFakeTimers();
  resetPage();
  backend = installFakeBackend({
    save_memo_content: () => ({ written: true, convertedToUtf8: false, imageLinkFixes: [] }),
    load_tree: () => ({ tree: { folders: [], memos: [] }, lastMemo: null, expandedFolders: [] }),
  });
  connect({ path: "/home/u/메모", id: "s1" });
});

afterEach(() => {
  resetPage();
  removeFakeBridge();
  vi.useRealTimers();
});

const diskFull = () => {
  throw backendError("DISK_FULL", "디스크 공간이 부족합니다");
};

/** A backup that runs until the test ends it. */
function holdBackup(): { finish: () => void; fail: () => void } {
  let finish = () => undefined as void;
  let fail = () => undefined as void;
  backend.on(
    "backup_start",
    () =>
      new Promise((resolve, reject) => {
        finish = () => resolve({ leftOut: [] });
        fail = () => reject(backendError("IO", "백업을 취소했습니다"));
      }),
  );
  return { finish: () => finish(), fail: () => fail() };
}

describe("the cause text", () => {
  it.each([
    ["메모", "를"],
    ["일정표", "를"],
    ["노트북", "을"],
    ["회의록", "을"],
    ["Plan", "을(를)"],
    ["2024", "을(를)"],
  ])("%s takes %s", (name, particle) => {
    expect(objectParticle(name)).toBe(particle);
  });

  it.each([
    [[], "메모를 저장하지 못했습니다."],
    [[{ path: "일/회의록.md", code: "DISK_FULL" }], "디스크 공간이 부족해 '회의록'을 저장하지 못했습니다."],
    [[{ path: "메모.MD", code: "FILE_IN_USE" }], "다른 프로그램이 파일을 사용하고 있어 '메모'를 저장하지 못했습니다."],
    [[{ path: "a/Plan.md", code: "NO_PERMISSION" }], "파일에 쓸 권한이 없어 'Plan'을(를) 저장하지 못했습니다."],
    [[{ path: "새 메모.md", code: "IO" }], "오류가 발생해 '새 메모'를 저장하지 못했습니다."],
    [[{ path: "회의\\4월.md", code: "DISK_FULL" }], "디스크 공간이 부족해 '회의\\4월'을 저장하지 못했습니다."],
    [
      [
        { path: "일정표.md", code: "STORAGE_MISSING" },
        { path: "b.md", code: "DISK_FULL" },
      ],
      "저장 폴더를 찾을 수 없어 '일정표' 등 메모 2개를 저장하지 못했습니다.",
    ],
  ])("%j reads %s", (failures, text) => {
    expect(causeText(failures)).toBe(text);
  });
});

describe("closing with unsaved work", () => {
  it("names the memo that cannot be written, and closes once a retry saves it", async () => {
    backend.on("save_memo_content", diskFull);
    noteChange("일/회의록.md", () => ["회의록", "안건"]);
    await onCloseRequest();
    expect(closeDialogStore.getState()).toMatchObject({
      causeText: "디스크 공간이 부족해 '회의록'을 저장하지 못했습니다.",
      mode: "close",
    });
    expect(backend.callsOf("close_main_window")).toEqual([]);

    backend.on("save_memo_content", () => ({ written: true, convertedToUtf8: false }));
    await retryClose();
    expect(closeDialogStore.getState().causeText).toBeNull();
    expect(backend.callsOf("close_main_window")).toHaveLength(1);
    expect(backend.callsOf("save_memo_content").at(-1)).toEqual({ path: "일/회의록.md", lines: ["회의록", "안건"] });
  });

  it("saves first and then closes when the save goes through", async () => {
    noteChange("a.md", () => ["a"]);
    await onCloseRequest();
    const order = backend.calls.map((c) => c.command).filter((c) => c !== "set_close_guard");
    expect(order).toEqual(["save_memo_content", "close_main_window"]);
  });

  it("hides to the tray with a failed save only when told to, and keeps the text queued", async () => {
    backend.on("save_memo_content", diskFull);
    noteChange("a.md", () => ["a"]);
    onHideRequest({ notice: false });
    await settle(vi);
    expect(closeDialogStore.getState().mode).toBe("hide");
    await closeAnyway();
    expect(backend.callsOf("hide_main_window")).toHaveLength(1);
    expect(pendingLinesOfKey("a.md")).toEqual(["a"]);
  });

  it("drops a request that comes while an attempt runs", async () => {
    let release = () => undefined as void;
    backend.on("save_memo_content", () => new Promise((r) => (release = () => r({ written: true, convertedToUtf8: false }))));
    noteChange("a.md", () => ["a"]);
    const first = onCloseRequest();
    await settle(vi);
    const second = onCloseRequest();
    await settle(vi);
    release();
    await Promise.all([first, second]);
    expect(backend.callsOf("close_main_window")).toHaveLength(1);
  });

  it("a close the window refuses leaves it open with a danger notice", async () => {
    backend.on("close_main_window", () => {
      throw backendError("IO", "창을 닫지 못했습니다");
    });
    await onCloseRequest();
    expect(statusStore.getState().notice).toMatchObject({ text: "창을 닫지 못했습니다", tone: "danger" });
  });
});

describe("closing while text waits for a lost storage", () => {
  const MISSING = () => {
    throw backendError("STORAGE_MISSING", "저장 폴더를 찾을 수 없습니다");
  };
  const opened = { kind: "opened", path: "/home/u/메모", id: "s1", regenerated: false, recovered: false, relocatedFrom: null, duplicateOf: null };

  /** A line typed into 일정.md, the storage lost before it was saved. */
  async function typedAndLost(): Promise<void> {
    backend.on("reconnect_last_storage", () => ({ kind: "missing", path: "/home/u/메모" }));
    noteChange("일정.md", () => ["일정", "기다리는 줄"]);
    storageLost();
    await settle(vi);
  }

  it("names the memo and the cause, though no save of it was tried", async () => {
    await typedAndLost();
    await onCloseRequest();
    expect(closeDialogStore.getState().causeText).toBe("저장 폴더를 찾을 수 없어 '일정'을 저장하지 못했습니다.");
    expect(backend.callsOf("save_memo_content")).toEqual([]);
  });

  it("'다시 시도' connects the storage come back, saves what waited and closes", async () => {
    await typedAndLost();
    await onCloseRequest();
    expect(closeDialogStore.getState().causeText).not.toBeNull();

    backend.on("reconnect_last_storage", () => opened);
    await retryClose();
    expect(backend.callsOf("save_memo_content").at(-1)).toEqual({ path: "일정.md", lines: ["일정", "기다리는 줄"] });
    expect(closeDialogStore.getState().causeText).toBeNull();
    expect(backend.callsOf("close_main_window")).toHaveLength(1);
  });

  it("'다시 시도' while the storage is still missing keeps the warning and the text", async () => {
    await typedAndLost();
    await onCloseRequest();
    await retryClose();
    expect(closeDialogStore.getState().causeText).toBe("저장 폴더를 찾을 수 없어 '일정'을 저장하지 못했습니다.");
    expect(backend.callsOf("close_main_window")).toEqual([]);
  });

  it("the warning goes once what it named was saved another way, and the window stays", async () => {
    backend.on("save_memo_content", MISSING);
    await typedAndLost();
    await onCloseRequest();
    expect(closeDialogStore.getState().causeText).not.toBeNull();

    // The missing-folder dialog's "다시 시도": the storage is back.
    backend.on("save_memo_content", () => ({ written: true, convertedToUtf8: false }));
    connect({ path: "/home/u/메모", id: "s1" });
    await settle(vi);
    expect(backend.callsOf("save_memo_content").at(-1)).toEqual({ path: "일정.md", lines: ["일정", "기다리는 줄"] });
    expect(closeDialogStore.getState().causeText).toBeNull();
    expect(backend.callsOf("close_main_window")).toEqual([]);
  });
});

describe("closing while a backup runs", () => {
  it("asks with the progress, and 'finish, then quit' closes once the backup ends; a second quit changes nothing", async () => {
    const backup = holdBackup();
    const run = startBackup();
    await settle(vi);
    statusStore.setState({ progress: { label: "백업 중…", percent: 40 } });
    await onCloseRequest();
    expect(backupStore.getState().closePrompt).toBe(true);
    closeAfterBackup();
    await onCloseRequest();
    expect(backupStore.getState().closePrompt).toBe(false);
    expect(backend.callsOf("close_main_window")).toEqual([]);
    backup.finish();
    await run;
    expect(backend.callsOf("close_main_window")).toHaveLength(1);
  });

  it("an unanswered prompt closes the window by itself when the backup ends", async () => {
    const backup = holdBackup();
    const run = startBackup();
    await onCloseRequest();
    backup.finish();
    await run;
    expect(backupStore.getState().closePrompt).toBe(false);
    expect(backend.callsOf("close_main_window")).toHaveLength(1);
  });

  it("'cancel the backup and quit' reports no failure and closes after the backup stops", async () => {
    const backup = holdBackup();
    const run = startBackup();
    await onCloseRequest();
    cancelBackupAndClose();
    expect(backend.callsOf("backup_cancel")).toHaveLength(1);
    backup.fail();
    await run;
    expect(statusStore.getState().notice?.tone).not.toBe("danger");
    expect(backend.callsOf("close_main_window")).toHaveLength(1);
  });

  it("Escape forgets the close: the backup goes on and the window stays", async () => {
    const backup = holdBackup();
    const run = startBackup();
    await onCloseRequest();
    forgetCloseDuringBackup();
    backup.finish();
    await run;
    expect(backend.callsOf("close_main_window")).toEqual([]);
  });
});

it("a close during a restore waits for the restore, then closes as usual", async () => {
  let finish = () => undefined as void;
  backend.on("backup_restore", () => new Promise((r) => (finish = () => r({ storageId: "s1", preBackupAt: 1, preBackupLeftOut: [] }))));
  restoreStore.setState({ confirm: { path: "/b/x.zip", backedUpAt: 0 } });
  const restoring = confirmRestore();
  await settle(vi);
  const closing = onCloseRequest();
  await settle(vi);
  expect(backend.callsOf("close_main_window")).toEqual([]);
  finish();
  await Promise.all([restoring, closing]);
  expect(backend.callsOf("close_main_window")).toHaveLength(1);
});

describe("the tray notice", () => {
  beforeEach(() => {
    configStore.setState({ config: { closeToTray: true, hideNoticeShown: false } as AppConfig });
    backend.on("save_app_config", ({ config }) => config);
  });

  it("Escape keeps the window and stores nothing; the next close shows it again", () => {
    onHideRequest({ notice: true });
    expect(closeDialogStore.getState().noticeOpen).toBe(true);
    dismissTrayNotice();
    expect(backend.callsOf("save_app_config")).toEqual([]);
    expect(backend.callsOf("hide_main_window")).toEqual([]);
    onHideRequest({ notice: true });
    expect(closeDialogStore.getState().noticeOpen).toBe(true);
  });

  it("'확인' stores that it was shown and hides the window, even when storing fails", async () => {
    backend.on("save_app_config", () => {
      throw backendError("IO", "설정을 저장하지 못했습니다");
    });
    onHideRequest({ notice: true });
    await confirmTrayNotice();
    expect(backend.callsOf("save_app_config")[0].config).toMatchObject({ hideNoticeShown: true });
    expect(backend.callsOf("hide_main_window")).toHaveLength(1);
    expect(statusStore.getState().notice).toBeNull();
  });
});

it("at the end of the session the saves go out before the back end is told, and nothing is asked", async () => {
  backend.on("save_memo_content", diskFull);
  noteChange("a.md", () => ["a"]);
  noteChange("b.md", () => ["b"]);
  backend.on("save_memo_content", ({ path }) => {
    if (path === "a.md") diskFull();
    return { written: true, convertedToUtf8: false };
  });
  await onSessionEnding();
  const order = backend.calls.map((c) => c.command).filter((c) => c !== "set_close_guard");
  expect(order).toEqual(["save_memo_content", "save_memo_content", "session_saves_done"]);
  expect(closeDialogStore.getState().causeText).toBeNull();
});
