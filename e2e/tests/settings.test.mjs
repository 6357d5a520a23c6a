// The settings dialog as a person uses it: opened from the sidebar, every
// change stored at once in config.json, login start written as an autostart
// entry, and the first step of changing the storage folder.
import assert from "node:assert/strict";
import { existsSync } from "node:fs";
import { describe, test } from "node:test";

import { startApp, stopApp } from "../lib/app.mjs";
import { readConfig } from "../lib/config.mjs";
import {
  KEY,
  assertNoOverflow,
  bothSizes,
  checkedSetting,
  clickDialogButton,
  clickText,
  dialogText,
  settingChoice,
  waitForDialog,
  waitForSelector,
} from "../lib/page.mjs";
import { appOnStorage } from "../lib/suite.mjs";
import { waitFor } from "../lib/webdriver.mjs";

const STORAGE = `${process.env.XDG_DOCUMENTS_DIR}/설정 저장소`;
const AUTOSTART = `${process.env.XDG_CONFIG_HOME}/autostart/vellox.desktop`;

describe("the settings dialog", () => {
  const app = appOnStorage(
    STORAGE,
    { "장보기.md": ["장보기", "두부"], "일/회의.md": ["회의", "안건"] },
    { alsoRemove: [AUTOSTART] },
  );

  test("opens from the sidebar with every section and the storage's figures", async () => {
    await clickText(app.session, ".sidebar-footer button", "설정");
    await waitForDialog(app.session, "설정");
    await waitFor(
      async () => (await dialogText(app.session)).some((t) => /버전 \d+\.\d+\.\d+ · 메모 2개 · 사용 용량 1KB/.test(t)),
      { what: "the information line" },
    );
    const [text] = await dialogText(app.session);
    for (const part of ["저장 폴더", "휴지통", "백업", "실행", "정보", "현재", "설정은 바꾸는 즉시 적용됩니다", "로그인 시 자동 실행"]) {
      assert.ok(text.includes(part), `${part} in ${text}`);
    }
    assert.ok(text.includes(STORAGE.split("/").at(-1)), text);
    await bothSizes(app.session, "dialog-settings");
    await assertNoOverflow(app.session);
  });

  test("each choice is in config.json at once", async () => {
    await clickText(app.session, settingChoice("휴지통 자동 비우기"), "7일");
    await clickText(app.session, settingChoice("자동 백업 주기"), "90일");
    await clickText(app.session, settingChoice("닫기 버튼"), "완전 종료");
    await waitFor(() => {
      const c = readConfig();
      return c.trashAutoEmptyDays === 7 && c.backup.intervalDays === 90 && c.closeToTray === false;
    }, { what: "the choices in config.json" });
    await clickText(app.session, settingChoice("휴지통 자동 비우기"), "안 함");
    await waitFor(() => readConfig().trashAutoEmptyDays === null, { what: "no automatic emptying" });
    assert.equal(await checkedSetting(app.session, "휴지통 자동 비우기"), "안 함");
  });

  test("login start writes and removes the autostart entry", async () => {
    await clickText(app.session, settingChoice("로그인 시 자동 실행"), "켬");
    await waitFor(() => readConfig().autostart === "on" && existsSync(AUTOSTART), { what: "the autostart entry" });
    // The page shows the mode the back end answered, once the answer is in.
    await waitFor(async () => (await checkedSetting(app.session, "로그인 시 자동 실행")) === "켬", { what: "켬 checked" });
    await clickText(app.session, settingChoice("로그인 시 자동 실행"), "끔");
    await waitFor(() => readConfig().autostart === "off" && !existsSync(AUTOSTART), { what: "no autostart entry" });
    await waitFor(async () => (await checkedSetting(app.session, "로그인 시 자동 실행")) === "끔", { what: "끔 checked" });
  });

  test("changing the storage folder first asks how", async () => {
    await clickDialogButton(app.session, "저장 폴더 변경…");
    await waitForDialog(app.session, "저장 폴더를 어떻게 바꿀까요?");
    await bothSizes(app.session, "dialog-storage-purpose");
    await assertNoOverflow(app.session);
    await clickDialogButton(app.session, "취소");
    await waitFor(async () => (await dialogText(app.session)).length === 1, { what: "only the settings left" });
  });

  test("Escape closes the dialog, and the settings stay as chosen after a restart", async () => {
    await app.session.keys([KEY.escape]);
    await waitFor(async () => (await dialogText(app.session)).length === 0, { what: "the dialog to close" });
    await stopApp(app.session);
    app.session = await startApp();
    await waitForSelector(app.session, ".layout", "the main layout");
    await clickText(app.session, ".sidebar-footer button", "설정");
    await waitForDialog(app.session, "설정");
    assert.equal(await checkedSetting(app.session, "휴지통 자동 비우기"), "안 함");
    assert.equal(await checkedSetting(app.session, "자동 백업 주기"), "90일");
    assert.equal(await checkedSetting(app.session, "닫기 버튼"), "완전 종료");
    assert.equal(await checkedSetting(app.session, "로그인 시 자동 실행"), "끔");
  });
});
