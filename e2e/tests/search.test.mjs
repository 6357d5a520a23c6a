// Finding a memo by a word typed a moment ago: the hit, the highlight in the
// editor and the count in the status bar.
import assert from "node:assert/strict";
import { readFileSync } from "node:fs";
import { describe, test } from "node:test";

import { invoke } from "../lib/app.mjs";

import {
  KEY,
  assertNoOverflow,
  bothSizes,
  clickRow,
  editorLines,
  rowSelector,
  statusText,
  waitForSelector,
} from "../lib/page.mjs";
import { appOnStorage } from "../lib/suite.mjs";
import { waitFor } from "../lib/webdriver.mjs";

const STORAGE = `${process.env.XDG_DOCUMENTS_DIR}/찾기 저장소`;

describe("the search box", () => {
  const app = appOnStorage(
    STORAGE,
    { "일/장보기.md": ["장보기", "우유와 빵"], "회의록.md": ["회의록", "다음 주 일정"] },
    { firstRow: "회의록" },
  );

  test("the search box finds a word typed a moment ago and the editor highlights it", async () => {
    await clickRow(app.session, "회의록");
    await waitFor(async () => (await editorLines(app.session))[0] === "회의록", { what: "the memo" });
    const editor = await app.session.find(".ProseMirror");
    await app.session.sendKeys(editor, `${KEY.control}${KEY.end}${KEY.control}${KEY.enter}예산 검토`);
    await waitFor(() => readFileSync(`${STORAGE}/회의록.md`, "utf8").includes("예산 검토"), { what: "the save" });
    // The index takes in a save with the watcher's next batch (a few hundred
    // milliseconds); the user turns to the search box after that.
    await waitFor(async () => (await invoke(app.session, "search_memos", { query: "예산" })).value?.length === 1, {
      what: "the index to hold the word",
    });
    const field = await app.session.find('input[aria-label="검색"]');
    await app.session.sendKeys(field, "예산");
    await waitFor(
      () => app.session.execute(`return [...document.querySelectorAll(".search-results mark")].some((m) => m.textContent === "예산")`),
      { what: "the hit" },
    );
    assert.match(await app.session.execute(`return document.querySelector(".search-results-header").textContent`), /검색 결과 1개/);
    assert.equal(await app.session.execute(`return document.querySelector(".search-hit-folder").textContent`), "최상위");
    await waitFor(() => app.session.execute(`return document.querySelectorAll(".memo-search-match").length === 1`), {
      what: "the highlight in the editor",
    });
    await waitFor(async () => (await statusText(app.session)).includes("일치 1곳 · Esc로 검색 해제"), { what: "the count" });
    await bothSizes(app.session, "search-results");
    await assertNoOverflow(app.session);
    await app.session.keys([KEY.escape]);
    await waitForSelector(app.session, rowSelector("회의록"), "the tree back");
  });

});
