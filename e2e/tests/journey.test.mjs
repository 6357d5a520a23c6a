// A person's first day with the app: no storage yet, the default one made
// from the start card, a memo written in Korean (also through an input
// method), renamed through its title, filed into a new folder by dragging,
// the folder renamed and deleted, and everything as left after a restart.
import assert from "node:assert/strict";
import { existsSync, readFileSync, readdirSync, rmSync } from "node:fs";
import { after, before, describe, test } from "node:test";

import { inputMethod, startApp, stopApp } from "../lib/app.mjs";
import { configPath, keepConfig } from "../lib/config.mjs";
import { KEY, clickText, editorLines, rowSelector, screenshot, statusText, waitForSelector } from "../lib/page.mjs";
import { waitFor } from "../lib/webdriver.mjs";

const STORAGE = `${process.env.XDG_DOCUMENTS_DIR}/Vellox`;
const STAMP = /^<!-- vellox created: \d{4}-\d\d-\d\d \d\d:\d\d -->\r\n$/;

function memoBytes(path) {
  return existsSync(path) ? readFileSync(path, "utf8") : null;
}

/** The memo's text as the file holds it: its lines with CR LF, then the created stamp. */
function assertMemoFile(path, lines) {
  const text = memoBytes(path);
  assert.ok(text !== null, `${path} exists`);
  const body = lines.map((l) => `${l}\r\n`).join("");
  assert.ok(text.startsWith(body), JSON.stringify(text));
  assert.match(text.slice(body.length), STAMP);
}

async function waitForFile(path, lines, what) {
  const body = lines.map((l) => `${l}\r\n`).join("");
  await waitFor(() => (memoBytes(path) ?? "").startsWith(body) && STAMP.test(memoBytes(path).slice(body.length)), {
    what,
  });
}

