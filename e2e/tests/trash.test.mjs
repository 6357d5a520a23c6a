// A memo deleted from the tree: in the trash view, previewed, restored,
// deleted again and emptied into the system trash.
import assert from "node:assert/strict";
import { existsSync, readdirSync } from "node:fs";
import { describe, test } from "node:test";

import {
  assertNoOverflow,
  bothSizes,
  clickText,
  openFolderRow,
  rowSelector,
  statusText,
  waitForDialog,
  waitForSelector,
} from "../lib/page.mjs";
import { appOnStorage } from "../lib/suite.mjs";
import { waitFor } from "../lib/webdriver.mjs";

const STORAGE = `${process.env.XDG_DOCUMENTS_DIR}/휴지통 저장소`;
const SYSTEM_TRASH = `${process.env.XDG_DATA_HOME}/Trash/files`;

describe("the trash view", () => {
  const app = appOnStorage(
    STORAGE,
    { "일/장보기.md": ["장보기", "우유와 빵"], "회의록.md": ["회의록", "다음 주 일정"] },
    { firstRow: "회의록" },
  );

  test("a memo deleted from the tree is in the trash view, previewed and restored", async () => {
    await openFolderRow(app.session, "일");
    await waitForSelector(app.session, rowSelector("장보기"), "the memo");
    await app.session.execute(`document.querySelector(arguments[0] + " .tree-more").click(); return true;`, [rowSelector("장보기")]);
    await clickText(app.session, '[role="menuitem"] .menu-label', "삭제");
    await waitFor(() => !existsSync(`${STORAGE}/일/장보기.md`), { what: "the memo gone from its folder" });
    await clickText(app.session, ".footer-button", "휴지통");
    await waitFor(() => app.session.execute(`return document.querySelector(".trash-entry-name")?.textContent === "장보기"`), {
      what: "the entry",
    });
    await waitFor(async () => (await app.session.execute(`return document.querySelector(".trash-preview .ProseMirror")?.innerText ?? ""`)).includes("우유와 빵"), {
      what: "the preview",
    });
    assert.match(await app.session.execute(`return document.querySelector(".trash-banner").textContent`), /원래 위치: 일/);
    assert.match(await statusText(app.session), /휴지통 항목 1개/);
    await bothSizes(app.session, "trash-view");
    await assertNoOverflow(app.session);
    await clickText(app.session, ".trash-toolbar button", "복원");
    await waitFor(() => existsSync(`${STORAGE}/일/장보기.md`), { what: "the memo back" });
    await waitFor(() => app.session.execute(`return document.querySelector(".trash-empty")?.textContent === "휴지통이 비어 있습니다"`), {
      what: "an empty trash",
    });
  });

  test("deleted again and emptied, it goes to the system trash", async () => {
    await clickText(app.session, ".trash-back", "메모로");
    await waitForSelector(app.session, rowSelector("장보기"), "the memo in the tree");
    await app.session.execute(`document.querySelector(arguments[0] + " .tree-more").click(); return true;`, [rowSelector("장보기")]);
    await clickText(app.session, '[role="menuitem"] .menu-label', "삭제");
    await waitFor(() => !existsSync(`${STORAGE}/일/장보기.md`), { what: "the memo gone" });
    await clickText(app.session, ".footer-button", "휴지통");
    await waitForSelector(app.session, ".trash-entry", "the entry");
    await clickText(app.session, ".trash-empty-button", "휴지통 비우기");
    await waitForDialog(app.session, "휴지통을 비울까요?");
    await bothSizes(app.session, "dialog-empty-trash");
    await clickText(app.session, '[role="dialog"] button', "비우기");
    await waitFor(async () => (await statusText(app.session)).includes("휴지통을 비웠습니다"), { what: "the emptied notice" });
    await waitFor(() => existsSync(SYSTEM_TRASH) && readdirSync(SYSTEM_TRASH).length > 0, { what: "the system trash" });
  });
});
