// What the page keeps over a long day: of the memos the user has left it
// keeps no text, version or earlier name (only those with unsaved text), and
// the web view's own undo steps of what is typed in the editor are dropped
// once the typing pauses, while the editor's own undo (Ctrl+Z) goes on working.
import assert from "node:assert/strict";
import { existsSync, readFileSync } from "node:fs";
import { describe, test } from "node:test";

import { chord, clickText, editorLines, KEY, openFolderRow, openMemoRow, rowSelector, screenshot, typeAtEnd } from "../lib/page.mjs";
import { appOnStorage } from "../lib/suite.mjs";
import { waitFor } from "../lib/webdriver.mjs";

const STORAGE = `${process.env.XDG_DOCUMENTS_DIR}/하루 저장소`;
const name = (i) => `메모 ${String(i).padStart(2, "0")}`;
const memos = {
  ...Object.fromEntries(Array.from({ length: 13 }, (_, i) => [`${name(i)}.md`, [name(i), "본문"]])),
  "보관함/안쪽/깊은 메모.md": ["깊은 메모"],
};
const linesOnDisk = (stem) => readFileSync(`${STORAGE}/${stem}.md`, "utf8").split("\r\n").slice(0, -2);

describe("the page over a long day", () => {
  const app = appOnStorage(STORAGE, memos, { firstRow: name(0) });
  const sessionMemos = () => app.session.execute("return window.__velloxClient.sessionMemos()");
  const webViewCanUndo = () => app.session.execute("return document.queryCommandEnabled('undo')");

  test("keeps nothing of the memos left after typing in them, only of the one open", async () => {
    const session = app.session;
    for (let i = 0; i < 12; i++) {
      await openMemoRow(session, name(i));
      await typeAtEnd(session, ` 덧붙임${i}`);
      await waitFor(() => linesOnDisk(name(i))[1] === `본문 덧붙임${i}`, { timeout: 30000, what: `${name(i)} saved` });
    }
    await openMemoRow(session, name(12));
    await waitFor(async () => (await sessionMemos()).versions.includes(`${name(12)}.md`), { what: "the open memo's version" });
    const held = await sessionMemos();
    assert.deepEqual(held, { texts: [], versions: [`${name(12)}.md`], names: [] });
  });

  test("keeps no name of the memos made and renamed after their titles once they are left", async () => {
    const session = app.session;
    await openMemoRow(session, name(1));
    await clickText(session, ".sidebar-header button", "메모");
    await waitFor(() => session.execute("return document.querySelector(arguments[0]) !== null", [rowSelector("새 메모")]), {
      what: "the new memo's row",
    });
    await session.sendKeys(await session.find(".ProseMirror"), "하루 새 메모");
    await waitFor(() => existsSync(`${STORAGE}/하루 새 메모.md`), { timeout: 30000, what: "the new memo written" });
    // Its title changed: the file follows it once the typing pauses.
    await typeAtEnd(session, " 고침");
    await waitFor(() => existsSync(`${STORAGE}/하루 새 메모 고침.md`) && !existsSync(`${STORAGE}/하루 새 메모.md`), {
      timeout: 30000,
      what: "the file renamed after its title",
    });
    await waitFor(async () => (await sessionMemos()).names.length > 0, { what: "the names followed while the memo is open" });
    await openMemoRow(session, name(2));
    await waitFor(async () => (await sessionMemos()).versions.includes(`${name(2)}.md`), { what: "the open memo's version" });
    assert.deepEqual(await sessionMemos(), { texts: [], versions: [`${name(2)}.md`], names: [] });
  });

  test("drops the web view's undo steps once typing pauses; the editor's Ctrl+Z still undoes", async () => {
    const session = app.session;
    await openMemoRow(session, name(0));
    // The web view's step is there right after the typing (so the check sees
    // a drop, not a view that never kept one); on a busy machine the pause
    // may already have passed before it is asked, and the typing is tried again.
    let typed = "";
    let kept = false;
    for (let attempt = 0; attempt < 5 && !kept; attempt++) {
      await typeAtEnd(session, " 하나");
      typed += " 하나";
      kept = await webViewCanUndo();
    }
    assert.equal(kept, true, "the web view kept an undo step of the typing");
    await waitFor(async () => !(await webViewCanUndo()), { timeout: 30000, what: "the web view's undo steps dropped" });
    await typeAtEnd(session, " 둘");
    await waitFor(async () => (await editorLines(session))[1] === `본문 덧붙임0${typed} 둘`, { what: "the typing shown" });
    // The editor's own history, not the web view's: the typing after the
    // pause is undone, then the typing before it. On a busy machine the keys
    // of " 둘" may come further apart than the editor groups them (half a
    // second) and take a Ctrl+Z each; none may reach into the typing before.
    const beforeLast = `본문 덧붙임0${typed}`;
    for (let i = 0; i < 3 && (await editorLines(session))[1] !== beforeLast; i++) {
      const before = (await editorLines(session))[1];
      await chord(session, KEY.control, "z");
      await waitFor(async () => (await editorLines(session))[1] !== before, { what: "Ctrl+Z undoing the last typing" });
    }
    assert.equal((await editorLines(session))[1], beforeLast, "Ctrl+Z undid the typing after the pause, and only it");
    // The typing before the pause may be more than one step of the editor's
    // (it groups what comes within half a second); its history began when
    // the memo was opened, so nothing older can be undone.
    for (let i = 0; i < 10 && (await editorLines(session))[1] !== "본문 덧붙임0"; i++) {
      const before = (await editorLines(session))[1];
      await chord(session, KEY.control, "z");
      await waitFor(async () => (await editorLines(session))[1] !== before, { what: "Ctrl+Z undoing the typing before the pause" });
    }
    assert.equal((await editorLines(session))[1], "본문 덧붙임0");
    await waitFor(() => linesOnDisk(name(0))[1] === "본문 덧붙임0", { timeout: 30000, what: "the undone text saved" });
  });

  test("indents the rows of folders inside folders as before: 16 pixels a level", async () => {
    const session = app.session;
    await openFolderRow(session, "보관함");
    await openFolderRow(session, "안쪽");
    await waitFor(() => session.execute("return document.querySelector(arguments[0]) !== null", [rowSelector("깊은 메모")]), {
      what: "the memo two folders down",
    });
    const padding = await session.execute(
      "return arguments[0].map((css) => getComputedStyle(document.querySelector(css)).paddingLeft)",
      [[rowSelector(name(0)), rowSelector("보관함"), rowSelector("안쪽"), rowSelector("깊은 메모")]],
    );
    assert.deepEqual(padding, ["0px", "0px", "16px", "32px"]);
    await screenshot(session, "tree-indent.png");
  });
});
