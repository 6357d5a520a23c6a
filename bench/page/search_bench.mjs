// The search box and the trash view, measured in the real page: from a
// keystroke in the search field to the hits on screen, on the storage
// given, and (with VELLOX_BENCH_TRASH=1) from a press of the trash button
// to the list of 1,000 deleted memos and the first preview on screen. Each
// median is printed beside the back end's own answer time for the same
// request, measured through the bridge in the same run.
import { rmSync } from "node:fs";

import { invoke, startApp, stopApp } from "../../e2e/lib/app.mjs";
import { configPath } from "../../e2e/lib/config.mjs";
import { waitForSelector } from "../../e2e/lib/page.mjs";
import { waitFor } from "../../e2e/lib/webdriver.mjs";

const STORAGE = process.env.VELLOX_BENCH_STORAGE;
const MEMOS = process.env.VELLOX_BENCH_MEMOS ?? "?";
const TRASH = process.env.VELLOX_BENCH_TRASH === "1";
const RUNS = 15;

const median = (values) => {
  const sorted = [...values].sort((a, b) => a - b);
  const mid = sorted.length >> 1;
  return sorted.length % 2 ? sorted[mid] : (sorted[mid - 1] + sorted[mid]) / 2;
};
const row = (name, value, baseName, base, target) =>
  console.log(
    `| ${name} | ${value.toFixed(1)} ms | ${baseName} | ${base.toFixed(1)} ms | ${(value / base).toFixed(2)}x | <${target} ${value < target ? "met" : "MISSED"} |`,
  );

// Words that the generated memos hold, so that each search has hits.
const WORDS = ["회의", "메모", "오늘", "내일", "일정", "확인", "정리", "자료", "보고서", "프로젝트"];

async function searchTimes(session) {
  const input = await session.find('input[aria-label="검색"]');
  const times = [];
  for (let i = 0; i < RUNS; i++) {
    const word = WORDS[i % WORDS.length];
    await session.execute(`document.querySelector('.search-clear')?.click(); return true;`);
    await waitFor(() => session.execute(`return document.querySelector('.search-results') === null`), { what: "no hits" });
    // Everything but the last character first; the measured key is the last.
    await session.sendKeys(input, word.slice(0, -1));
    await session.execute(`
      window.__benchStart = null;
      window.__benchEnd = null;
      const input = document.querySelector('input[aria-label="검색"]');
      input.addEventListener("keydown", () => { window.__benchStart = performance.now(); }, { once: true, capture: true });
      const seen = document.querySelector('.search-results-header')?.textContent ?? null;
      const watch = () => {
        const header = document.querySelector('.search-results-header, .search-empty');
        const query = input.value.trim();
        if (header && query === arguments[0] && window.__benchStart !== null && window.__benchEnd === null && [...document.querySelectorAll('.search-results mark')].some((m) => m.textContent === arguments[0])) {
          requestAnimationFrame(() => { window.__benchEnd = performance.now(); });
          return;
        }
        requestAnimationFrame(watch);
      };
      requestAnimationFrame(watch);
      return seen;`, [word]);
    await session.sendKeys(input, word.slice(-1));
    const elapsed = await waitFor(
      () => session.execute(`return window.__benchEnd === null ? false : window.__benchEnd - window.__benchStart`),
      { interval: 5, timeout: 30000, what: "the hits" },
    );
    times.push(elapsed);
  }
  return times;
}

async function backendSearchTimes(session) {
  const times = [];
  for (let i = 0; i < RUNS; i++) {
    times.push(
      await session.execute(
        `const t = performance.now();
         return window.__velloxBridge.invoke("search_memos", { query: arguments[0] }).then(() => performance.now() - t);`,
        [WORDS[i % WORDS.length]],
      ),
    );
  }
  return times;
}

async function trashTimes(session) {
  const times = [];
  for (let i = 0; i < 5; i++) {
    const t = await session.execute(`
      const start = performance.now();
      document.querySelector('.sidebar-footer .footer-button:last-child').click();
      return new Promise((resolve) => {
        const watch = () => {
          if (document.querySelectorAll('.trash-entry').length > 0 && document.querySelector('.trash-preview .ProseMirror')) {
            requestAnimationFrame(() => resolve(performance.now() - start));
            return;
          }
          requestAnimationFrame(watch);
        };
        watch();
      });`);
    times.push(t);
    await session.execute(`document.querySelector('.trash-back').click(); return true;`);
    await waitForSelector(session, 'input[aria-label="검색"]', "the memo view");
  }
  return times;
}

async function main() {
  rmSync(configPath(), { force: true });
  // Make the storage the one the app reconnects to, then start on it.
  const first = await startApp();
  const opened = await invoke(first, "open_storage", { path: STORAGE, createIfEmpty: false });
  await stopApp(first);
  if (!opened.ok) throw new Error(JSON.stringify(opened.error));
  const session = await startApp();
  try {
    await waitForSelector(session, '[role="treeitem"]', "the tree");
    // The index is loaded once the first search answers.
    await invoke(session, "search_memos", { query: "회의" });
    console.log("| measurement | median | baseline | median | ratio | target |");
    console.log("|---|---|---|---|---|---|");
    const page = await searchTimes(session);
    const back = await backendSearchTimes(session);
    row(`keystroke to hits on screen, ${MEMOS} memos`, median(page), "search_memos through the bridge", median(back), MEMOS === "100000" ? 250 : 50);
    if (TRASH) {
      const loaded = await invoke(session, "load_tree", {});
      const memos = [];
      const walk = (folder) => {
        for (const m of folder.memos) memos.push(m.path);
        for (const f of folder.folders) walk(f);
      };
      walk(loaded.value.tree);
      memos.splice(1000);
      for (const name of memos) {
        const moved = await invoke(session, "move_to_trash", { path: name });
        if (!moved.ok) throw new Error(JSON.stringify(moved.error));
      }
      const listed = [];
      for (let i = 0; i < 5; i++) {
        listed.push(
          await session.execute(`const t = performance.now();
            return window.__velloxBridge.invoke("list_trash", {}).then(() => performance.now() - t);`),
        );
      }
      row("opening the trash view with 1,000 entries (list and first preview)", median(await trashTimes(session)), "list_trash through the bridge", median(listed), 500);
    }
  } finally {
    await stopApp(session);
  }
}

await main();
