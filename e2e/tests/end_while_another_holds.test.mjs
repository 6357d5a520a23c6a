// Another copy of the program empties the same storage's trash and is held
// in the middle of it (the test build's fault plan, "hold:"), holding the
// storage's long work all that time. The program starts, its start's jobs
// run to their end (the expired emptying and the image clean-up answer
// their refusal within a short wait), the user's emptying answers its
// clear error, saves go on, and the program ends on SIGTERM, all while the
// other copy still holds the storage.
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import { existsSync, readdirSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { dirname } from "node:path";
import { after, before, describe, test } from "node:test";

import { BIN, exitCode, instancePid, invoke, outPath, startApp, stopApp } from "../lib/app.mjs";
import { keepConfig } from "../lib/config.mjs";
import { storageAtStart } from "../lib/page.mjs";
import { waitFor } from "../lib/webdriver.mjs";

const STORAGE = `${process.env.XDG_DOCUMENTS_DIR}/다른 프로그램이 쥔 저장소`;
const INVOKE = `${dirname(BIN)}/vellox-invoke`;
// The other copy's first hand-off to the system trash waits for this file;
// "<file>.held" says that it waits.
const RELEASE = outPath("release-other-copy");
const BUSY = "다른 프로그램이 이 저장소의 휴지통에서 작업하고 있습니다";

// vellox-invoke as another copy of the program, on the same user folders.
function runInvoke(args, env = {}) {
  const child = spawn(INVOKE, args, { env: { ...process.env, ...env }, stdio: ["ignore", "pipe", "pipe"] });
  let stdout = "";
  let stderr = "";
  child.stdout.on("data", (d) => (stdout += d));
  child.stderr.on("data", (d) => (stderr += d));
  const ended = new Promise((resolve, reject) => {
    child.on("error", reject);
    child.on("exit", (code) => resolve({ code, stdout, stderr }));
  });
  return { child, ended };
}

describe("the end while another copy holds the storage", () => {
  let restoreConfig;

  before(() => {
    restoreConfig = keepConfig();
  });

  after(() => {
    writeFileSync(RELEASE, "");
    rmSync(STORAGE, { recursive: true, force: true });
    rmSync(RELEASE, { force: true });
    rmSync(`${RELEASE}.held`, { force: true });
    restoreConfig();
  });

  test("the start runs to its end, an emptying is refused and SIGTERM ends the program, the other copy still working", async () => {
    rmSync(STORAGE, { recursive: true, force: true });
    rmSync(RELEASE, { force: true });
    rmSync(`${RELEASE}.held`, { force: true });
    storageAtStart(STORAGE, { "남길 메모.md": ["남길 메모"], "오늘 지운 메모.md": ["오늘"], "오래전 지운 메모.md": ["오래전"] });
    assert.equal((await runInvoke(["open_storage", JSON.stringify({ path: STORAGE, createIfEmpty: false })]).ended).code, 0);
    for (const path of ["오래전 지운 메모.md", "오늘 지운 메모.md"]) {
      const moved = await runInvoke(["move_to_trash", JSON.stringify({ path })]).ended;
      assert.equal(moved.code, 0, moved.stdout + moved.stderr);
    }
    // One bundle deleted long ago: the start's emptying has something to do.
    const old = readdirSync(`${STORAGE}/.trash`).find((name) => name.endsWith("_오래전 지운 메모"));
    const record = JSON.parse(readFileSync(`${STORAGE}/.trash/${old}/restore.json`, "utf8"));
    writeFileSync(`${STORAGE}/.trash/${old}/restore.json`, JSON.stringify({ ...record, deletedAt: "2020-01-01T10:00:00+09:00" }));

    const other = runInvoke(["empty_trash"], { VELLOX_FAULT: `hold:send_to_trash:${RELEASE}` });
    let session;
    try {
      await waitFor(() => existsSync(`${RELEASE}.held`), { what: "the other copy to hold the storage" });
      session = await startApp();
      // The start's jobs run to their end: the expired emptying and the
      // image clean-up answer their refusal within a short wait. (Had they
      // waited for the other copy, the start would stop there for good.)
      const settled = await waitFor(() => session.execute("return window.__velloxClient.storageChainsSettled()"), {
        timeout: 40000,
        what: "the start's jobs to run to their end",
      }).catch(() => false);
      if (settled) {
        const emptied = await invoke(session, "empty_trash");
        assert.equal(emptied.ok, false, JSON.stringify(emptied));
        assert.equal(emptied.error.code, "FILE_IN_USE");
        assert.equal(emptied.error.message, BUSY);
        const saved = await invoke(session, "save_memo_content", { path: "남길 메모.md", lines: ["남길 메모", "고쳐 씀"], version: null });
        assert.equal(saved.ok, true, `saves go on: ${JSON.stringify(saved)}`);
        // One more emptying, not waited for: it waits for the storage as
        // the end begins.
        await session.execute(`window.__velloxBridge.invoke("empty_trash").catch(() => undefined); return true;`);
      }

      // SIGTERM ends the program, the other copy still holding the storage.
      process.kill(await instancePid(), "SIGTERM");
      assert.equal(await exitCode(session, { timeout: 15000 }), 0);
      await session.end();
      session = undefined;
      assert.ok(settled, "the start's jobs did not run to their end");
      assert.equal(other.child.exitCode, null, "the other copy had already ended");
    } finally {
      writeFileSync(RELEASE, "");
      if (session) await stopApp(session);
    }
    const answer = await other.ended;
    assert.equal(answer.code, 0, answer.stdout + answer.stderr);
    assert.deepEqual(JSON.parse(answer.stdout), { emptied: 2, failed: [], cleanedImages: 0 });
    assert.deepEqual(
      readdirSync(`${process.env.XDG_DATA_HOME}/Trash/files`).filter((name) => name.includes("지운 메모")).length,
      2,
    );
  });
});
