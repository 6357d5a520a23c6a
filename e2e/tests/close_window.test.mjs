// Closing the main window the way the window manager's close button does:
// hidden to the tray or quitting, as the settings say and as the settings
// screen changes them; the page saves unsaved text first, names what it
// could not save, and shows the tray notice once.
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { readFileSync, rmSync } from "node:fs";
import { after, before, describe, test } from "node:test";

import {
  exitCode,
  instanceRunning,
  invoke,
  recordEvents,
  recordedEvents,
  requestMainWindowClose,
  runSecondCopy,
  startApp,
  startTrayHost,
  stopApp,
  visibility,
} from "../lib/app.mjs";
import { NEW_SIZE, changeSettings, keepConfig, readConfig, resizeToNewSize } from "../lib/config.mjs";
import {
  KEY,
  bothSizes,
  clickDialogButton,
  dialogText,
  memoText,
  openMemoRow,
  startOnStorage,
  storageAtStart,
  typeAtEnd,
  waitForDialog,
} from "../lib/page.mjs";
import { waitFor } from "../lib/webdriver.mjs";

const STORAGE = `${process.env.XDG_DOCUMENTS_DIR}/닫기 저장소`;
const MEMO = `${STORAGE}/할 일.md`;
const TRAY_NOTICE = "Vellox가 알림 영역에서 계속 실행됩니다";

/** Sets or clears a folder's immutable flag; false when the file system has none. */
function immutable(folder, on) {
  try {
    execFileSync("chattr", [on ? "+i" : "-i", folder], { stdio: "ignore" });
    return true;
  } catch {
    return false;
  }
}

const HIDE_REQUESTED = "vellox://hide-requested";
const CLOSE_REQUESTED = "vellox://close-requested";
const SESSION_ENDING = "vellox://session-ending";
const WATCHED = [HIDE_REQUESTED, CLOSE_REQUESTED, SESSION_ENDING];

async function waitForEvents(session, count) {
  return waitFor(
    async () => {
      const events = await session.execute("return window.__events");
      return events.length >= count ? events : false;
    },
    { what: `${count} event(s) in the page` },
  );
}

describe("closing the main window with hiding to the tray on", () => {
  let session;
  let restoreConfig;
  let stopTrayHost;

  before(async () => {
    restoreConfig = keepConfig();
    rmSync(STORAGE, { recursive: true, force: true });
    storageAtStart(STORAGE, { "할 일.md": ["할 일", "우유"] });
    stopTrayHost = await startTrayHost();
    session = await startOnStorage(STORAGE);
    await changeSettings(session, { closeToTray: true, hideNoticeShown: false });
    await recordEvents(session, WATCHED);
  });

  after(async () => {
    await stopApp(session);
    await stopTrayHost();
    rmSync(STORAGE, { recursive: true, force: true });
    restoreConfig();
  });

  test("the first close shows the tray notice; Escape keeps the window and the next close shows it again", async () => {
    await requestMainWindowClose();
    assert.deepEqual(await waitForEvents(session, 1), [[HIDE_REQUESTED, { notice: true }]]);
    await waitForDialog(session, TRAY_NOTICE);
    const [text] = await dialogText(session);
    assert.ok(text.includes("패널의 알림 영역에 있는 Vellox 아이콘 메뉴에서 [종료]를 누르세요."), text);
    await bothSizes(session, "dialog-tray-notice");
    await session.keys([KEY.escape]);
    await waitFor(async () => (await dialogText(session)).length === 0, { what: "the notice to close" });
    assert.equal(await visibility(session), "visible");
    assert.equal(readConfig().hideNoticeShown, false);
    await requestMainWindowClose();
    await waitForDialog(session, TRAY_NOTICE);
  });

  test("'확인' hides the window and remembers that the notice was shown", async () => {
    await clickDialogButton(session, "확인");
    await waitFor(async () => (await visibility(session)) === "hidden", { what: "the main window to hide" });
    await waitFor(() => readConfig().hideNoticeShown === true, { what: "hideNoticeShown in config.json" });
    assert.equal(readConfig().closeToTray, true);
    assert.equal(await instanceRunning(), true);
  });

  test("once the notice was shown, a close hides the window at once, saves its size and the program keeps running", async () => {
    const second = await runSecondCopy([]);
    assert.equal(second.code, 0, second.stderr);
    await waitFor(async () => (await visibility(session)) === "visible", { what: "the main window to show" });
    await resizeToNewSize(session);
    await recordEvents(session, WATCHED);
    await requestMainWindowClose();
    await waitFor(async () => (await visibility(session)) === "hidden", { what: "the main window to hide" });
    assert.deepEqual(readConfig().window, NEW_SIZE);
    assert.equal(await instanceRunning(), true);
    assert.deepEqual(await invoke(session, "app_version"), { ok: true, value: "1.1.0" });
    assert.deepEqual(await recordedEvents(session), []);
  });

  test("with text typed a moment ago, the page saves it and then hides the window", async () => {
    // Out of the tray again: a second start brings the window forward.
    const second = await runSecondCopy([]);
    assert.equal(second.code, 0, second.stderr);
    await waitFor(async () => (await visibility(session)) === "visible", { what: "the main window to show" });
    await openMemoRow(session, "할 일");
    await recordEvents(session, WATCHED);
    await typeAtEnd(session, `${KEY.enter}달걀`);
    await requestMainWindowClose();
    await waitFor(async () => (await visibility(session)) === "hidden", { what: "the main window to hide" });
    assert.equal(readFileSync(MEMO, "utf8"), memoText(["할 일", "우유", "달걀"]));
    assert.deepEqual(await recordedEvents(session), [[HIDE_REQUESTED, { notice: false }]]);
    assert.equal(await instanceRunning(), true);
  });
});

