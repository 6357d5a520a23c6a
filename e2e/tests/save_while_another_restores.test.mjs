// Another copy of the program restores the storage from a backup and is
// held in the middle of it (the test build's fault plan, "hold:"), holding
// the storage's write gate closed all that time. What the user types
// meanwhile is refused by the gate: the status line says that another
// program works on the storage and that the text is kept, and once the other
// copy has ended the page saves the text by itself.
import assert from "node:assert/strict";
import { existsSync, mkdirSync, readFileSync, readdirSync, rmSync, writeFileSync } from "node:fs";
import { describe, test } from "node:test";

import { invoke, outPath, runInvoke } from "../lib/app.mjs";
import { KEY, assertNoOverflow, bothSizes, memoText, openMemoRow, statusText, typeAtEnd } from "../lib/page.mjs";
import { appOnStorage } from "../lib/suite.mjs";
import { waitFor } from "../lib/webdriver.mjs";

const STORAGE = `${process.env.XDG_DOCUMENTS_DIR}/다른 프로그램이 복원하는 저장소`;
// This test's own backup folder: its one archive is the one restored.
const BACKUPS = `${process.env.HOME}/복원 중 저장 시험 백업`;
// The other copy's automatic backup waits for this file before it takes
// its name; "<file>.held" says that it waits.
const RELEASE = outPath("release-restoring-copy");
const WAITING = "다른 프로그램이 저장소에서 작업 중 · 글은 보관됨";

describe("a save while another copy restores the storage", () => {
  const app = appOnStorage(STORAGE, { "일기.md": ["일기", "맑음"] }, { alsoRemove: [BACKUPS, RELEASE, `${RELEASE}.held`], firstRow: "일기" });

  test("is kept, said in the status line, and written by itself once the other copy has ended", async () => {
    const { session } = app;
    mkdirSync(BACKUPS, { recursive: true });
    const located = await invoke(session, "set_backup_location", { path: BACKUPS });
    assert.equal(located.ok, true, JSON.stringify(located));
    // A backup of the storage as it is: the restore brings back the very
    // bytes it replaces, so that what the page typed meets no other text.
    const backedUp = await runInvoke(["backup_start"]).ended;
    assert.equal(backedUp.code, 0, backedUp.stdout + backedUp.stderr);
    const [archive] = readdirSync(BACKUPS, { recursive: true }).filter((name) => name.endsWith(".zip"));
    assert.ok(archive, "an archive in the backup folder");
    await openMemoRow(session, "일기");

    const other = runInvoke(["backup_restore", JSON.stringify({ path: `${BACKUPS}/${archive}` })], {
      VELLOX_FAULT: `hold:move_no_replace:${RELEASE}`,
    });
    try {
      await waitFor(() => existsSync(`${RELEASE}.held`), { what: "the other copy to hold the storage" });
      await typeAtEnd(session, `${KEY.enter}비 옴`);
      await waitFor(async () => (await statusText(session)).includes(WAITING), { what: "the status line to say why" });
      await bothSizes(session, "status-save-waiting");
      await assertNoOverflow(session);
      assert.ok((await statusText(session)).includes(WAITING), await statusText(session));
      assert.equal(readFileSync(`${STORAGE}/일기.md`, "utf8"), memoText(["일기", "맑음"]));
      assert.equal(other.child.exitCode, null, "the other copy had already ended");
    } finally {
      writeFileSync(RELEASE, "");
    }
    const restored = await other.ended;
    assert.equal(restored.code, 0, restored.stdout + restored.stderr);

    // The page tries again by itself: no click, no further typing.
    await waitFor(() => readFileSync(`${STORAGE}/일기.md`, "utf8").includes("비 옴"), {
      timeout: 40_000,
      what: "the typed text on disk",
    });
    await waitFor(async () => (await statusText(session)).includes("자동 저장됨"), { what: "the saved state" });
    assert.ok(!(await statusText(session)).includes(WAITING), await statusText(session));
  });
});
