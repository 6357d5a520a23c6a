// A bare web view (the driver's own small browser, no page of ours) driven
// step by step, to tell the web view's own memory growth from the page's:
// each kind repeats one thing the app's page does, and the web process's
// resident memory is printed every 100 steps.
//
//   kinds: type          typing in a contenteditable, each step its own edit
//          type-dropped  the same, the web view's undo steps dropped after each
//          rows-var      rows that come and go, indented by a custom property
//          rows-padding  the same rows indented by plain padding
//          keys-only     the same keys sent to an element that edits nothing:
//                        what driving the view costs by itself
import { readFileSync, readdirSync } from "node:fs";
import { Session } from "../../e2e/lib/webdriver.mjs";

const [kind = "type", stepsArg = "1000"] = process.argv.slice(2);
const STEPS = Number(stepsArg);
const BROWSER = process.env.BARE_VIEW_BROWSER;
const DRIVER_PID = Number(process.env.BARE_VIEW_DRIVER_PID);

const parentOf = (pid) => {
  const stat = readFileSync(`/proc/${pid}/stat`, "utf8");
  return Number(stat.slice(stat.lastIndexOf(")") + 2).split(" ")[1]);
};
const commOf = (pid) => readFileSync(`/proc/${pid}/comm`, "utf8").trim();
const rssKb = (pid) => Number(/VmRSS:\s+(\d+)/.exec(readFileSync(`/proc/${pid}/status`, "utf8"))[1]);

// The web processes of the browser the driver started.
function webRssKb() {
  let total = 0;
  for (const name of readdirSync("/proc")) {
    if (!/^\d+$/.test(name)) continue;
    try {
      if (!commOf(name).startsWith("WebKitWebProces")) continue;
      const browser = parentOf(name);
      if (parentOf(browser) === DRIVER_PID) total += rssKb(name);
    } catch {
      // gone meanwhile
    }
  }
  return total;
}

const PAGE = `<!doctype html><meta charset="utf-8"><body>
<div id="ed" contenteditable spellcheck="false" style="min-height:200px;border:1px solid #888"><p>시작</p></div>
<div id="rows"></div><div id="still" tabindex="0">키</div></body>`;

const dropUndo = `const f = document.createElement("iframe"); f.hidden = true; document.body.append(f); f.remove();`;
// Draws the editor's line anew from script and puts the caret at its end,
// as the editor's own drawing does: the page stays the same size, and the
// next typing is a new edit of its own.
const caretToEnd = `const ed = document.getElementById("ed"); const line = document.createElement("p");
  line.textContent = "시작"; ed.replaceChildren(line); const r = document.createRange();
  r.selectNodeContents(ed.lastElementChild); r.collapse(false);
  const s = getSelection(); s.removeAllRanges(); s.addRange(r);`;
const rows = (how) => `const box = document.getElementById("rows"); box.replaceChildren();
  for (let i = 0; i < 60; i++) {
    const row = document.createElement("div");
    row.textContent = "메모 " + i + " " + arguments[0];
    ${how === "var" ? 'row.style.setProperty("--depth", String(i % 6)); row.style.paddingLeft = "calc(var(--depth) * 16px)";' : 'row.style.paddingLeft = (i % 6) * 16 + "px";'}
    box.append(row);
  }`;

const session = await Session.start(process.env.VELLOX_WEBDRIVER, {
  "webkitgtk:browserOptions": { binary: BROWSER, args: ["--automation"] },
});
try {
  await session.navigate(`data:text/html;charset=utf-8,${encodeURIComponent(PAGE)}`);
  const editor = await session.find("#ed");
  const still = await session.find("#still");
  const start = webRssKb();
  let warm = start;
  console.log(`${kind}: web process ${(start / 1024).toFixed(1)} MB at start`);
  for (let i = 1; i <= STEPS; i++) {
    if (kind === "type" || kind === "type-dropped") {
      await session.execute(`${caretToEnd} return true;`);
      await session.sendKeys(editor, ` 단어${i}`);
      if (kind === "type-dropped") await session.execute(`${dropUndo} return true;`);
    } else if (kind === "keys-only") {
      await session.execute(`document.getElementById("still").focus(); return true;`);
      await session.sendKeys(still, ` 단어${i}`);
    } else if (kind === "rows-var" || kind === "rows-padding") {
      await session.execute(`${rows(kind === "rows-var" ? "var" : "padding")} return true;`, [i]);
    } else {
      throw new Error(`unknown kind ${kind}`);
    }
    if (i % 100 === 0) {
      const now = webRssKb();
      if (i === 100) warm = now;
      console.log(`${kind}: step ${i}: ${(now / 1024).toFixed(1)} MB`);
    }
  }
  const end = webRssKb();
  const mb = (kb) => (kb / 1024).toFixed(1);
  // The first hundred steps warm the view up (code compiled, caches filled)
  // whatever the kind: the growth that tells is the one after them.
  console.log(`${kind}: ${STEPS} steps: ${mb(start)} -> ${mb(end)} MB (${mb(end - start)} MB); after the first 100: ${mb(end - warm)} MB`);
} finally {
  await session.end();
}
