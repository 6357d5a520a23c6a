// The memos' first lines are their names, so that opening the storage
// leaves the file names as they are.
// Drives the real main page and prints each median beside a baseline
// measured in the same page (the web view's own floor for the same work).
import { appendFileSync, rmSync, writeFileSync } from "node:fs";

import { invoke, startApp, stopApp } from "../../e2e/lib/app.mjs";
import { configPath } from "../../e2e/lib/config.mjs";
import { rowSelector, waitForSelector } from "../../e2e/lib/page.mjs";
import { waitFor } from "../../e2e/lib/webdriver.mjs";

const STORAGE = process.env.VELLOX_BENCH_STORAGE;
const FLAT_STORAGE = process.env.VELLOX_BENCH_FLAT_STORAGE;
const TYPING_SECONDS = Number(process.env.BENCH_TYPING_SECONDS ?? 60);
const STAMP = "<!-- vellox created: 2024-01-01 09:00 -->\r\n";

const median = (values) => {
  const sorted = [...values].sort((a, b) => a - b);
  const mid = sorted.length >> 1;
  return sorted.length % 2 ? sorted[mid] : (sorted[mid - 1] + sorted[mid]) / 2;
};
const ms = (v) => `${v.toFixed(1)} ms`;
const rows = [];
const extraRows = [];
// A row of bench/run.sh's one table, when it gathers them (see bench/rows.h).
function tableRow(...fields) {
  if (process.env.BENCH_ROWS) appendFileSync(process.env.BENCH_ROWS, `${fields.join("\t")}\n`);
}
function report(name, value, baselineName, baseline, target) {
  const verdict = value < Number.parseFloat(target.slice(1)) ? "met" : "MISSED";
  rows.push(`| ${name} | ${ms(value)} | ${baselineName} | ${ms(baseline)} | ${(value / baseline).toFixed(2)}x | ${target} ${verdict} |`);
  tableRow(`main page: ${name}`, ms(value), baselineName, ms(baseline), `${(value / baseline).toFixed(2)}x`, target, verdict);
}

function writeMemo(name, lines) {
  writeFileSync(`${STORAGE}/${name}`, lines.map((l) => `${l}\r\n`).join("") + STAMP);
}

const longLines = Array.from({ length: 5000 }, (_, i) =>
  i === 0 ? "0000 긴 메모" : i % 50 === 0 ? `## 소제목 ${i}` : `${i}번째 줄: 오늘 할 일과 **중요한** 메모 https://example.com/${i}`,
);
writeMemo("0000 긴 메모.md", longLines);
let megabyte = [];
let size = 0;
for (let i = 0; size < 1_048_576; i++) {
  const line = i === 0 ? "0000 큰 메모" : `${i} 가나다라마바사 아자차카타파하 The quick brown fox jumps over the lazy dog.`;
  megabyte.push(line);
  size += Buffer.byteLength(line) + 2;
}
writeMemo("0000 큰 메모.md", megabyte);
writeMemo("0000 작은 메모.md", ["0000 작은 메모", "한 줄"]);

/**
 * Time from the page's start until the tree's rows are on screen, and the
 * part of it after load_tree's answer reached the page (the page's own work).
 */
async function treeFirstPaint() {
  const session = await startApp();
  try {
    // Watched from inside the page, frame by frame: a poll through the
    // driver would add its own round trip. The frame that first holds rows
    // lays them out and paints them; a resize observer's first call comes
    // in that frame, right after its layout. A message or a timer would
    // wait behind the work the page put off until after that frame (the
    // rows below the first screenful).
    return await session.execute(`
      return new Promise((r) => {
        const check = () => {
          const row = document.querySelector('[role="treeitem"]');
          if (!row) return requestAnimationFrame(check);
          const observer = new ResizeObserver(() => {
            const now = performance.now();
            observer.disconnect();
            const answered = performance.getEntriesByName("load_tree answered", "mark").at(-1);
            r({ paint: now, afterAnswer: answered ? now - answered.startTime : null });
          });
          observer.observe(row);
        };
        requestAnimationFrame(check);
      });`);
  } finally {
    await stopApp(session);
  }
}

/** Key down to the next painted frame, 40 keys, the caret at the end of line `line` (-1: the last). */
async function measureTyping(session, target, line) {
  await session.execute(
    `const [css, at] = arguments;
     const el = document.querySelector(css);
     el.focus();
     const sel = getSelection();
     const line = at < 0 ? el.lastElementChild : el.children[at];
     sel.removeAllRanges();
     const range = document.createRange();
     range.selectNodeContents(line);
     range.collapse(false);
     sel.addRange(range);
     window.__latencies = [];
     window.__onKey = (e) => {
       const start = e.timeStamp;
       requestAnimationFrame(() => setTimeout(() => window.__latencies.push(performance.now() - start), 0));
     };
     window.addEventListener("keydown", window.__onKey, true);
     return true;`,
    [target, line],
  );
  for (let i = 0; i < 40; i++) {
    await session.cmd("POST", "/actions", {
      actions: [{ type: "key", id: "keyboard", actions: [{ type: "keyDown", value: "a" }, { type: "keyUp", value: "a" }, { type: "pause", duration: 60 }] }],
    });
  }
  await new Promise((r) => setTimeout(r, 300));
  return session.execute(`window.removeEventListener("keydown", window.__onKey, true); return window.__latencies;`);
}

