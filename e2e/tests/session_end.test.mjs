// The end of the session (SIGTERM): the page is told, may still call
// commands while the shell waits for it, and the program then saves the
// window size and ends with exit code 0.
import assert from "node:assert/strict";
import { readFileSync, statSync } from "node:fs";
import { after, before, describe, test } from "node:test";

import { exitCode, instancePid, instanceRunning, invoke, outPath, startApp, stopApp } from "../lib/app.mjs";
import { NEW_SIZE, keepConfig, readConfig, resizeToNewSize } from "../lib/config.mjs";
import { waitFor } from "../lib/webdriver.mjs";

const TIMEOUT_LINE = "[종료] 저장을 기다리다 시간이 지나 그대로 끝냅니다";

// The application's standard error goes to the driver's log; what it wrote
// from now on is the log's text after the current end.
function logFrom() {
  const path = outPath("webdriver.log");
  const start = statSync(path).size;
  return () => readFileSync(path).subarray(start).toString("utf8");
}

describe("end of the session", () => {
  let restoreConfig;

  before(() => {
    restoreConfig = keepConfig();
  });

  after(() => {
    restoreConfig();
  });

  // Each case starts the application afresh, with the settings file as it
  // was before (so the size it finds there is not the one it is to save),
  // and ends it however the case went.
  async function withApp(run) {
    restoreConfig();
    const session = await startApp();
    try {
      await resizeToNewSize(session);
      await run(session);
    } finally {
      await stopApp(session);
    }
  }

  test("SIGTERM asks the page to save, serves its calls meanwhile and ends the program", () =>
    withApp(async (session) => {
      const width = 321;
      // Unsaved work in the editor, as the page reports it.
      assert.deepEqual(await invoke(session, "set_close_guard", { active: true }), { ok: true, value: null });
      // The page's handler holds its saves until the test lets it go on, so
      // that the shell is seen waiting for it.
      const listening = await session.execute(
        `const [width] = arguments;
         const bridge = window.__velloxBridge;
         window.__sessionEnding = 0;
         const released = new Promise((resolve) => { window.__releaseSaves = resolve; });
         return bridge.listen("vellox://session-ending", async (payload) => {
           window.__sessionEnding += 1;
           window.__sessionEndingPayload = payload;
           await released;
           await bridge.invoke("save_sidebar_width", { width });
           await bridge.invoke("session_saves_done", {});
         }).then(() => true);`,
        [width],
      );
      assert.equal(listening, true);

      const log = logFrom();
      process.kill(await instancePid(), "SIGTERM");
      const told = await waitFor(
        () => session.execute("return window.__sessionEnding > 0 && [window.__sessionEnding, window.__sessionEndingPayload]"),
        { what: "the session-ending event" },
      );
      assert.deepEqual(told, [1, null]);
      // The shell is waiting for the page (briefly: it gives up after a few
      // seconds, so the saves are let go at once).
      assert.equal(await instanceRunning(), true);
      await session.execute("window.__releaseSaves(); return true;");

      assert.equal(await exitCode(session), 0);
      await waitFor(async () => !(await instanceRunning()), { what: "the program to end" });
      // The page's save went through while the shell was waiting for it, and
      // the window size was saved on the way out.
      const config = readConfig();
      assert.equal(config.sidebarWidth, width);
      assert.deepEqual(config.window, NEW_SIZE);
      assert.ok(!log().includes(TIMEOUT_LINE), log());
    }));

  test("a page that never reports is waited for only so long; the saves still run and the exit code is 0", () =>
    withApp(async (session) => {
      assert.deepEqual(await invoke(session, "set_close_guard", { active: true }), { ok: true, value: null });
      assert.equal(
        await session.execute(
          `window.__sessionEnding = 0;
           return window.__velloxBridge.listen("vellox://session-ending", () => { window.__sessionEnding += 1; })
             .then(() => true);`,
        ),
        true,
      );

      const log = logFrom();
      process.kill(await instancePid(), "SIGTERM");
      await waitFor(() => session.execute("return window.__sessionEnding > 0"), { what: "the session-ending event" });
      assert.equal(await exitCode(session), 0);
      assert.deepEqual(readConfig().window, NEW_SIZE);
      await waitFor(() => log().includes(TIMEOUT_LINE), { what: "the line about the wait's end in the log" });
    }));

  test("with the editor clean, SIGTERM saves the window size and ends the program with exit code 0", () =>
    withApp(async (session) => {
      const log = logFrom();
      process.kill(await instancePid(), "SIGTERM");
      assert.equal(await exitCode(session), 0);
      assert.deepEqual(readConfig().window, NEW_SIZE);
      assert.ok(!log().includes(TIMEOUT_LINE), log());
    }));
});
