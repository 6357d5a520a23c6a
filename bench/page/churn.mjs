// The real page's web process over many steps of one kind, to see whether
// its memory stops growing: "open" clicks between 20 memos' rows, "churn"
// has another process write a memo into the storage and delete an older
// one at each step (each change redraws the tree's rows), "type" types a
// word at the end of the open memo. The web process's resident memory and
// the page's element count are printed every 100 steps. "backup" starts a
// backup from the settings as a person does and closes them once it has
// ended; "settings" only opens and closes the settings; "backup-command"
// runs a backup through the command alone, no dialog and no status line.
// These three print after every step (PROBE_MEMOS memos in the storage,
// 300 by default). "driver-find" and "driver-script" tell what the driver
// itself keeps: each step puts an element with 1,000 children into the page,
// takes it out again and lets it go; "driver-find" looks it up through the
// driver's find while it is in the page (the driver then names it), where
// "driver-script" only asks the page whether it is there (a script that
// answers a boolean). "frame" puts a hidden frame into the page and takes it
// out again, as the editor does to drop the web view's undo steps;
// "frame-again" does it with the same frame element each time. Not part of
// the tests; run in the test surroundings:
//
//   PROBE=churn PROBE_STEPS=1600 VELLOX_E2E_SCRIPT=$PWD/bench/page/churn.mjs e2e/run.sh build-test
import { mkdirSync, readFileSync, readdirSync, unlinkSync, writeFileSync } from "node:fs";
import { instancePid, stopApp } from "../../e2e/lib/app.mjs";
import { configPath } from "../../e2e/lib/config.mjs";
import {
  clickText,
  dialogText,
  openMemoRow,
  rowSelector,
  startOnStorage,
  storageAtStart,
  statusText,
  typeAtEnd,
  waitForDialog,
} from "../../e2e/lib/page.mjs";
import { waitFor } from "../../e2e/lib/webdriver.mjs";

const KIND = process.env.PROBE || "churn";
const STEPS = Number(process.env.PROBE_STEPS || 1000);
const STORAGE = `${process.env.XDG_DOCUMENTS_DIR}/churn`;
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

const BACKUPS = `${process.env.HOME}/backups`;
const BACKUP_KINDS = ["backup", "settings", "backup-command"];
const memos = {};
const count = BACKUP_KINDS.includes(KIND) ? Number(process.env.PROBE_MEMOS || 300) : 20;
for (let i = 0; i < count; i++) memos[`m${i}.md`] = [`m${i}`, "본문 ".repeat(20)];
storageAtStart(STORAGE, memos);
mkdirSync(BACKUPS, { recursive: true });
writeFileSync(configPath(), JSON.stringify({ currentStorage: STORAGE, backup: { location: BACKUPS, intervalDays: 30, keepCount: 3 } }));
const session = await startOnStorage(STORAGE);
const pid = await instancePid();

function webMb(field = "VmRSS") {
  let total = 0;
  for (const name of readdirSync("/proc")) {
    if (!/^\d+$/.test(name)) continue;
    try {
      const stat = readFileSync(`/proc/${name}/stat`, "utf8");
      const ppid = Number(stat.slice(stat.lastIndexOf(")") + 2).split(" ")[1]);
      if (ppid !== pid || !readFileSync(`/proc/${name}/comm`, "utf8").startsWith("WebKitWebProces")) continue;
      const file = field === "Pss" ? `/proc/${name}/smaps_rollup` : `/proc/${name}/status`;
      total += Number(new RegExp(`${field}:\\s+(\\d+)`).exec(readFileSync(file, "utf8"))[1]);
    } catch {
      // gone meanwhile
    }
  }
  return (total / 1024).toFixed(1);
}

async function openSettings() {
  await clickText(session, ".sidebar-footer button", "설정");
  await waitForDialog(session, "설정");
}

async function closeSettings() {
  await session.click(await session.find(".settings-close"));
  await waitFor(async () => (await dialogText(session)).length === 0, { what: "the settings to close" });
}

