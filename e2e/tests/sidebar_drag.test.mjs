// Dragging the sidebar's divider: the new width is stored, no text of the
// sidebar is selected, and the settings changed afterwards are all in
// config.json after a restart.
import assert from "node:assert/strict";

import { describe, test } from "node:test";

import { startApp, stopApp } from "../lib/app.mjs";
import { readConfig } from "../lib/config.mjs";
import {
  checkedSetting,
  clickText,
  screenshot,
  settingChoice,
  statusText,
  waitForDialog,
  waitForSelector,
} from "../lib/page.mjs";
import { appOnStorage } from "../lib/suite.mjs";
import { waitFor } from "../lib/webdriver.mjs";

const STORAGE = `${process.env.XDG_DOCUMENTS_DIR}/끌기 저장소`;
const ELEMENT = "element-6066-11e4-a52e-4f735466cecf";

const sidebarWidth = (session) =>
  session.execute(`return Math.round(document.querySelector(".sidebar").getBoundingClientRect().width)`);

describe("the sidebar divider", () => {
  const app = appOnStorage(STORAGE, { "장보기.md": ["장보기", "두부"], "일/회의.md": ["회의", "안건"] });

  test("a drag widens the sidebar, stores the width and selects no text", async () => {
    const before = await sidebarWidth(app.session);
    const splitter = await app.session.find(".splitter");
    const step = { type: "pointerMove", origin: "pointer", x: 20, y: 0, duration: 20 };
    await app.session.actions([
      {
        type: "pointer",
        id: "mouse",
        parameters: { pointerType: "mouse" },
        actions: [
          { type: "pointerMove", origin: { [ELEMENT]: splitter }, x: 0, y: 0 },
          { type: "pointerDown", button: 0 },
          step,
          step,
          step,
          step,
          { type: "pointerUp", button: 0 },
        ],
      },
    ]);
    const after = await sidebarWidth(app.session);
    assert.equal(after, before + 80);
    await waitFor(() => readConfig().sidebarWidth === after, { what: "the width in config.json" });
    assert.equal(await app.session.execute("return window.getSelection().toString()"), "");
    await screenshot(app.session, "sidebar-after-drag.png");
  });

  test("the empty space below the last row is the tree's, so a drop there goes to the top folder", async () => {
    const below = await app.session.execute(`
      const rows = document.querySelectorAll('[role="treeitem"]');
      const last = rows[rows.length - 1].getBoundingClientRect();
      const area = document.querySelector(".tree").getBoundingClientRect();
      const y = Math.round((last.bottom + area.bottom) / 2);
      return [area.bottom - last.bottom > 100, document.elementFromPoint(last.left + 20, y)?.getAttribute("role")];`);
    assert.deepEqual(below, [true, "tree"]);
  });

  test("then three settings changed in the dialog are in config.json after a restart", async () => {
    const width = await sidebarWidth(app.session);
    await clickText(app.session, ".sidebar-footer button", "설정");
    await waitForDialog(app.session, "설정");
    await clickText(app.session, settingChoice("휴지통 자동 비우기"), "7일");
    await clickText(app.session, settingChoice("자동 백업 주기"), "90일");
    await clickText(app.session, settingChoice("닫기 버튼"), "완전 종료");
    await waitFor(
      () => {
        const c = readConfig();
        return c.trashAutoEmptyDays === 7 && c.backup.intervalDays === 90 && c.closeToTray === false;
      },
      { what: "the choices in config.json" },
    );
    assert.doesNotMatch(await statusText(app.session), /오류/);
    await screenshot(app.session, "dialog-settings-after-drag.png");

    await stopApp(app.session);
    app.session = await startApp();
    await waitForSelector(app.session, ".layout", "the main layout");
    const c = readConfig();
    assert.deepEqual(
      [c.trashAutoEmptyDays, c.backup.intervalDays, c.closeToTray, c.sidebarWidth],
      [7, 90, false, width],
    );
    assert.equal(await sidebarWidth(app.session), width);
    await clickText(app.session, ".sidebar-footer button", "설정");
    await waitForDialog(app.session, "설정");
    assert.equal(await checkedSetting(app.session, "휴지통 자동 비우기"), "7일");
    assert.equal(await checkedSetting(app.session, "자동 백업 주기"), "90일");
    assert.equal(await checkedSetting(app.session, "닫기 버튼"), "완전 종료");
  });
});
