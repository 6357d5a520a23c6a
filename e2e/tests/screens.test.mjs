// Every screen and dialog of the main page this far, photographed at the
// window's first size and at 800 x 600, in the states a person meets them:
// an interrupted save, folders nested too deep, a storage whose marker was
// lost, the depth limit, a folder deletion, the sort menu, the status line
// a storage folder that went missing, a reconnection that fails and a
// chosen folder that holds other files.
import assert from "node:assert/strict";
import { mkdirSync, renameSync, rmSync, utimesSync, writeFileSync } from "node:fs";
import { after, before, describe, test } from "node:test";

import { answerNextPicker, startApp, stopApp } from "../lib/app.mjs";
import { configPath, keepConfig } from "../lib/config.mjs";
import {
  KEY,
  assertNoOverflow,
  bothSizes,
  clickText,
  dialogText,
  resizeTo,
  rowSelector,
  screenshot,
  statusText,
  waitForDialog,
  waitForSelector,
} from "../lib/page.mjs";
import { waitFor } from "../lib/webdriver.mjs";

const STORAGE = `${process.env.XDG_DOCUMENTS_DIR}/화면 저장소`;
const CROWDED = `${process.env.XDG_DOCUMENTS_DIR}/여러 파일이 있는 폴더`;
const STAMP = "<!-- vellox created: 2024-03-02 10:00 -->\r\n";
const memo = (lines) => lines.map((l) => `${l}\r\n`).join("") + STAMP;

