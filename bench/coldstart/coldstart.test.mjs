// Cold start: from exec to the main page's first contentful paint and to the
// folder tree being shown, with a connected storage of 10,000 memos, as
// medians over several runs; beside the floor, a bare GTK window with a
// WebKitGTK view showing one line of text, started the same way on the same
// display. Run by bench/coldstart.sh (never by the tests), which writes the
// report to COLD_REPORT.
import assert from "node:assert/strict";
import { execFile } from "node:child_process";
import { appendFileSync, mkdirSync, readFileSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { test } from "node:test";
import { promisify } from "node:util";

import { BIN, PAGE_ORIGIN, WEBDRIVER, instanceRunning, invoke, stopApp } from "../../e2e/lib/app.mjs";
import { Session, waitFor } from "../../e2e/lib/webdriver.mjs";

const execFileAsync = promisify(execFile);
const RUNS = Number(process.env.COLD_RUNS || 7);
const STORAGE = process.env.COLD_STORAGE;
const FLOOR = process.env.COLD_FLOOR;
const REPORT = process.env.COLD_REPORT;
const work = join(process.env.HOME, "coldstart");

// Writes the wall-clock time in milliseconds to a file, then becomes the
// program: the start of every measurement.
const STAMP = join(work, "stamp-exec.sh");

async function startStamped(n) {
  const stamp = join(work, `exec-${n}`);
  await waitFor(async () => !(await instanceRunning()), { what: "no running instance" });
  const session = await Session.start(WEBDRIVER, {
    "webkitgtk:browserOptions": { binary: STAMP, args: [stamp, BIN, "--automation"] },
  });
  await waitFor(
    async () => {
      const [url, state] = await session.execute("return [location.href, document.readyState]");
      return url.startsWith(`${PAGE_ORIGIN}/`) && state === "complete";
    },
    { what: "the main page to load" },
  );
  return { session, exec: Number(readFileSync(stamp, "utf8")) };
}

// The page's own record of its first contentful paint, and the moment the
// tree has rows on screen (the frame after they are in the document); null
// for what the page does not show within the time.
const PAGE_TIMES = `
  const done = arguments[arguments.length - 1];
  const now = () => performance.timeOrigin + performance.now();
  const paint = new Promise((resolve) => {
    new PerformanceObserver((list) => {
      const fcp = list.getEntriesByName("first-contentful-paint")[0];
      if (fcp) resolve(performance.timeOrigin + fcp.startTime);
    }).observe({ type: "paint", buffered: true });
    setTimeout(() => resolve(null), 15000);
  });
  const rows = () => document.querySelector('[role="tree"] [role="treeitem"]');
  const tree = new Promise((resolve) => {
    // Rows already there: the moment of asking bounds the time from above.
    if (rows()) return resolve({ at: now(), before: true });
    const seen = new MutationObserver(() => {
      if (!rows()) return;
      seen.disconnect();
      requestAnimationFrame(() => resolve({ at: now(), before: false }));
    });
    seen.observe(document, { childList: true, subtree: true });
    setTimeout(() => { seen.disconnect(); resolve({ at: null, before: false }); }, 15000);
  });
  Promise.all([paint, tree]).then(([p, t]) => done({ paint: p, tree: t.at, treeBeforeAsked: t.before }));
`;

const median = (values) => {
  const v = values.filter((x) => x !== null).sort((a, b) => a - b);
  if (v.length === 0) return null;
  return v.length % 2 ? v[(v.length - 1) / 2] : (v[v.length / 2 - 1] + v[v.length / 2]) / 2;
};
const ms = (x) => (x === null ? "-" : `${Math.round(x)} ms`);
const runs = (list) => list.map((x) => (x === null ? "-" : Math.round(x))).join(" ");

test(`cold start, ${RUNS} runs`, { timeout: 30 * 60 * 1000 }, async () => {
  mkdirSync(work, { recursive: true });
  writeFileSync(STAMP, '#!/bin/sh\nf=$1\nshift\ndate +%s%3N >"$f"\nexec "$@"\n', { mode: 0o755 });

  // Connect the storage once; every start after reconnects to it.
  {
    const { session } = await startStamped("connect");
    await waitFor(() => session.execute("return typeof window.__velloxBridge === 'object'"), { what: "the bridge" });
    const opened = await invoke(session, "open_storage", { path: STORAGE, createIfEmpty: false });
    assert.equal(opened.ok, true, JSON.stringify(opened));
    await stopApp(session);
  }

  const app = { paint: [], tree: [], load: [] };
  let treeBounds = 0;
  const floor = [];
  // The first of each is a warm-up (files into the page cache) and not counted.
  for (let run = 0; run <= RUNS; run++) {
    const { stdout } = await execFileAsync("sh", ["-c", 'date +%s%3N; exec "$0"', FLOOR]);
    const [execAt, paintAt] = stdout.trim().split("\n").map(Number);
    if (run > 0) floor.push(paintAt - execAt);

    const { session, exec } = await startStamped(run);
    const times = await session.cmd("POST", "/execute/async", { script: PAGE_TIMES, args: [] });
    const loadEnd = await session.execute("return performance.timing.loadEventEnd");
    await stopApp(session);
    if (run === 0) continue;
    app.paint.push(times.paint === null ? null : times.paint - exec);
    app.tree.push(times.tree === null ? null : times.tree - exec);
    if (times.treeBeforeAsked) treeBounds++;
    app.load.push(loadEnd - exec);
  }

  const floorMedian = median(floor);
  const paintMedian = median(app.paint);
  const lines = [
    `cold start, ${RUNS} runs each (medians; a warm-up run first), storage of 10,000 memos connected`,
    `floor, exec to first contentful paint of a bare GTK window with a WebKitGTK view: ${ms(floorMedian)} (runs: ${runs(floor)})`,
    `app, exec to the main page's first contentful paint: ${ms(paintMedian)} (runs: ${runs(app.paint)})` +
      (paintMedian === null ? "  [the page painted no content]" : ""),
    `app, exec to the page's load event: ${ms(median(app.load))} (runs: ${runs(app.load)})`,
    `app, exec to the tree shown: ${ms(median(app.tree))} (runs: ${runs(app.tree)})` +
      (median(app.tree) === null ? "  [the page showed no tree]" : "") +
      (treeBounds ? `  [${treeBounds} of them shown before the driver could ask: the time of asking]` : ""),
    `ratio of first paint to the floor: ${paintMedian === null ? "-" : `${(paintMedian / floorMedian).toFixed(2)}x`} (target: under 700 ms and within 1.5x)`,
  ].join("\n");
  writeFileSync(REPORT, `${lines}\n`);
  console.log(lines);
  // The rows of bench/run.sh's one table, when it gathers them (see bench/rows.h).
  if (process.env.BENCH_ROWS) {
    const ratio = (v) => (v === null ? "-" : `${(v / floorMedian).toFixed(2)}x`);
    const floorName = "exec to the first contentful paint of a bare GTK window with a WebKitGTK view";
    const met = paintMedian !== null && paintMedian < 700 && paintMedian / floorMedian <= 1.5;
    const treeMedian = median(app.tree);
    appendFileSync(
      process.env.BENCH_ROWS,
      [
        ["cold start: exec to the main page's first contentful paint, 10k storage connected", ms(paintMedian), floorName,
          ms(floorMedian), ratio(paintMedian), "< 700 ms and <= 1.5x", met ? "met" : "MISSED"],
        [`cold start: exec to the tree shown${treeBounds ? " (upper bound)" : ""}`, ms(treeMedian), "the same floor",
          ms(floorMedian), ratio(treeMedian), "-", ""],
      ].map((fields) => `${fields.join("\t")}\n`).join(""),
    );
  }
});
