// The image button as a person uses it: a PNG chosen in the file chooser
// shows in the open memo, is stored in the storage's image folder, and the
// memo's file on disk links it.
import assert from "node:assert/strict";
import { existsSync, mkdirSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { after, before, describe, test } from "node:test";

import { answerNextPicker, stopApp } from "../lib/app.mjs";
import { keepConfig } from "../lib/config.mjs";
import { png } from "../lib/png.mjs";
import { openMemoRow, screenshot, startOnStorage, storageAtStart, typeAtEnd } from "../lib/page.mjs";
import { waitFor } from "../lib/webdriver.mjs";

describe("the image button", () => {
  const storage = `${process.env.HOME}/e2e-image-button`;
  const pictures = `${process.env.HOME}/e2e-pictures`;
  const memo = `${storage}/그림 메모.md`;
  let session;
  let restoreConfig;

  before(async () => {
    restoreConfig = keepConfig();
    rmSync(storage, { recursive: true, force: true });
    rmSync(pictures, { recursive: true, force: true });
    mkdirSync(pictures, { recursive: true });
    writeFileSync(`${pictures}/노을 사진.png`, png(240, 120));
    storageAtStart(storage, { "그림 메모.md": ["그림 메모", "오늘 찍은 사진"] });
    session = await startOnStorage(storage);
  });

  after(async () => {
    await stopApp(session);
    restoreConfig();
    rmSync(storage, { recursive: true, force: true });
    rmSync(pictures, { recursive: true, force: true });
  });

  test("a PNG picked through the button shows in the memo and its link is in the file", async () => {
    await openMemoRow(session, "그림 메모");
    await typeAtEnd(session, "");
    await answerNextPicker(`${pictures}/노을 사진.png`);
    await session.click(await session.find('.editor-image-button:not([disabled])'));

    const shown = await waitFor(
      () =>
        session.execute(
          `const img = document.querySelector(".ProseMirror img");
           return img && img.complete && img.naturalWidth > 0 ? [img.naturalWidth, img.naturalHeight] : null;`,
        ),
      { what: "the picked image in the memo" },
    );
    assert.deepEqual(shown, [240, 120]);
    await screenshot(session, "image-button-picked.png");

    // Saved on its own, as every change is.
    const link = await waitFor(() => /!\[\]\((\.assets\/[0-9a-f]{16}\.png)\)/.exec(readFileSync(memo, "utf8"))?.[1], {
      what: "the image's link in the memo file",
    });
    assert.ok(existsSync(`${storage}/${link}`), link);
    assert.deepEqual(readFileSync(`${storage}/${link}`), png(240, 120));
    const text = readFileSync(memo, "utf8");
    assert.ok(text.startsWith("그림 메모\r\n오늘 찍은 사진\r\n"), JSON.stringify(text));
    // The chosen file is read, never moved.
    assert.ok(existsSync(`${pictures}/노을 사진.png`));
  });
});
