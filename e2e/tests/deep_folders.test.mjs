// Folders nested deeper than three levels, made by another program: the
// page offers to move them up, and the move answers the page while the
// window stays usable; the folders land on the third level and the memo's
// image link follows.
import assert from "node:assert/strict";
import { existsSync, mkdirSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { after, before, describe, test } from "node:test";

import { startApp, stopApp } from "../lib/app.mjs";
import { keepConfig } from "../lib/config.mjs";
import {
  clickDialogButton,
  memoText,
  rowSelector,
  statusText,
  storageAtStart,
  waitForDialog,
  waitForSelector,
} from "../lib/page.mjs";
import { waitFor } from "../lib/webdriver.mjs";

const STORAGE = `${process.env.XDG_DOCUMENTS_DIR}/깊은 폴더 저장소`;
const DEEP = "일/회의/2024/가/나/다";

describe("flattening deep folders from the page", () => {
  let session;
  let restoreConfig;

  before(async () => {
    restoreConfig = keepConfig();
    rmSync(STORAGE, { recursive: true, force: true });
    storageAtStart(STORAGE, {
      [`${DEEP}/깊은 기록.md`]: ["깊은 기록", "![](../../../../../../.assets/x.png)"],
      "일/메모.md": ["메모"],
    });
    mkdirSync(`${STORAGE}/.assets`);
    writeFileSync(`${STORAGE}/.assets/x.png`, "\x89PNG\r\n\x1a\n");
    // A storage already: no notice about its marker comes first.
    writeFileSync(
      `${STORAGE}/.vellox-storage`,
      JSON.stringify({ storageId: "5e1f0a2b3c4d5e6f708192a3b4c5d6e7", formatVersion: 1 }, null, 2),
    );
    session = await startApp();
    await session.setWindowRect({ width: 1200, height: 780 });
  });

  after(async () => {
    await stopApp(session);
    rmSync(STORAGE, { recursive: true, force: true });
    restoreConfig();
  });

  test("the folders come up to the third level and the memo's link follows", async () => {
    await waitForDialog(session, "3단계보다 깊은 폴더가 있습니다");
    await clickDialogButton(session, "옮기기");
    await waitFor(async () => (await statusText(session)).includes("3단계보다 깊은 폴더 3개를 3단계 위치로 옮겼습니다"), {
      what: "the notice of the move",
    });
    for (const name of ["가", "나", "다"]) assert.ok(existsSync(`${STORAGE}/일/회의/${name}`), name);
    assert.ok(!existsSync(`${STORAGE}/일/회의/2024/가`));
    assert.equal(
      readFileSync(`${STORAGE}/일/회의/다/깊은 기록.md`, "utf8"),
      memoText(["깊은 기록", "![](../../../.assets/x.png)"]),
    );
    // The tree shows the new places.
    await waitForSelector(session, rowSelector("일"), "the folder row 일");
  });
});