/**
 * Typing in a small memo beside a folder of 10,000 memos once all their
 * rows are in the tree, against the same with the rows hidden.
 */
async function typingBesideLargeFolder() {
  let session = await startApp();
  const opened = await invoke(session, "open_storage", { path: FLAT_STORAGE, createIfEmpty: false });
  if (!opened.ok) throw new Error(JSON.stringify(opened.error));
  await stopApp(session);
  session = await startApp();
  try {
    await waitFor(async () => (await session.execute(`return document.querySelectorAll('[role="treeitem"]').length`)) >= 10000, {
      timeout: 120000,
      what: "every row of the large folder",
    });
    await session.execute(`document.querySelector('[role="treeitem"]').click(); return true;`);
    await waitForSelector(session, ".ProseMirror");
    await new Promise((r) => setTimeout(r, 2000));
    const withRows = await measureTyping(session, ".ProseMirror", -1);
    await session.execute(`
      const style = document.createElement("style");
      style.textContent = ".folder-tree .tree-row { display: none }";
      document.head.append(style);
      return true;`);
    const without = await measureTyping(session, ".ProseMirror", -1);
    report("keypress to paint beside a folder of 10,000 memos", median(withRows), "the same with the tree's rows hidden", median(without), "<16");
  } finally {
    await stopApp(session);
  }
}

