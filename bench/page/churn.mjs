// The real page's web process over many steps of one kind, to see whether
// its memory stops growing: "open" clicks between 20 memos' rows, "churn"
// has another process write a memo into the storage and delete an older
// one at each step (each change redraws the tree's rows), "type" types a
// word at the end of the open memo. The web process's resident memory and
// the page's element count are printed every 100 steps. Not part of the
// tests; run in the test surroundings:
//
//   PROBE=churn PROBE_STEPS=1600 VELLOX_E2E_SCRIPT=bench/page/churn.mjs e2e/run.sh build-test
import { readFileSync, readdirSync, unlinkSync, writeFileSync } from "node:fs";
import { instancePid, stopApp } from "../../e2e/lib/app.mjs";
import { openMemoRow, rowSelector, startOnStorage, storageAtStart, typeAtEnd } from "../../e2e/lib/page.mjs";

const KIND = process.env.PROBE || "churn";
const STEPS = Number(process.env.PROBE_STEPS || 1000);
const STORAGE = `${process.env.XDG_DOCUMENTS_DIR}/churn`;
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

const memos = {};
for (let i = 0; i < 20; i++) memos[`m${i}.md`] = [`m${i}`, "본문 ".repeat(20)];
storageAtStart(STORAGE, memos);
const session = await startOnStorage(STORAGE);
const pid = await instancePid();

function webMb() {
  let total = 0;
  for (const name of readdirSync("/proc")) {
    if (!/^\d+$/.test(name)) continue;
    try {
      const stat = readFileSync(`/proc/${name}/stat`, "utf8");
      const ppid = Number(stat.slice(stat.lastIndexOf(")") + 2).split(" ")[1]);
      if (ppid !== pid || !readFileSync(`/proc/${name}/comm`, "utf8").startsWith("WebKitWebProces")) continue;
      total += Number(/VmRSS:\s+(\d+)/.exec(readFileSync(`/proc/${name}/status`, "utf8"))[1]);
    } catch {
      // gone meanwhile
    }
  }
  return (total / 1024).toFixed(1);
}

if (KIND === "type") await openMemoRow(session, "m1");
console.log(`${KIND}: start: web process ${webMb()} MB`);
for (let i = 1; i <= STEPS; i++) {
  if (KIND === "open") {
    await session.execute(`document.querySelector(arguments[0]).click(); return true`, [rowSelector(`m${i % 20}`)]);
    await sleep(50);
  } else if (KIND === "churn") {
    writeFileSync(`${STORAGE}/바깥 ${i}.md`, `바깥 ${i}\n내용 ${i}\n`);
    if (i > 5) unlinkSync(`${STORAGE}/바깥 ${i - 5}.md`);
    await sleep(250);
  } else if (KIND === "type") {
    await typeAtEnd(session, ` 단어${i}`);
    await sleep(150);
  } else {
    throw new Error(`unknown kind ${KIND}`);
  }
  if (i % 100 === 0) {
    const elements = await session.execute(`return document.getElementsByTagName("*").length`);
    console.log(`${KIND}: step ${i}: web process ${webMb()} MB, ${elements} elements`);
  }
}
await stopApp(session);
