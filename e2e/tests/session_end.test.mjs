// The end of the session (SIGTERM): the page saves what is typed while the
// shell waits for it, and the program then saves the window size and ends
// with exit code 0; a page that does not answer is waited for only so long.
import assert from "node:assert/strict";
import { readFileSync, rmSync, statSync } from "node:fs";
import { after, before, describe, test } from "node:test";

import { exitCode, instancePid, instanceRunning, invoke, outPath, startApp, stopApp } from "../lib/app.mjs";
import { NEW_SIZE, keepConfig, readConfig, resizeToNewSize } from "../lib/config.mjs";
import { KEY, memoText, openMemoRow, startOnStorage, storageAtStart, typeAtEnd } from "../lib/page.mjs";
import { waitFor } from "../lib/webdriver.mjs";

const STORAGE = `${process.env.XDG_DOCUMENTS_DIR}/세션 저장소`;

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
    rmSync(STORAGE, { recursive: true, force: true });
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

  test("SIGTERM with text typed a moment ago saves it before the program ends", async () => {
    restoreConfig();
    rmSync(STORAGE, { recursive: true, force: true });
    storageAtStart(STORAGE, { "일기.md": ["일기", "맑음"] });
    const session = await startOnStorage(STORAGE);
    try {
      await openMemoRow(session, "일기");
      await resizeToNewSize(session);
      const log = logFrom();
      await typeAtEnd(session, `${KEY.enter}저녁에 비`);
      process.kill(await instancePid(), "SIGTERM");
      assert.equal(await exitCode(session), 0);
      assert.equal(readFileSync(`${STORAGE}/일기.md`, "utf8"), memoText(["일기", "맑음", "저녁에 비"]));
      assert.deepEqual(readConfig().window, NEW_SIZE);
      assert.ok(!log().includes(TIMEOUT_LINE), log());
    } finally {
      await stopApp(session);
    }
  });

  test("a page that does not answer is waited for only so long; the exit code is still 0", () =>
    withApp(async (session) => {
      assert.deepEqual(await invoke(session, "set_close_guard", { active: true }), { ok: true, value: null });
      // The page's script is busy well past the shell's wait.
      session.execute("const end = Date.now() + 8000; while (Date.now() < end) {} return true;").catch(() => undefined);
      await new Promise((r) => setTimeout(r, 300));
      const log = logFrom();
      process.kill(await instancePid(), "SIGTERM");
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