async function main() {
  rmSync(configPath(), { force: true });
  // Make the storage the one the app reconnects to.
  let session = await startApp();
  const opened = await invoke(session, "open_storage", { path: STORAGE, createIfEmpty: false });
  if (!opened.ok) throw new Error(JSON.stringify(opened.error));
  await stopApp(session);

  const treeTimes = [];
  const afterAnswer = [];
  for (let i = 0; i < 9; i++) {
    const { paint, afterAnswer: own } = await treeFirstPaint();
    treeTimes.push(paint);
    if (own !== null) afterAnswer.push(own);
  }
  session = await startApp();
  const loadTimes = [];
  for (let i = 0; i < 5; i++) {
    loadTimes.push(
      await session.execute(`const t = performance.now();
        return window.__velloxBridge.invoke("load_tree", {}).then(() => performance.now() - t);`),
    );
  }
  report("first paint of the 10,000-memo tree (from page start)", median(treeTimes), "load_tree through the bridge", median(loadTimes), "<500");
  extraRows.push(`| the page's own share, start by start | ${afterAnswer.map((v) => v.toFixed(0)).join(", ")} ms |`);
  if (afterAnswer.length > 0) {
    report("the page's own work from load_tree's answer to the tree's first paint", median(afterAnswer), "load_tree through the bridge", median(loadTimes), "<100");
  }
  // Where the time before the first paint goes: the page's own start and
  // each command of the storage's opening steps.
  const parts = await session.execute(`
    const nav = performance.getEntriesByType("navigation")[0];
    const out = { "page script ready (DOMContentLoaded)": nav ? nav.domContentLoadedEventEnd : null };
    const time = async (name, args = {}) => {
      const t = performance.now();
      await window.__velloxBridge.invoke(name, args).catch(() => undefined);
      out[name] = performance.now() - t;
    };
    return (async () => {
      for (const name of ["load_app_config", "reconnect_last_storage", "find_interrupted_saves", "align_memo_names", "process_returned_bundles", "load_tree"]) await time(name);
      return out;
    })();`);
  for (const [name, value] of Object.entries(parts)) extraRows.push(`| ${name} | ${value === null ? "-" : ms(value)} |`);

  await waitForSelector(session, rowSelector("0000 작은 메모"));
  // Opening: a click on the row until the memo's lines are painted.
  const openOnce = (name, lines) =>
    session.execute(
      `const [row, count] = arguments;
       const t = performance.now();
       document.querySelector(row).click();
       return new Promise((resolve) => {
         const check = () => {
           const pm = document.querySelector(".ProseMirror");
           if (pm && pm.childElementCount === count) requestAnimationFrame(() => setTimeout(() => resolve(performance.now() - t), 0));
           else requestAnimationFrame(check);
         };
         check();
       });`,
      [rowSelector(name), lines],
    );
  const bareOnce = () =>
    session.execute(
      `const [lines] = arguments;
       const t = performance.now();
       const box = document.createElement("div");
       box.style.whiteSpace = "pre-wrap";
       for (const l of lines) { const p = document.createElement("p"); p.textContent = l; box.append(p); }
       document.querySelector(".editor-column").append(box);
       return new Promise((r) => requestAnimationFrame(() => setTimeout(() => { const d = performance.now() - t; box.remove(); r(d); }, 0)));`,
      [megabyte],
    );
  const openTimes = [];
  const bareTimes = [];
  for (let i = 0; i < 7; i++) {
    await openOnce("0000 작은 메모", 2);
    openTimes.push(await openOnce("0000 큰 메모", megabyte.length));
    bareTimes.push(await bareOnce());
  }
  report("opening a memo of 1 MB", median(openTimes), "the same lines as plain paragraphs", median(bareTimes), "<300");

  // Where an open goes, measured apart from the runs above: reading the
  // text through the bridge (alone, the same command the page sends), the
  // click until every line is in the document (the reading and the page's
  // script), and style, layout and paint until the next frame.
  const openPhases = (name, lines) =>
    session.execute(
      `const [row, count, path] = arguments;
       return window.__velloxBridge.invoke("read_memo_content", { path }).then(() => {
         const t0 = performance.now();
         return window.__velloxBridge.invoke("read_memo_content", { path }).then(() => {
           const read = performance.now() - t0;
           const t = performance.now();
           return new Promise((resolve) => {
             let built = null;
             const watch = new MutationObserver(() => {
               const pm = document.querySelector(".ProseMirror");
               if (built === null && pm && pm.childElementCount === count) {
                 built = performance.now();
                 watch.disconnect();
                 requestAnimationFrame(() => setTimeout(() => resolve({ read, built: built - t, paint: performance.now() - built }), 0));
               }
             });
             watch.observe(document.querySelector(".editor-column"), { childList: true, subtree: true });
             document.querySelector(row).click();
           });
         });
       });`,
      [rowSelector(name), lines, name + ".md"],
    );
  const phases = [];
  const openRows = [];
  for (let i = 0; i < 5; i++) {
    await openOnce("0000 작은 메모", 2);
    phases.push(await openPhases("0000 큰 메모", megabyte.length));
  }
  for (const [key, label] of [
    ["read", "read_memo_content through the bridge, alone"],
    ["built", "click until every line is in the document (reading and script)"],
    ["paint", "then style, layout and paint until the next frame"],
  ]) {
    openRows.push(`| ${label} | ${ms(median(phases.map((p) => p[key])))} |`);
  }

  // Typing: key down to the next painted frame, in the 5,000-line memo.
  await openOnce("0000 긴 메모", longLines.length);
  const typing = await measureTyping(session, ".ProseMirror", 2500);
  await session.execute(
    `const [lines] = arguments;
     const box = document.createElement("div");
     box.id = "bare-editor";
     box.contentEditable = "true";
     box.style.whiteSpace = "pre-wrap";
     for (const l of lines) { const p = document.createElement("p"); p.textContent = l; box.append(p); }
     document.querySelector(".editor-column").prepend(box);
     return true;`,
    [longLines],
  );
  const bare = await measureTyping(session, "#bare-editor", 2500);
  await session.execute(`document.getElementById("bare-editor").remove(); return true;`);
  report("keypress to paint, 5,000-line memo", median(typing), "a bare editable box of the same lines", median(bare), "<16");

  // A minute of typing in bursts: one save per pause.
  await openOnce("0000 작은 메모", 2);
  await session.execute(`
    const pm = document.querySelector(".ProseMirror");
    pm.focus();
    const sel = getSelection();
    sel.selectAllChildren(pm.lastElementChild);
    sel.collapseToEnd();
    window.__saves = 0;
    let saving = false;
    new MutationObserver(() => {
      const now = document.querySelector(".statusbar-right").textContent.includes("저장 중");
      if (now && !saving) window.__saves += 1;
      saving = now;
    }).observe(document.querySelector(".statusbar-right"), { subtree: true, childList: true, characterData: true });
    return true;`);
  const end = Date.now() + TYPING_SECONDS * 1000;
  let pauses = 0;
  while (Date.now() < end) {
    const burst = [];
    for (let i = 0; i < 20; i++) burst.push({ type: "keyDown", value: "가" }, { type: "keyUp", value: "가" }, { type: "pause", duration: 120 });
    await session.cmd("POST", "/actions", { actions: [{ type: "key", id: "keyboard", actions: burst }] });
    pauses += 1;
    await new Promise((r) => setTimeout(r, 2000));
  }
  const saves = await session.execute("return window.__saves");
  await stopApp(session);
  await typingBesideLargeFolder();

  console.log("| measurement | median | baseline | median | ratio | target |");
  console.log("|---|---|---|---|---|---|");
  for (const row of rows) console.log(row);
  console.log(`| saves during ${TYPING_SECONDS} s of typing in bursts | ${saves} saves | pauses in the typing | ${pauses} | ${(saves / pauses).toFixed(2)} per pause | 1 per pause ${saves === pauses ? "met" : "MISSED"} |`);
  tableRow(`main page: saves during ${TYPING_SECONDS} s of typing in bursts`, `${saves} saves`, "pauses in the typing",
    String(pauses), `${(saves / pauses).toFixed(2)} a pause`, "1 a pause", saves === pauses ? "met" : "MISSED");
  console.log("");
  console.log("| before the tree's first paint | time |");
  console.log("|---|---|");
  for (const row of extraRows) console.log(row);
  console.log("");
  console.log("| opening the 1 MB memo | median |");
  console.log("|---|---|");
  for (const row of openRows) console.log(row);
}

main().catch((error) => {
  console.error(error);
  process.exit(1);
});