const notices = async () => (await statusText(session)) ?? "";

if (KIND === "type") await openMemoRow(session, "m1");
// The page drawn whole first (its tree comes in parts): the element count
// the same over three seconds.
{
  const elements = () => session.execute(`return document.getElementsByTagName("*").length`);
  let last = -1;
  let same = 0;
  for (let waited = 0; same < 3 && waited < 120; waited++) {
    const now = await elements();
    same = now === last ? same + 1 : 0;
    last = now;
    await sleep(1000);
  }
}
console.log(`${KIND}: start: web process ${webMb()} MB RSS, ${webMb("Pss")} MB PSS`);
for (let i = 1; i <= STEPS; i++) {
  if (KIND === "open") {
    await session.execute(`document.querySelector(arguments[0]).click(); return true`, [rowSelector(`m${i % 20}`)]);
    await sleep(50);
  } else if (KIND === "driver-find" || KIND === "driver-script") {
    await session.execute(
      `const probe = document.createElement("div");
       probe.id = "driver-probe";
       probe.hidden = true;
       for (let i = 0; i < 1000; i++) probe.appendChild(document.createElement("span")).textContent = "본문 " + i + " ".repeat(40);
       document.body.appendChild(probe);
       return true;`,
    );
    if (KIND === "driver-find") await session.find("#driver-probe");
    else await session.execute(`return document.querySelector("#driver-probe") !== null`);
    await session.execute(`document.querySelector("#driver-probe").remove(); return true;`);
  } else if (KIND === "frame") {
    await session.execute(
      `const frame = document.createElement("iframe");
       frame.hidden = true;
       document.body.append(frame);
       frame.remove();
       return true;`,
    );
  } else if (KIND === "frame-again") {
    await session.execute(
      `let frame = window.__probeFrame;
       if (!frame) {
         frame = window.__probeFrame = document.createElement("iframe");
         frame.hidden = true;
       }
       document.body.append(frame);
       frame.remove();
       return true;`,
    );
  } else if (KIND === "churn") {
    writeFileSync(`${STORAGE}/바깥 ${i}.md`, `바깥 ${i}\n내용 ${i}\n`);
    if (i > 5) unlinkSync(`${STORAGE}/바깥 ${i - 5}.md`);
    await sleep(250);
  } else if (KIND === "type") {
    await typeAtEnd(session, ` 단어${i}`);
    await sleep(150);
  } else if (KIND === "backup") {
    await openSettings();
    await clickText(session, '[role="dialog"] button', "지금 백업");
    await waitFor(async () => /백업이 완료/.test(await notices()), { timeout: 120000, what: "the backup's end" });
    await closeSettings();
    await session.execute("return window.__velloxClient !== undefined");
  } else if (KIND === "settings") {
    await openSettings();
    await sleep(500);
    await closeSettings();
  } else if (KIND === "backup-command") {
    await session.execute(`return window.__velloxClient.callCommand("backup_start").then(() => true, (e) => String(e));`);
  } else {
    throw new Error(`unknown kind ${KIND}`);
  }
  if (BACKUP_KINDS.includes(KIND)) {
    // The status line's notice goes after a while; wait it out so that each
    // step starts from the same page.
    await waitFor(async () => !/백업/.test(await notices()), { timeout: 60000, what: "the notice to go" }).catch(() => undefined);
    const elements = await session.execute(`return document.getElementsByTagName("*").length`);
    console.log(`${KIND}: step ${i}: web process ${webMb()} MB RSS, ${webMb("Pss")} MB PSS, ${elements} elements`);
    continue;
  }
  if (i % 100 === 0) {
    const elements = await session.execute(`return document.getElementsByTagName("*").length`);
    console.log(`${KIND}: step ${i}: web process ${webMb()} MB RSS, ${webMb("Pss")} MB PSS, ${elements} elements`);
  }
}
await stopApp(session);
