// Another copy of the program empties the same storage's trash and is held
// in the middle of it (the test build's fault plan, "hold:"), holding the
// storage's long work all that time. The program starts, its start's jobs
// run to their end (the expired emptying and the image clean-up answer
// their refusal within a short wait), the user's emptying from the trash
// view shows its clear error, a restore from a backup is refused and leaves
// the storage as it was, saves go on, and the program ends on SIGTERM, all
// while the other copy still holds the storage.
import assert from "node:assert/strict";
import { existsSync, mkdirSync, readdirSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { after, before, describe, test } from "node:test";

import { answerNextPicker, exitCode, instancePid, invoke, outPath, runInvoke, startApp, stopApp } from "../lib/app.mjs";
import { configPath, keepConfig } from "../lib/config.mjs";
import {
  KEY,
  assertNoOverflow,
  bothSizes,
  clickDialogButton,
  clickText,
  dialogText,
  statusText,
  storageAtStart,
  waitForDialog,
  waitForSelector,
} from "../lib/page.mjs";
import { waitFor } from "../lib/webdriver.mjs";

const STORAGE = `${process.env.XDG_DOCUMENTS_DIR}/다른 프로그램이 쥔 저장소`;
// The other copy's first hand-off to the system trash waits for this file;
// "<file>.held" says that it waits.
const RELEASE = outPath("release-other-copy");
const BUSY = "다른 프로그램이 이 저장소의 휴지통에서 작업하고 있습니다";
const STORAGE_BUSY = "다른 프로그램이 이 저장소에서 작업하고 있습니다";
// This test's own backup folder: its one archive is the one restored.
const BACKUPS = `${process.env.HOME}/다른 프로그램 시험 백업`;

/** Every file under `folder` by its relative path, with its bytes. */
function filesUnder(folder, prefix = "") {
  const files = {};
  for (const entry of readdirSync(`${folder}/${prefix}`, { withFileTypes: true })) {
    const path = `${prefix}${entry.name}`;
    if (entry.isDirectory()) Object.assign(files, filesUnder(folder, `${path}/`));
    else files[path] = readFileSync(`${folder}/${path}`).toString("base64");
  }
  return files;
}

describe("the end while another copy holds the storage", () => {
  let restoreConfig;

  before(() => {
    restoreConfig = keepConfig();
  });

  after(() => {
    writeFileSync(RELEASE, "");
    rmSync(STORAGE, { recursive: true, force: true });
    rmSync(BACKUPS, { recursive: true, force: true });
    rmSync(RELEASE, { force: true });
    rmSync(`${RELEASE}.held`, { force: true });
    restoreConfig();
  });

  test("the start runs to its end, an emptying and a restore are refused and SIGTERM ends the program, the other copy still working", async () => {
    for (const path of [STORAGE, BACKUPS]) rmSync(path, { recursive: true, force: true });
    rmSync(RELEASE, { force: true });
    rmSync(`${RELEASE}.held`, { force: true });
    storageAtStart(STORAGE, { "남길 메모.md": ["남길 메모"], "오늘 지운 메모.md": ["오늘"], "오래전 지운 메모.md": ["오래전"] });
    mkdirSync(BACKUPS);
    writeFileSync(configPath(), JSON.stringify({ currentStorage: STORAGE, backup: { location: BACKUPS } }));
    assert.equal((await runInvoke(["open_storage", JSON.stringify({ path: STORAGE, createIfEmpty: false })]).ended).code, 0);
    // A backup of every memo still in its place: a restore that went
    // through would bring the deleted ones back.
    const backedUp = await runInvoke(["backup_start"]).ended;
    assert.equal(backedUp.code, 0, backedUp.stdout + backedUp.stderr);
    const [archive] = readdirSync(BACKUPS, { recursive: true }).filter((name) => name.endsWith(".zip"));
    assert.ok(archive, "an archive in the backup folder");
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
      await session.setWindowRect({ width: 1200, height: 780 });
      // The start's jobs run to their end: the expired emptying and the
      // image clean-up answer their refusal within a short wait. (Had they
      // waited for the other copy, the start would stop there for good.)
      const settled = await waitFor(() => session.execute("return window.__velloxClient.storageChainsSettled()"), {
        timeout: 40000,
        what: "the start's jobs to run to their end",
      }).catch(() => false);
      if (settled) {
        // The user's emptying from the trash view: the status line says why
        // it was refused, and the storage stays as it was.
        await clickText(session, ".footer-button", "휴지통");
        await waitForSelector(session, ".trash-entry", "an entry in the trash view");
        const beforeEmptying = filesUnder(STORAGE);
        await clickText(session, ".trash-empty-button", "휴지통 비우기");
        await waitForDialog(session, "휴지통을 비울까요?");
        await clickDialogButton(session, "비우기");
        await waitFor(async () => (await statusText(session)).includes(BUSY), { what: "the refusal in the status line" });
        await bothSizes(session, "status-trash-busy");
        await assertNoOverflow(session);
        assert.deepEqual(filesUnder(STORAGE), beforeEmptying);
        // The page's call answers the refusal's code as well.
        const emptied = await invoke(session, "empty_trash");
        assert.equal(emptied.ok, false, JSON.stringify(emptied));
        assert.equal(emptied.error.code, "FILE_IN_USE");
        assert.equal(emptied.error.message, BUSY);

        // A restore from the settings: refused before it changed anything,
        // and the page says so.
        await clickText(session, ".trash-back", "메모로");
        await clickText(session, ".sidebar-footer button", "설정");
        await waitForDialog(session, "설정");
        await answerNextPicker(`${BACKUPS}/${archive}`);
        await clickDialogButton(session, "백업에서 복원…");
        await waitForDialog(session, "백업에서 복원할까요?");
        const beforeRestore = filesUnder(STORAGE);
        await clickDialogButton(session, "복원");
        await waitForDialog(session, "복원하지 못했습니다");
        assert.equal(
          (await dialogText(session)).at(-1).split("\n").find((line) => line.startsWith("원인:")),
          `원인: ${STORAGE_BUSY}. 저장 폴더는 바뀌지 않았습니다.`,
        );
        assert.ok((await statusText(session)).includes(`복원 실패 · ${STORAGE_BUSY}`), await statusText(session));
        await bothSizes(session, "dialog-restore-busy");
        await assertNoOverflow(session);
        await clickDialogButton(session, "확인");
        await session.keys([KEY.escape]);
        await waitFor(async () => (await dialogText(session)).length === 0, { what: "the settings to close" });
        assert.deepEqual(filesUnder(STORAGE), beforeRestore);
        assert.ok(!existsSync(`${STORAGE}/오늘 지운 메모.md`), "the deleted memo stays deleted");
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
