// The image button as a person uses it: a PNG chosen in the file chooser
// shows in the open memo, is stored in the storage's image folder, and the
// memo's file on disk links it. A large one waits for the size question,
// and the memo may be read again from its file meanwhile: the picture still
// goes where it was asked for.
import assert from "node:assert/strict";
import { existsSync, mkdirSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { after, before, describe, test } from "node:test";

import { answerNextPicker, stopApp } from "../lib/app.mjs";
import { keepConfig } from "../lib/config.mjs";
import { png } from "../lib/png.mjs";
import {
  KEY,
  clickDialogButton,
  memoText,
  openMemoRow,
  screenshot,
  startOnStorage,
  storageAtStart,
  typeAtEnd,
  waitForDialog,
} from "../lib/page.mjs";
import { waitFor } from "../lib/webdriver.mjs";

describe("the image button", () => {
  const storage = `${process.env.HOME}/e2e-image-button`;
  const pictures = `${process.env.HOME}/e2e-pictures`;
  const memo = `${storage}/그림 메모.md`;
  const shopping = `${storage}/장보기.md`;
  const shoppingLines = ["장보기", "우유", "계란"];
  // Over the size that asks first: 22,000,000 bytes, a PNG with room after its end.
  const large = () => {
    const picture = png(320, 160);
    return Buffer.concat([picture, Buffer.alloc(22_000_000 - picture.length)]);
  };
  let session;
  let restoreConfig;

  before(async () => {
    restoreConfig = keepConfig();
    rmSync(storage, { recursive: true, force: true });
    rmSync(pictures, { recursive: true, force: true });
    mkdirSync(pictures, { recursive: true });
    writeFileSync(`${pictures}/노을 사진.png`, png(240, 120));
    writeFileSync(`${pictures}/큰 사진.png`, large());
    storageAtStart(storage, { "그림 메모.md": ["그림 메모", "오늘 찍은 사진"], "장보기.md": shoppingLines });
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

  test("a large image answered after the memo was read again from its file lands where it was asked for", async () => {
    await openMemoRow(session, "장보기");
    // The caret at the end of the line "우유".
    await session.click(await session.find(".ProseMirror > :nth-child(2)"));
    await session.keys([KEY.end]);
    await answerNextPicker(`${pictures}/큰 사진.png`);
    await session.click(await session.find(".editor-image-button:not([disabled])"));
    await waitForDialog(session, "큰 이미지입니다 (21MB)");

    // While the question is open, another program writes the memo's text
    // again (the app's own writes of the last second are not reported; this
    // one must come later), and the editor reads it again from the file.
    await session.execute(`document.querySelector(".ProseMirror").shownBeforeTheReload = true; return true;`);
    await new Promise((resolve) => setTimeout(resolve, 1500));
    writeFileSync(shopping, memoText(shoppingLines));
    await waitFor(
      () => session.execute(`const e = document.querySelector(".ProseMirror"); return e !== null && !e.shownBeforeTheReload;`),
      { what: "the memo read again" },
    );

    await clickDialogButton(session, "넣기");
    const blocks = () =>
      session.execute(
        `return [...document.querySelectorAll(".ProseMirror > *")].map((b) =>
           b.classList.contains("memo-image")
             ? (b.classList.contains("is-loading") || !(b.querySelector("img")?.naturalWidth > 0) ? "loading" : "image")
             : b.textContent);`,
      );
    await waitFor(async () => (await blocks()).includes("image"), { what: "the large image in the memo" });
    assert.deepEqual(await blocks(), ["장보기", "우유", "image", "계란"]);
    await screenshot(session, "image-button-large-after-reload.png");

    const saved = await waitFor(
      () => {
        const lines = readFileSync(shopping, "utf8").split("\r\n");
        return lines.some((l) => l.startsWith("![](")) ? lines : null;
      },
      { what: "the image's link in the memo file" },
    );
    assert.deepEqual(saved.slice(0, 4).map((l) => (l.startsWith("![](.assets/") ? "image" : l)), ["장보기", "우유", "image", "계란"]);
  });
});