describe("closing the main window with hiding to the tray on but no tray on the desktop", () => {
  let session;
  let restoreConfig;

  before(async () => {
    restoreConfig = keepConfig();
    session = await startApp();
    await changeSettings(session, { closeToTray: true, hideNoticeShown: true });
    await recordEvents(session, WATCHED);
  });

  after(async () => {
    await stopApp(session);
    restoreConfig();
  });

  test("a close quits the program instead of hiding it where nobody can find it", async () => {
    await requestMainWindowClose();
    assert.equal(await exitCode(session), 0);
    await waitFor(async () => !(await instanceRunning()), { what: "the program to end" });
  });
});

describe("closing the main window with hiding to the tray off", () => {
  let session;
  let restoreConfig;

  before(() => {
    restoreConfig = keepConfig();
  });

  after(() => {
    restoreConfig();
  });

  /** The settings as before, a fresh storage with one memo, open in the editor. */
  async function startOnMemo() {
    restoreConfig();
    rmSync(STORAGE, { recursive: true, force: true });
    storageAtStart(STORAGE, { "할 일.md": ["할 일", "우유"] });
    const started = await startOnStorage(STORAGE);
    await changeSettings(started, { closeToTray: false, hideNoticeShown: true });
    await openMemoRow(started, "할 일");
    return started;
  }

  test("with the editor clean, a close quits the program with exit code 0 and saves the window size", async () => {
    session = await startApp();
    try {
      await changeSettings(session, { closeToTray: false, hideNoticeShown: true });
      await resizeToNewSize(session);
      await recordEvents(session, WATCHED);
      await requestMainWindowClose();
      assert.equal(await exitCode(session), 0);
      await waitFor(async () => !(await instanceRunning()), { what: "the program to end" });
      assert.deepEqual(readConfig().window, NEW_SIZE);
    } finally {
      await stopApp(session);
    }
  });

  test("with text typed a moment ago, the page saves it first and the program then exits with code 0", async () => {
    session = await startOnMemo();
    try {
      await resizeToNewSize(session);
      await typeAtEnd(session, `${KEY.enter}두부`);
      await requestMainWindowClose();
      assert.equal(await exitCode(session), 0);
      assert.equal(readFileSync(MEMO, "utf8"), memoText(["할 일", "우유", "두부"]));
      assert.deepEqual(readConfig().window, NEW_SIZE);
    } finally {
      await stopApp(session);
    }
  });

  test("a memo that cannot be written is named before the window goes; a retry once it can be saves it and quits", async (t) => {
    session = await startOnMemo();
    try {
      // The folder refuses new files (even to root), so the memo's save
      // cannot finish. File systems without the flag cannot show this.
      if (!immutable(STORAGE, true)) {
        t.skip("this file system cannot make a folder immutable");
        return;
      }
      await typeAtEnd(session, `${KEY.enter}빵`);
      await requestMainWindowClose();
      await waitForDialog(session, "저장하지 못한 내용이 있습니다");
      const [text] = await dialogText(session);
      assert.match(text, /'할 일'을 저장하지 못했습니다\./);
      assert.ok(text.includes("그래도 닫으면 마지막 저장 이후 입력한 내용이 사라집니다."), text);
      assert.equal(await instanceRunning(), true);
      await bothSizes(session, "dialog-close-failure");
      immutable(STORAGE, false);
      // The program may end before the driver has its answer to the click.
      await clickDialogButton(session, "다시 시도").catch(() => undefined);
      assert.equal(await exitCode(session), 0);
      assert.equal(readFileSync(MEMO, "utf8"), memoText(["할 일", "우유", "빵"]));
    } finally {
      immutable(STORAGE, false);
      await stopApp(session);
      rmSync(STORAGE, { recursive: true, force: true });
    }
  });
});