describe("a first day with the app", () => {
  let session;
  let restoreConfig;

  before(async () => {
    restoreConfig = keepConfig();
    rmSync(configPath(), { force: true });
    rmSync(STORAGE, { recursive: true, force: true });
    session = await startApp();
    await session.setWindowRect({ width: 1200, height: 780 });
  });

  after(async () => {
    await stopApp(session);
    rmSync(STORAGE, { recursive: true, force: true });
    restoreConfig();
  });

  test("without a storage the start card offers to create the default one", async () => {
    await waitForSelector(session, ".start-card");
    const card = await session.execute(`return document.querySelector(".start-card").innerText`);
    assert.match(card, /Vellox 시작하기/);
    assert.match(card, /기본 위치/);
    assert.ok(card.includes(STORAGE), card);
    await screenshot(session, "start-card.png");
    await session.setWindowRect({ width: 800, height: 600 });
    await screenshot(session, "start-card-800x600.png");
    await session.setWindowRect({ width: 1200, height: 780 });
    await clickText(session, ".start-card button", "새 저장소 만들기");
    await waitForSelector(session, ".layout", "the main layout");
    assert.ok(existsSync(`${STORAGE}/.vellox-storage`));
    await waitFor(async () => (await session.execute(`return document.querySelector(".storage-name")?.textContent.trim()`)) === "Vellox", {
      what: "the storage name in the sidebar",
    });
    await screenshot(session, "main-empty.png");
  });

  test("a new memo typed in Korean is saved a moment later with exactly its text", async () => {
    await clickText(session, ".sidebar-header button", "메모");
    await waitFor(async () => (await statusText(session)).includes("입력을 시작하면 저장됩니다"), { what: "the new memo state" });
    await waitForSelector(session, `${rowSelector("새 메모")}`, "the draft row");
    const editor = await session.find(".ProseMirror");
    await session.sendKeys(editor, "장보기");
    await waitForFile(`${STORAGE}/장보기.md`, ["장보기"], "the new memo on disk");
    await session.sendKeys(editor, `${KEY.enter}두부와 김치`);
    await waitForFile(`${STORAGE}/장보기.md`, ["장보기", "두부와 김치"], "the second line on disk");
    assertMemoFile(`${STORAGE}/장보기.md`, ["장보기", "두부와 김치"]);
    await waitFor(async () => /자동 저장됨 · \d\d:\d\d/.test(await statusText(session)), { what: "the saved state" });
    await waitForSelector(session, `${rowSelector("장보기")}.is-selected`, "the memo selected in the tree");
  });

  test("text composed with an input method is saved only once the composition ends", async () => {
    const editor = await session.find(".ProseMirror");
    await session.sendKeys(editor, KEY.enter);
    await inputMethod("preedit", "ㄷ");
    await inputMethod("preedit", "달");
    await inputMethod("preedit", "달ㄱ");
    await waitFor(() => session.execute(`return document.querySelector(".ProseMirror").innerText.includes("달ㄱ")`), {
      what: "the preedit in the editor",
    });
    // Well past the one-second pause: nothing is written while composing.
    await new Promise((r) => setTimeout(r, 1800));
    assert.ok(!memoBytes(`${STORAGE}/장보기.md`).includes("달"), "nothing written mid-composition");
    await inputMethod("commit", "달걀");
    await waitForFile(`${STORAGE}/장보기.md`, ["장보기", "두부와 김치", "달걀"], "the composed word on disk");
    await screenshot(session, "main-memo.png");
  });

  test("changing the title renames the file", async () => {
    const editor = await session.find(".ProseMirror");
    await session.execute(`
      const first = document.querySelector(".ProseMirror > p");
      const range = document.createRange();
      range.selectNodeContents(first);
      range.collapse(false);
      const sel = getSelection();
      sel.removeAllRanges();
      sel.addRange(range);
      return true;`);
    await session.sendKeys(editor, " 목록");
    await waitForFile(`${STORAGE}/장보기 목록.md`, ["장보기 목록", "두부와 김치", "달걀"], "the renamed memo");
    assert.ok(!existsSync(`${STORAGE}/장보기.md`));
    await waitForSelector(session, `${rowSelector("장보기 목록")}.is-selected`, "the renamed row");
  });

  test("a new folder, and the memo dragged into it", async () => {
    await clickText(session, ".sidebar-header button", "폴더");
    const field = await session.find('input[aria-label="새 폴더 이름"]');
    assert.equal(await session.execute(`return document.querySelector('input[aria-label="새 폴더 이름"]').value`), "새 폴더");
    await screenshot(session, "tree-new-folder.png");
    await session.execute(`document.querySelector('input[aria-label="새 폴더 이름"]').select(); return true;`);
    await session.sendKeys(field, `식단${KEY.enter}`);
    await waitFor(() => existsSync(`${STORAGE}/식단`), { what: "the folder on disk" });
    await waitForSelector(session, rowSelector("식단"), "the folder row");
    // A drag from the memo's row to the folder's row, as the view sees it.
    await session.execute(`
      const from = document.querySelector(arguments[0]);
      const to = document.querySelector(arguments[1]);
      const data = new DataTransfer();
      const fire = (el, type) => el.dispatchEvent(new DragEvent(type, { bubbles: true, cancelable: true, dataTransfer: data }));
      fire(from, "dragstart");
      fire(to, "dragenter");
      fire(to, "dragover");
      fire(to, "drop");
      fire(from, "dragend");
      return true;`, [rowSelector("장보기 목록"), rowSelector("식단")]);
    await waitForFile(`${STORAGE}/식단/장보기 목록.md`, ["장보기 목록", "두부와 김치", "달걀"], "the moved memo");
    assert.ok(!existsSync(`${STORAGE}/장보기 목록.md`));
    await waitForSelector(session, `${rowSelector("장보기 목록")}.is-selected`, "the moved memo selected");
    // The editor followed the memo: typing goes to the new place.
    const editor = await session.find(".ProseMirror");
    await session.sendKeys(editor, `${KEY.control}${KEY.end}${KEY.control}${KEY.enter}우유`);
    await waitForFile(`${STORAGE}/식단/장보기 목록.md`, ["장보기 목록", "두부와 김치", "달걀", "우유"], "typing after the move");
    assert.deepEqual(await editorLines(session), ["장보기 목록", "두부와 김치", "달걀", "우유"]);
  });

  test("the folder renamed from its menu", async () => {
    await session.execute(`document.querySelector(arguments[0] + " .tree-more").click(); return true;`, [rowSelector("식단")]);
    await waitForSelector(session, '[role="menu"]', "the folder menu");
    await screenshot(session, "menu-folder.png");
    await clickText(session, '[role="menuitem"] .menu-label', "이름 변경");
    const field = await session.find('input[aria-label="폴더 이름"]');
    await session.execute(`document.querySelector('input[aria-label="폴더 이름"]').select(); return true;`);
    await session.sendKeys(field, `이번 주 식단${KEY.enter}`);
    await waitFor(() => existsSync(`${STORAGE}/이번 주 식단/장보기 목록.md`), { what: "the renamed folder" });
    const editor = await session.find(".ProseMirror");
    await session.sendKeys(editor, `${KEY.control}${KEY.end}${KEY.control}와 빵`);
    await waitForFile(
      `${STORAGE}/이번 주 식단/장보기 목록.md`,
      ["장보기 목록", "두부와 김치", "달걀", "우유와 빵"],
      "typing after the folder rename",
    );
    assert.ok(!existsSync(`${STORAGE}/식단`));
  });

  test("the move dialog", async () => {
    await session.execute(`document.querySelector(arguments[0] + " .tree-more").click(); return true;`, [rowSelector("장보기 목록")]);
    await clickText(session, '[role="menuitem"] .menu-label', "이동…");
    await waitForSelector(session, '[role="dialog"]', "the move dialog");
    const dialog = await session.execute(`return document.querySelector('[role="dialog"]').innerText`);
    assert.match(dialog, /'장보기 목록' 옮기기/);
    assert.match(dialog, /최상위 \(Vellox\)/);
    assert.match(dialog, /현재 위치/);
    await screenshot(session, "dialog-move.png");
    await session.keys([KEY.escape]);
    await waitFor(async () => !(await session.execute(`return document.querySelector('[role="dialog"]') !== null`)), {
      what: "the dialog to close",
    });
  });

  test("after a restart the last memo is open and the folders are as they were left", async () => {
    await stopApp(session);
    session = await startApp();
    await waitForSelector(session, ".layout", "the main layout");
    await waitFor(async () => (await editorLines(session)).join("\n") === "장보기 목록\n두부와 김치\n달걀\n우유와 빵", {
      what: "the last memo in the editor",
    });
    await waitForSelector(session, `${rowSelector("이번 주 식단")}[aria-expanded="true"]`, "the open folder");
    await waitForSelector(session, `${rowSelector("장보기 목록")}.is-selected`, "the selected memo");
    const names = readdirSync(STORAGE).filter((n) => !n.startsWith("."));
    assert.deepEqual(names, ["이번 주 식단"]);
  });

  test("the folder deleted from its menu goes to the trash whole, after asking", async () => {
    await session.execute(`document.querySelector(arguments[0] + " .tree-more").click(); return true;`, [rowSelector("이번 주 식단")]);
    await clickText(session, '[role="menuitem"] .menu-label', "삭제");
    await waitForSelector(session, '[role="dialog"]', "the delete question");
    const dialog = await session.execute(`return document.querySelector('[role="dialog"]').innerText`);
    assert.match(dialog, /'이번 주 식단' 폴더를 삭제할까요\?/);
    assert.match(dialog, /하위 폴더 0개, 메모 1개가 함께 휴지통으로 이동합니다\./);
    // Nothing moves before the answer.
    assert.ok(existsSync(`${STORAGE}/이번 주 식단/장보기 목록.md`));
    await clickText(session, '[role="dialog"] button', "삭제");
    await waitFor(() => !existsSync(`${STORAGE}/이번 주 식단`), { what: "the folder gone from the storage" });
    const trashed = readdirSync(`${STORAGE}/.trash`, { recursive: true }).filter((p) => p.endsWith("장보기 목록.md"));
    assert.equal(trashed.length, 1, "the memo in the trash");
    assertMemoFile(`${STORAGE}/.trash/${trashed[0]}`, ["장보기 목록", "두부와 김치", "달걀", "우유와 빵"]);
    await waitFor(async () => (await session.execute(`return document.querySelectorAll('[role="treeitem"]').length`)) === 0, {
      what: "an empty tree",
    });
    await waitForSelector(session, ".editor-empty", "the editor closed");
  });
});
