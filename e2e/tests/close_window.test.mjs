// Closing the main window the way the window manager's close button does:
// hidden to the tray or quitting, as the settings say and as the settings
// screen changes them, and asking the page first while the editor holds
// unsaved work.
import assert from "node:assert/strict";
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
import { waitFor } from "../lib/webdriver.mjs";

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
    stopTrayHost = await startTrayHost();
    session = await startApp();
    await changeSettings(session, { closeToTray: true, hideNoticeShown: false });
    await recordEvents(session, WATCHED);
  });

  after(async () => {
    await stopApp(session);
    await stopTrayHost();
    restoreConfig();
  });

  test("before the one-time notice was shown, the page is asked to hide with the notice and the window stays", async () => {
    await requestMainWindowClose();
    assert.deepEqual(await waitForEvents(session, 1), [[HIDE_REQUESTED, { notice: true }]]);
    assert.equal(await visibility(session), "visible");
    // Showing the notice and remembering it is the page's part.
    assert.equal(readConfig().hideNoticeShown, false);
  });

  test("once the notice was shown, a close hides the window at once, saves its size and the program keeps running", async () => {
    await changeSettings(session, { hideNoticeShown: true });
    await resizeToNewSize(session);
    await recordEvents(session, WATCHED);
    await requestMainWindowClose();
    await waitFor(async () => (await visibility(session)) === "hidden", { what: "the main window to hide" });
    assert.deepEqual(readConfig().window, NEW_SIZE);
    assert.equal(await instanceRunning(), true);
    assert.deepEqual(await invoke(session, "app_version"), { ok: true, value: "1.1.0" });
    assert.deepEqual(await recordedEvents(session), []);
  });

  test("with unsaved work in the editor, the page is asked to hide without the notice and the window stays until it hides it", async () => {
    // Out of the tray again: a second start brings the window forward.
    const second = await runSecondCopy([]);
    assert.equal(second.code, 0, second.stderr);
    await waitFor(async () => (await visibility(session)) === "visible", { what: "the main window to show" });
    assert.deepEqual(await invoke(session, "set_close_guard", { active: true }), { ok: true, value: null });
    await recordEvents(session, WATCHED);

    await requestMainWindowClose();
    assert.deepEqual(await waitForEvents(session, 1), [[HIDE_REQUESTED, { notice: false }]]);
    assert.equal(await visibility(session), "visible");

    // The page has saved and hides the window itself.
    assert.deepEqual(await invoke(session, "hide_main_window"), { ok: true, value: null });
    await waitFor(async () => (await visibility(session)) === "hidden", { what: "the main window to hide" });
    assert.equal(await instanceRunning(), true);
    assert.deepEqual(await recordedEvents(session), [[HIDE_REQUESTED, { notice: false }]]);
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

  test("with unsaved work, the page is asked to save and the window stays until the page closes it; the program then exits with code 0", async () => {
    // Back to the defaults: the size saved by this close must be the new one.
    restoreConfig();
    session = await startApp();
    try {
      await changeSettings(session, { closeToTray: false, hideNoticeShown: false });
      assert.deepEqual(await invoke(session, "set_close_guard", { active: true }), { ok: true, value: null });
      await recordEvents(session, WATCHED);

      await requestMainWindowClose();
      assert.deepEqual(await waitForEvents(session, 1), [[CLOSE_REQUESTED, null]]);
      assert.equal(await visibility(session), "visible");
      assert.equal(await instanceRunning(), true);
      // A second close while the page is still saving asks it again and
      // still leaves the window.
      await requestMainWindowClose();
      assert.deepEqual(await waitForEvents(session, 2), [
        [CLOSE_REQUESTED, null],
        [CLOSE_REQUESTED, null],
      ]);
      assert.equal(await visibility(session), "visible");

      // The page has saved its work (the window was resized meanwhile) and
      // closes. The program may end before the driver has its answer to
      // this script, so only the exit code tells how it went.
      await resizeToNewSize(session);
      await session
        .execute(`window.__velloxBridge.invoke("close_main_window", {}); return true;`)
        .catch(() => undefined);
      assert.equal(await exitCode(session), 0);
      assert.deepEqual(readConfig().window, NEW_SIZE);
    } finally {
      await stopApp(session);
    }
  });
});
