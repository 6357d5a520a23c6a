// What the app asks and tells at start, start after start: a storage that
// lost its marker and whose memo links an image that is gone gets the
// marker's notice once and, once it is read, the missing images' question
// once, every time, also when that memo is the one the start opens again.
import assert from "node:assert/strict";
import { rmSync } from "node:fs";
import { after, before, describe, test } from "node:test";

import { startApp, stopApp } from "../lib/app.mjs";
import { keepConfig } from "../lib/config.mjs";
import { clickDialogButton, editorLines, openMemoRow, storageAtStart, waitForDialog } from "../lib/page.mjs";
import { waitFor } from "../lib/webdriver.mjs";

const NOTICE = "저장소 정보 파일을 다시 만들었습니다";
const MISSING = "이미지를 찾을 수 없습니다";
const STARTS = 5;

describe("the questions at start", () => {
  const storage = `${process.env.HOME}/e2e-startup`;
  let restoreConfig;
  let session;

  before(() => {
    restoreConfig = keepConfig();
    rmSync(storage, { recursive: true, force: true });
  });

  after(async () => {
    await stopApp(session);
    restoreConfig();
    rmSync(storage, { recursive: true, force: true });
  });

  // Every dialog of the page, the ones covered by a later one too.
  const titles = () =>
    session.execute(`return [...document.querySelectorAll('[role="dialog"] .dialog-title')].map((t) => t.textContent)`);

  // The memo that links the missing image closed at the end of each start,
  // or left open, so that every later start opens it again at once.
  for (const [what, memoOpen] of [
    ["the memo closed", false],
    ["the memo with the image left open", true],
  ]) {
    test(`a lost marker and a missing image, ${what}: the notice and the question once each, ${STARTS} starts in a row`, async () => {
      rmSync(storage, { recursive: true, force: true });
      storageAtStart(storage, { "사진 메모.md": ["사진 메모", "![](.assets/gone.png)"] });
      for (let start = 1; start <= STARTS; start++) {
        // The marker the last start wrote is lost again; the settings still
        // remember the storage from the starts before.
        rmSync(`${storage}/.vellox-storage`, { force: true });
        session = await startApp();
        await waitForDialog(session, NOTICE);
        // The question, looked for meanwhile, waits until the notice is read:
        // come up over it, it took the click meant for the notice. A second
        // notice, had the storage been connected twice, comes before the
        // start has run to its end: every chain it began, its day jobs too.
        await waitFor(() => session.execute("return window.__velloxClient.storageChainsSettled()"), {
          what: "the start to run to its end",
        });
        assert.deepEqual(await titles(), [NOTICE], `start ${start}`);

        await clickDialogButton(session, "확인");
        await waitForDialog(session, MISSING);
        assert.deepEqual(await titles(), [MISSING], `start ${start}`);
        await clickDialogButton(session, "닫기");
        await waitFor(async () => (await titles()).length === 0, { what: "the question to close" });
        if (memoOpen && start === 1) await openMemoRow(session, "사진 메모");
        if (memoOpen && start > 1) assert.equal((await editorLines(session))[0], "사진 메모", `start ${start}`);

        await stopApp(session);
        session = undefined;
      }
    });
  }
});
