// Another program changes the open memo while the app runs: an edit the
// editor follows, an edit that meets unsaved text (the conflict choice keeps
// both texts), a rename and a deletion.
import assert from "node:assert/strict";
import { existsSync, readdirSync, readFileSync, renameSync, rmSync, writeFileSync } from "node:fs";
import { describe, test } from "node:test";

import {
  KEY,
  assertNoOverflow,
  bothSizes,
  chord,
  clickText,
  dialogText,
  editorLines,
  openMemoRow,
  rowSelector,
  statusText,
  typeAtEnd,
  waitForDialog,
  waitForSelector,
} from "../lib/page.mjs";
import { appOnStorage } from "../lib/suite.mjs";
import { waitFor } from "../lib/webdriver.mjs";

const STORAGE = `${process.env.XDG_DOCUMENTS_DIR}/바깥 저장소`;
const MEMO = `${STORAGE}/메모.md`;
const text = (lines) => lines.map((l) => `${l}\r\n`).join("");
// A change within a second of the app's own write to the same path (or of a
// write to the whole storage, as opening one does) counts as the app's own
// and is not reported; a person's edit comes later than that.
const pastOwnWrites = () => new Promise((resolve) => setTimeout(resolve, 1500));
const linesOnDisk = (file) => readFileSync(file, "utf8").split(/\r?\n/).filter((l) => l !== "" && !l.startsWith("<!--"));

describe("changes that another program makes", () => {
  const app = appOnStorage(STORAGE, { "메모.md": ["메모", "첫 줄"] }, {
    started: async () => {
      await openMemoRow(app.session, "메모");
      await waitFor(async () => (await editorLines(app.session)).join("\n") === "메모\n첫 줄", { what: "the memo" });
    },
  });

  test("an edit with nothing unsaved shows in the editor", async () => {
    await pastOwnWrites();
    writeFileSync(MEMO, text(["메모", "밖에서 바꾼 줄"]));
    await waitFor(async () => (await editorLines(app.session)).join("\n") === "메모\n밖에서 바꾼 줄", { what: "the new text" });
  });

  test("an edit that meets unsaved text asks, and both texts survive", async () => {
    // (The reload above asked the back end to follow the edit's title, which
    // counts as a write of the memo for a second.)
    await pastOwnWrites();
    const editor = await app.session.find(".ProseMirror");
    await app.session.sendKeys(editor, `${KEY.control}${KEY.end}${KEY.control}${KEY.enter}내가 쓴 줄`);
    writeFileSync(MEMO, text(["메모", "다른 프로그램의 줄"]));
    await waitForDialog(app.session, "다른 프로그램에서 이 메모가 바뀌었습니다");
    const [question] = await dialogText(app.session);
    assert.match(question, /고르지 않은 쪽은 '메모 \(충돌 사본\)\.md'로 남습니다\./);
    await bothSizes(app.session, "dialog-conflict");
    await assertNoOverflow(app.session);
    // Escape does not dismiss it, and nothing is written meanwhile.
    await app.session.keys([KEY.escape]);
    assert.equal((await dialogText(app.session)).length, 1);
    assert.deepEqual(linesOnDisk(MEMO), ["메모", "다른 프로그램의 줄"]);
    await clickText(app.session, '[role="dialog"] button', "내 내용 유지");
    const copy = `${STORAGE}/메모 (충돌 사본).md`;
    await waitFor(() => existsSync(copy), { what: "the conflict copy" });
    assert.ok(linesOnDisk(copy).includes("다른 프로그램의 줄"));
    await waitFor(() => linesOnDisk(MEMO).includes("내가 쓴 줄"), { what: "the user's text in the memo" });
  });

  test("a save made before the news of an edit arrives asks too, once, and both texts survive", async () => {
    await waitFor(async () => !(await statusText(app.session)).includes("저장 중"), { what: "the save" });
    await pastOwnWrites();
    await typeAtEnd(app.session, `${KEY.enter}먼저 저장할 줄`);
    writeFileSync(MEMO, text(["메모", "먼저 쓴 바깥 줄"]));
    // Ctrl+S writes at once, before the watcher has even gathered the edit.
    await chord(app.session, KEY.control, "s");
    await waitForDialog(app.session, "다른 프로그램에서 이 메모가 바뀌었습니다");
    assert.deepEqual(linesOnDisk(MEMO), ["메모", "먼저 쓴 바깥 줄"]);
    await clickText(app.session, '[role="dialog"] button', "바뀐 내용 불러오기");
    await waitFor(async () => (await editorLines(app.session)).join("\n") === "메모\n먼저 쓴 바깥 줄", { what: "their text" });
    // The news of the edit comes after the choice and asks nothing more.
    await pastOwnWrites();
    assert.equal((await dialogText(app.session)).length, 0);
    const copies = readdirSync(STORAGE).filter((name) => name.includes("(충돌 사본"));
    assert.ok(
      copies.some((name) => linesOnDisk(`${STORAGE}/${name}`).includes("먼저 저장할 줄")),
      `the typed line in a conflict copy: ${copies.join(", ")}`,
    );
    assert.deepEqual(linesOnDisk(MEMO), ["메모", "먼저 쓴 바깥 줄"]);
  });

  test("a rename keeps the memo open under its new name", async () => {
    await waitFor(async () => !(await statusText(app.session)).includes("저장 중"), { what: "the save" });
    await pastOwnWrites();
    renameSync(MEMO, `${STORAGE}/새 이름.md`);
    await waitForSelector(app.session, rowSelector("새 이름"), "the renamed memo in the tree");
    await waitFor(async () => (await editorLines(app.session))[0] === "새 이름", { what: "the first line after the new name" });
    assert.equal(linesOnDisk(`${STORAGE}/새 이름.md`)[0], "새 이름");
  });

  test("a deletion closes the memo", async () => {
    await pastOwnWrites();
    rmSync(`${STORAGE}/새 이름.md`);
    await waitFor(async () => (await statusText(app.session)).includes("다른 프로그램에서 삭제된 메모를 닫았습니다"), {
      what: "the closing notice",
    });
    assert.equal(await app.session.execute(`return document.querySelector(".ProseMirror") === null`), true);
  });
});