describe("the main page's screens", () => {
  let session;
  let restoreConfig;

  before(async () => {
    restoreConfig = keepConfig();
    rmSync(STORAGE, { recursive: true, force: true });
    mkdirSync(`${STORAGE}/일/회의/2024/너무 깊음`, { recursive: true });
    writeFileSync(`${STORAGE}/일/회의/2024/너무 깊음/기록.md`, memo(["기록"]));
    writeFileSync(`${STORAGE}/일/업무 목록.md`, memo(["업무 목록", "- 보고서 쓰기", "- **회의** 준비"]));
    writeFileSync(`${STORAGE}/회의록.md`, memo(["회의록", "지난 내용"]));
    writeFileSync(`${STORAGE}/회의록.md.tmp`, memo(["회의록", "지난 내용", "저장 중에 끊긴 줄"]));
    // The cut-off save is newer than the memo it was replacing.
    const hourAgo = new Date(Date.now() - 3_600_000);
    utimesSync(`${STORAGE}/회의록.md`, hourAgo, hourAgo);
    const longName = "아주 긴 이름의 메모 제목이 사이드바보다 길어도 말줄임표로 잘려야 합니다";
    writeFileSync(`${STORAGE}/${longName}.md`, memo([longName]));
    mkdirSync(`${process.env.XDG_CONFIG_HOME}/Vellox`, { recursive: true });
    writeFileSync(configPath(), JSON.stringify({ currentStorage: STORAGE }));
    session = await startApp();
    await session.setWindowRect({ width: 1200, height: 780 });
  });

  after(async () => {
    await stopApp(session);
    rmSync(STORAGE, { recursive: true, force: true });
    rmSync(CROWDED, { recursive: true, force: true });
    restoreConfig();
  });

  test("an interrupted save is asked about before the tree loads", async () => {
    await waitForDialog(session, "저장이 중단된 메모가 있습니다");
    const texts = await dialogText(session);
    assert.match(texts.at(-1), /'회의록' — 마지막으로 입력한 내용\(\d+\/\d+ \d\d:\d\d\)으로 복구할까요\?/);
    assert.equal(await session.execute(`return document.querySelectorAll('[role="treeitem"]').length`), 0);
    await bothSizes(session, "dialog-interrupted-save");
    await clickText(session, '[role="dialog"] button', "복구");
  });

  // The start's questions wait until it is read.
  test("the repaired marker is reported", async () => {
    await waitForDialog(session, "저장소 정보 파일을 다시 만들었습니다");
    await bothSizes(session, "dialog-startup-notice");
    await clickText(session, '[role="dialog"] button', "확인");
    const notice = (t) => t.startsWith("저장소 정보 파일을 다시 만들었습니다");
    await waitFor(async () => !(await dialogText(session)).some(notice), { what: "the notice to close" });
  });

  test("folders nested too deep are offered for flattening, and marked", async () => {
    await waitForDialog(session, "3단계보다 깊은 폴더가 있습니다");
    await bothSizes(session, "dialog-deep-folders");
    await clickText(session, '[role="dialog"] button', "나중에");
    await waitForSelector(session, `${rowSelector("일")} .deep-mark`, "the warning mark");
    await waitFor(async () => (await dialogText(session)).length === 0, { what: "no dialog" });
  });

  test("the main layout with a tree and an open memo", async () => {
    await session.execute(`document.querySelector(arguments[0]).click(); return true;`, [rowSelector("일")]);
    await session.execute(`document.querySelector(arguments[0]).click(); return true;`, [rowSelector("업무 목록")]);
    await waitFor(async () => (await session.execute(`return document.querySelector(".ProseMirror")?.innerText ?? ""`)).includes("보고서"), {
      what: "the memo",
    });
    await bothSizes(session, "main-layout");
    await assertNoOverflow(session);
    await resizeTo(session, 800, 600);
    await assertNoOverflow(session);
    await resizeTo(session, 1200, 780);
  });

  test("a folder three levels down takes no new folder", async () => {
    await session.execute(`document.querySelector(arguments[0]).click(); return true;`, [rowSelector("회의")]);
    await session.execute(`document.querySelector(arguments[0]).click(); return true;`, [rowSelector("2024")]);
    await session.execute(`
      document.querySelector(".tree").focus();
      window.dispatchEvent(new KeyboardEvent("keydown", { key: "N", code: "KeyN", ctrlKey: true, shiftKey: true, bubbles: true }));
      return true;`);
    await waitForDialog(session, "폴더는 3단계까지 만들 수 있습니다");
    await bothSizes(session, "dialog-depth-limit");
    await session.keys([KEY.escape]);
    await waitFor(async () => (await dialogText(session)).length === 0, { what: "no dialog" });
  });

  test("deleting a folder asks first, with what goes along", async () => {
    await session.execute(`document.querySelector(arguments[0] + " .tree-more").click(); return true;`, [rowSelector("일")]);
    await clickText(session, '[role="menuitem"] .menu-label', "삭제");
    await waitForDialog(session, "'일' 폴더를 삭제할까요?");
    assert.match((await dialogText(session))[0], /하위 폴더 3개, 메모 2개가 함께 휴지통으로 이동합니다\./);
    await bothSizes(session, "dialog-folder-delete");
    await clickText(session, '[role="dialog"] button', "취소");
  });

  test("the sort menu", async () => {
    // A resize closes a menu, so it is opened for each size.
    for (const [width, height, name] of [[800, 600, "menu-sort-800x600.png"], [1200, 780, "menu-sort.png"]]) {
      await resizeTo(session, width, height);
      await clickText(session, ".sidebar-footer button", "정렬");
      await waitForSelector(session, '[role="menu"][aria-label="메모 정렬"]');
      await screenshot(session, name);
      if (width === 800) {
        await session.keys([KEY.escape]);
        await waitFor(() => session.execute(`return document.querySelector('[role="menu"]') === null`), { what: "the menu to close" });
      }
    }
    await clickText(session, '[role="menuitemradio"] .menu-label', "제목순");
    await waitFor(
      async () =>
        (await session.execute(`return [...document.querySelectorAll('[role="treeitem"][aria-level="1"]')].map((r) => r.title)`)).join(
          "|",
        ) === "일|아주 긴 이름의 메모 제목이 사이드바보다 길어도 말줄임표로 잘려야 합니다|회의록",
      { what: "title order" },
    );
  });

  test("the status line: a new memo, saving done, a failure notice", async () => {
    await session.execute(`document.querySelector(arguments[0]).click(); return true;`, [rowSelector("회의록")]);
    await clickText(session, ".sidebar-header button", "메모");
    await waitFor(async () => (await statusText(session)).includes("입력을 시작하면 저장됩니다"), { what: "the new memo state" });
    await bothSizes(session, "status-new-memo");
    const editor = await session.find(".ProseMirror");
    await session.sendKeys(editor, "회의록");
    await waitFor(async () => /자동 저장됨 · \d\d:\d\d/.test(await statusText(session)), { what: "the saved state" });
    await bothSizes(session, "status-saved");
    // Moving a folder next to one of the same name: refused, and the status line says why.
    await session.execute(`document.querySelector(arguments[0]).click(); return true;`, [rowSelector("회의록")]);
    await clickText(session, ".sidebar-header button", "폴더");
    const field = await session.find('input[aria-label="새 폴더 이름"]');
    await session.execute(`document.querySelector('input[aria-label="새 폴더 이름"]').select(); return true;`);
    await session.sendKeys(field, `회의${KEY.enter}`);
    await waitFor(() => session.execute(`return document.querySelectorAll(arguments[0]).length === 2`, [rowSelector("회의")]), {
      what: "the second folder",
    });
    await session.execute(`document.querySelector(arguments[0] + " .tree-more").click(); return true;`, [rowSelector("회의")]);
    await clickText(session, '[role="menuitem"] .menu-label', "이동…");
    await clickText(session, ".move-name", "최상위 (화면 저장소)");
    await clickText(session, '[role="dialog"] button', "이동");
    await waitFor(() => session.execute(`return document.querySelector(".notice-danger")?.textContent`), { what: "a danger notice" });
    assert.equal(
      await session.execute(`return document.querySelector(".notice-danger").textContent`),
      "옮길 폴더에 같은 이름의 폴더가 있어 옮길 수 없습니다",
    );
    await bothSizes(session, "status-danger-notice");
  });

  test("a name that is taken is said under the name field", async () => {
    const topFolder = '[role="treeitem"][aria-level="1"][title="회의"]';
    await session.execute(`document.querySelector(arguments[0]).click(); return true;`, [topFolder]);
    await session.keys([KEY.f2]);
    const field = await session.find('input[aria-label="폴더 이름"]');
    await session.execute(`document.querySelector('input[aria-label="폴더 이름"]').select(); return true;`);
    await session.sendKeys(field, `일${KEY.enter}`);
    await waitForSelector(session, '.tree-name-error[role="alert"]', "the error under the field");
    await bothSizes(session, "tree-name-error");
    await session.keys([KEY.escape]);
  });

  test("a storage folder that went missing, and came back", async () => {
    await stopApp(session);
    renameSync(STORAGE, `${STORAGE} 옮김`);
    session = await startApp();
    await session.setWindowRect({ width: 1200, height: 780 });
    await waitForDialog(session, "저장 폴더를 찾을 수 없습니다");
    await clickText(session, '[role="dialog"] button', "다시 시도");
    await waitFor(async () => (await dialogText(session))[0].includes("아직 폴더를 찾을 수 없습니다."), { what: "the alert line" });
    await bothSizes(session, "dialog-storage-missing");
    renameSync(`${STORAGE} 옮김`, STORAGE);
    await clickText(session, '[role="dialog"] button', "다시 시도");
    await waitForSelector(session, ".layout", "the main layout");
  });

  test("a reconnection that fails, then a chosen folder that holds other files", async () => {
    // A folder inside a storage cannot be one: the reconnection is refused.
    await stopApp(session);
    writeFileSync(configPath(), JSON.stringify({ currentStorage: `${STORAGE}/일` }));
    session = await startApp();
    await session.setWindowRect({ width: 1200, height: 780 });
    await waitForDialog(session, "저장소를 열지 못했습니다");
    const [failure] = await dialogText(session);
    assert.ok(failure.includes(`원인: 다른 저장소(${STORAGE}) 안의 폴더입니다. 시작하기 화면에서`), failure);
    await bothSizes(session, "dialog-reconnect-failed");
    await assertNoOverflow(session);
    await clickText(session, '[role="dialog"] button', "확인");
    await waitForSelector(session, ".start-card .start-error", "the error line of the start card");

    mkdirSync(CROWDED, { recursive: true });
    writeFileSync(`${CROWDED}/다른 파일.txt`, "x");
    await answerNextPicker(CROWDED);
    await clickText(session, ".start-card button", "다른 폴더 선택…");
    await waitForDialog(session, "다른 파일이 있는 폴더입니다");
    assert.ok((await dialogText(session))[0].includes(`(${CROWDED}/Vellox)`));
    await bothSizes(session, "dialog-start-subfolder");
    await assertNoOverflow(session);
    await clickText(session, '[role="dialog"] button', "취소");
    await waitFor(async () => (await dialogText(session)).length === 0, { what: "no dialog" });
  });
});
