// A tree longer than the sidebar: a closed folder's memos have no rows, the
// rows below the first screenful come after it, and the rows look, click and
// scroll as before, at both window sizes.
import assert from "node:assert/strict";
import { rmSync, utimesSync } from "node:fs";
import { after, before, describe, test } from "node:test";

import { stopApp } from "../lib/app.mjs";
import { keepConfig } from "../lib/config.mjs";
import {
  assertNoOverflow,
  bothSizes,
  editorLines,
  resizeTo,
  rowSelector,
  startOnStorage,
  storageAtStart,
} from "../lib/page.mjs";
import { waitFor } from "../lib/webdriver.mjs";

const STORAGE = `${process.env.XDG_DOCUMENTS_DIR}/긴 목록 저장소`;
const MEMO_COUNT = 150;
const name = (i) => `메모 ${String(i).padStart(3, "0")}`;

describe("a tree longer than the sidebar", () => {
  let session;
  let restoreConfig;

  before(async () => {
    restoreConfig = keepConfig();
    rmSync(STORAGE, { recursive: true, force: true });
    const memos = { "보관함/지난 메모.md": ["지난 메모"], "보관함/더 깊이/오래된 메모.md": ["오래된 메모"] };
    for (let i = 0; i < MEMO_COUNT; i++) memos[`${name(i)}.md`] = [name(i), "내용"];
    storageAtStart(STORAGE, memos);
    // One second apart, so the newest-first order is the same every run.
    for (let i = 0; i < MEMO_COUNT; i++) {
      const when = new Date(Date.UTC(2024, 0, 1, 9, 0, i));
      utimesSync(`${STORAGE}/${name(i)}.md`, when, when);
    }
    session = await startOnStorage(STORAGE);
    // A large tree paints its first screenful before the rest.
    await waitFor(
      async () => (await session.execute(`return document.querySelectorAll('[role="treeitem"]').length`)) === MEMO_COUNT + 1,
      { what: "every row" },
    );
  });

  after(async () => {
    await stopApp(session);
    rmSync(STORAGE, { recursive: true, force: true });
    restoreConfig();
  });

  // The rows in the tree's order, and waiting until each named row is in
  // the sidebar's view, or not, as `expected` says.
  const rowTitles = () => session.execute(`return [...document.querySelectorAll('[role="treeitem"]')].map((r) => r.title)`);
  const waitInView = (names, expected) =>
    waitFor(
      async () => {
        const now = await session.execute(
          `const view = document.querySelector(".tree").getBoundingClientRect();
           return arguments[0].map((n) => {
             const row = document.querySelector('[role="treeitem"][title="' + n + '"]').getBoundingClientRect();
             return row.bottom > view.top && row.top < view.bottom;
           });`,
          [names],
        );
        return JSON.stringify(now) === JSON.stringify(expected);
      },
      { timeout: 5000, what: `${names.join(", ")} in view: ${expected.join(", ")}` },
    );
  const scrollTo = (title, block = "nearest") =>
    session.execute(`document.querySelector(arguments[0]).scrollIntoView({ block: arguments[1] }); return true;`, [
      rowSelector(title),
      block,
    ]);

  test("a closed folder's memos and folders have no rows", async () => {
    const rows = await rowTitles();
    assert.equal(rows.length, MEMO_COUNT + 1);
    assert.equal(rows[0], "보관함");
    for (const inside of ["지난 메모", "더 깊이", "오래된 메모"]) assert.ok(!rows.includes(inside), inside);
  });

  test("the last row scrolls into view, and every row has the theme's row height", async () => {
    const rows = await rowTitles();
    const [first, last] = [rows[0], rows.at(-1)];
    await scrollTo(first);
    await waitInView([first, last], [true, false]);
    await scrollTo(last);
    await waitInView([first, last], [false, true]);
    const [themeHeight, heights] = await session.execute(
      `const theme = getComputedStyle(document.documentElement).getPropertyValue("--height-tree-row").trim();
       const heights = [...new Set([...document.querySelectorAll('[role="treeitem"]')].map((r) => r.getBoundingClientRect().height))];
       return [theme, heights];`,
    );
    assert.match(themeHeight, /^\d+(\.\d+)?px$/, "the theme's row height");
    assert.deepEqual(heights, [Number.parseFloat(themeHeight)]);
  });

  test("a row far down opens with a click, and the look holds around it", async () => {
    const rows = await rowTitles();
    const target = rows.at(-10);
    await session.click(await session.find(rowSelector(target)));
    await waitFor(async () => (await editorLines(session))[0] === target, { what: `${target} in the editor` });
    await scrollTo(target, "center");
    // Off the tree, so no row is under the pointer in the picture.
    await session.actions([
      { type: "pointer", id: "mouse", parameters: { pointerType: "mouse" }, actions: [{ type: "pointerMove", origin: "viewport", x: 600, y: 300 }] },
    ]);
    await bothSizes(session, "tree-long");
    await resizeTo(session, 800, 600);
    await assertNoOverflow(session);
    await resizeTo(session, 1200, 780);
  });
});
