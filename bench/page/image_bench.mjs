// Loading a photo's original in the real main page, as the image viewer
// does (an image element whose source is the memoimg scheme's "original"
// route), beside the floor: the same bytes served from memory by a scheme of
// the test build, the shortest way WebKit takes a body. For where the time
// goes, also the same bytes in the reads WebKit asks for (8 KiB) and from a
// blob: URL, which does not pass through a scheme at all.
import { appendFileSync, copyFileSync, mkdirSync, readFileSync, rmSync, statSync } from "node:fs";
import { loadavg } from "node:os";

import { invoke, startApp, stopApp } from "../../e2e/lib/app.mjs";
import { waitFor } from "../../e2e/lib/webdriver.mjs";

const PHOTO = process.env.VELLOX_BENCH_PHOTO;
const RUNS = Number(process.env.BENCH_IMAGE_RUNS ?? 15);

const median = (values) => {
  const sorted = [...values].sort((a, b) => a - b);
  const mid = sorted.length >> 1;
  return sorted.length % 2 ? sorted[mid] : (sorted[mid - 1] + sorted[mid]) / 2;
};
const ms = (v) => `${v.toFixed(0)} ms`;
const load = () => loadavg().map((v) => v.toFixed(2)).join(", ");
// A row of bench/run.sh's one table, when it gathers them (see bench/rows.h).
function tableRow(...fields) {
  if (process.env.BENCH_ROWS) appendFileSync(process.env.BENCH_ROWS, `${fields.join("\t")}\n`);
}

async function main() {
  const megabytes = (statSync(PHOTO).size / 1e6).toFixed(1);
  const storage = `${process.env.HOME}/image-bench`;
  rmSync(storage, { recursive: true, force: true });
  mkdirSync(storage, { recursive: true });
  const stored = `${storage}/.assets/0123456789abcdef.jpg`;
  const session = await startApp([`--automation-bench-image=${stored}`]);
  try {
    await waitFor(() => session.execute("return typeof window.__velloxClient === 'object'"), { what: "the page's client" });
    const opened = await invoke(session, "open_storage", { path: storage, createIfEmpty: true });
    if (!opened.ok) throw new Error(JSON.stringify(opened.error));
    mkdirSync(`${storage}/.assets`, { recursive: true });
    copyFileSync(PHOTO, stored);
    // The blob: source holds the same bytes, made in the page once.
    await session.execute(
      `const text = atob(arguments[0]);
       const bytes = new Uint8Array(text.length);
       for (let i = 0; i < text.length; i++) bytes[i] = text.charCodeAt(i);
       window.__benchPhoto = new Blob([bytes], { type: "image/jpeg" });
       return true;`,
      [readFileSync(PHOTO).toString("base64")],
    );
    // From setting the source until the image's load event, with the
    // picture's size as a check that it was the photo that loaded. Each load
    // has an address of its own, so nothing comes from a cache.
    const time = (source) =>
      session.execute(
        `const [source] = arguments;
         const url = source === "blob" ? URL.createObjectURL(window.__benchPhoto) : source;
         const t = performance.now();
         return new Promise((resolve) => {
           const img = new Image();
           img.onload = () => {
             const took = performance.now() - t;
             if (source === "blob") URL.revokeObjectURL(url);
             resolve({ took, width: img.naturalWidth });
           };
           img.onerror = () => resolve({ took: -1, width: 0 });
           img.src = url;
         });`,
        [source],
      );
    const sources = {
      memoimg: (i) => `memoimg://localhost/original/0123456789abcdef.jpg?run=${i}`,
      floor: (i) => `vellox-bench-image://localhost/photo?run=${i}`,
      webkitReads: (i) => `vellox-bench-image://localhost/webkit-reads?run=${i}`,
      blob: () => "blob",
    };
    const names = Object.keys(sources);
    const times = Object.fromEntries(names.map((n) => [n, []]));
    // Once each first: the file into the page cache, the floor's bytes into
    // its memory.
    for (const name of names) {
      const { took, width } = await time(sources[name]("warm"));
      if (took < 0 || width !== 4000) throw new Error(`${name}: the photo did not load (${took}, ${width})`);
    }
    const loadBefore = load();
    // Each run takes the sources in an order of its own (shuffled the same
    // way every time the bench runs), so that no source always comes first
    // or always right after the same other one; and the page is let be for
    // a moment before each load, so that no load pays for the one before.
    let seed = 1;
    const random = () => ((seed = (seed * 1103515245 + 12345) % 2147483648) / 2147483648);
    for (let i = 0; i < RUNS; i++) {
      const order = [...names];
      for (let k = order.length - 1; k > 0; k--) {
        const j = Math.floor(random() * (k + 1));
        [order[k], order[j]] = [order[j], order[k]];
      }
      for (const name of order) {
        await new Promise((resolve) => setTimeout(resolve, 200));
        const { took, width } = await time(sources[name](i));
        if (took < 0 || width !== 4000) throw new Error(`${name}: the photo did not load (${took}, ${width})`);
        times[name].push(took);
      }
    }
    const m = Object.fromEntries(names.map((n) => [n, median(times[n])]));
    const ratio = m.memoimg / m.floor;
    const verdict = ratio <= 1.5 ? "met" : "MISSED";
    const name = `main page: a ${megabytes} MB JPEG original through memoimg`;
    const floorName = "the same bytes from memory through a scheme of the test build";
    console.log(`machine load (1, 5, 15 min): ${loadBefore} before the runs, ${load()} after; ${RUNS} runs`);
    console.log("| measurement | median | baseline | median | ratio | target |");
    console.log("|---|---|---|---|---|---|");
    console.log(`| ${name} | ${ms(m.memoimg)} | ${floorName} | ${ms(m.floor)} | ${ratio.toFixed(2)}x | <= 1.5x ${verdict} |`);
    tableRow(name, ms(m.memoimg), floorName, ms(m.floor), `${ratio.toFixed(2)}x`, "<= 1.5x", verdict);
    console.log("");
    console.log("| the same photo | median | every run |");
    console.log("|---|---|---|");
    const rows = [
      ["memoimg, original route", "memoimg"],
      ["from memory, the floor", "floor"],
      ["from memory, in the 8 KiB reads WebKit asks for", "webkitReads"],
      ["a blob: URL in the page", "blob"],
    ];
    for (const [label, key] of rows) console.log(`| ${label} | ${ms(m[key])} | ${times[key].map((v) => v.toFixed(0)).join(", ")} |`);
  } finally {
    await stopApp(session);
    rmSync(storage, { recursive: true, force: true });
  }
}

main().catch((error) => {
  console.error(error);
  process.exit(1);
});
