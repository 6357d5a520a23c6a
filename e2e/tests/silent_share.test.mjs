// The storage on a share that stops answering, in the real app: an exFAT
// drive through FUSE whose daemon is stopped (SIGSTOP), as a network share
// whose server went silent. The window never waits for it: typing in a memo
// and clicking another memo's row leave its main loop free (the test build
// notes every time the loop was held up; none may reach 0.5 s), the page
// says that the storage does not answer, and the whole way to another
// storage from the settings (the folder picked, its check, its opening)
// ends within the bound though the share stays silent. Once the share
// answers again the text typed meanwhile is on it once: saved by the page's
// own tries while the storage stays connected, or when the user opens the
// storage again after going to another. Mounting needs root; without it,
// or without the tools, the suite is skipped.
import assert from "node:assert/strict";
import { spawn, spawnSync } from "node:child_process";
import { existsSync, mkdirSync, readFileSync, readdirSync, readlinkSync, rmSync, writeFileSync } from "node:fs";
import { after, before, describe, test } from "node:test";

import { answerNextPicker, outPath } from "../lib/app.mjs";
import {
  KEY,
  bothSizes,
  clickDialogButton,
  clickRow,
  clickText,
  memoText,
  openMemoRow,
  openRecentStorage,
  rowSelector,
  statusText,
  typeAtEnd,
  waitForDialog,
  waitForSelector,
} from "../lib/page.mjs";
import { appOnStorage } from "../lib/suite.mjs";
import { waitFor } from "../lib/webdriver.mjs";

const HOME = process.env.HOME;
const SHARE = `${HOME}/공유 드라이브`;
const STORAGE = `${SHARE}/메모`;
const IMAGE = `${HOME}/공유 드라이브.img`;
const LOCAL = `${HOME}/다른 저장소`;
const STALLS = outPath("silent-share-stalls.txt");

const NOT_ANSWERING_LINE = "저장 폴더가 응답하지 않음";
const NOT_ANSWERING = "저장 폴더가 응답하지 않습니다";
// The longest the window's loop may be held up.
const MOST_STALL_MS = 500;
// The way to another storage waits on the share within the bound (1.5 s);
// the share stays silent until the test is done with it, so a way that
// waited on it would not end at all. The rest is the page's own work and
// the driver's.
const WAY_OUT_MS = 10_000;
// However the test ends (an assertion, a window that froze, the runner
// killed), the share answers again by then: a daemon left stopped would hold
// every later look at its folder, the clean-up's too.
const SILENT_AT_MOST_S = 90;

const run = (command, args) => spawnSync(command, args, { stdio: "ignore" }).status;
const output = (command, args) => spawnSync(command, args, { encoding: "utf8" }).stdout.trim();
const has = (tool) => run("sh", ["-c", `command -v ${tool}`]) === 0;
const linesOf = (file) =>
  existsSync(file) ? readFileSync(file, "utf8").split(/\r?\n/).filter((l) => l !== "" && !l.startsWith("<!--")) : [];
const memoFiles = (folder) => readdirSync(folder).filter((name) => name.endsWith(".md")).sort();

function skipReason() {
  if (process.getuid?.() !== 0) return "mounting needs root";
  for (const tool of ["mkfs.exfat", "mount.exfat-fuse", "losetup"]) if (!has(tool)) return `${tool} is missing`;
  if (!existsSync("/dev/fuse")) return "no /dev/fuse";
  rmSync(IMAGE, { force: true });
  if (run("sh", ["-c", `truncate -s 32M "$1" && mkfs.exfat "$1"`, "sh", IMAGE]) !== 0) return "mkfs.exfat failed";
  return null;
}

/** The FUSE daemon serving the share: the process running mount.exfat-fuse with it as its last argument. */
function daemonOf(point) {
  const own = readlinkSync("/proc/self/ns/mnt");
  for (const name of readdirSync("/proc")) {
    if (!/^\d+$/.test(name)) continue;
    try {
      if (readlinkSync(`/proc/${name}/ns/mnt`) !== own) continue;
      const args = readFileSync(`/proc/${name}/cmdline`, "utf8").split("\0").filter((a) => a !== "");
      if (args.length >= 2 && args[0].endsWith("mount.exfat-fuse") && args.at(-1) === point) return Number(name);
    } catch {
      // gone meanwhile
    }
  }
  return 0;
}

/** The longest hold-up of the window's loop noted since the file was emptied, in ms. */
function longestStall() {
  const noted = existsSync(STALLS) ? readFileSync(STALLS, "utf8").split("\n").filter((l) => l !== "") : [];
  return Math.max(0, ...noted.map(Number));
}

const skip = skipReason();

describe("a storage on a share that stops answering", { skip: skip ?? false }, () => {
  let device = "";
  let daemon = 0;
  // Continues the daemon after the given seconds unless ended first; in a
  // process group of its own, it outlives the test's.
  let watchdog = null;
  const answeringIn = (seconds) => {
    watchdog?.kill();
    watchdog = spawn("sh", ["-c", `sleep ${seconds}; kill -CONT ${daemon}`], { detached: true, stdio: "ignore" });
    watchdog.unref();
  };
  const silent = () => {
    answeringIn(SILENT_AT_MOST_S);
    assert.equal(run("kill", ["-STOP", String(daemon)]), 0, "stop the share's daemon");
  };
  const answering = () => {
    if (!daemon) return;
    run("kill", ["-CONT", String(daemon)]);
    // Its shell killed, the sleep left behind runs no kill.
    watchdog?.kill();
    watchdog = null;
  };

  before(() => {
    for (let i = 0; i < 10 && !device; i++) device = output("losetup", ["-f", "--show", IMAGE]);
    assert.ok(device, "no loop device for the share");
    mkdirSync(SHARE, { recursive: true });
    assert.equal(run("mount.exfat-fuse", [device, SHARE]), 0, "mount the share");
    daemon = daemonOf(SHARE);
    assert.ok(daemon > 0, "the share's FUSE daemon");
  });

  const app = appOnStorage(
    STORAGE,
    { "첫째.md": ["첫째", "첫 메모"], "둘째.md": ["둘째", "둘째 메모"] },
    {
      args: [`--automation-stall-file=${STALLS}`],
      alsoRemove: [LOCAL],
      firstRow: "첫째",
      started: async (session) => {
        await waitFor(() => session.execute("return window.__velloxClient.storageChainsSettled()"), {
          what: "the storage's jobs to end",
        });
      },
    },
  );

  after(() => {
    answering();
    for (let i = 0; i < 50 && run("mountpoint", ["-q", SHARE]) === 0; i++) {
      if (run("umount", [SHARE]) !== 0) spawnSync("sleep", ["0.1"]);
    }
    // Only while it holds the share's image still: else it is not ours.
    if (device && output("losetup", ["-n", "-O", "BACK-FILE", device]) === IMAGE) run("losetup", ["-d", device]);
    rmSync(IMAGE, { force: true });
    rmSync(SHARE, { recursive: true, force: true });
  });

  test("typing and clicking another memo leave the window answering, the page says why, and the text is saved once the share answers", async (t) => {
    const session = app.session;
    await openMemoRow(session, "첫째");
    const before = memoFiles(STORAGE);
    const line = "공유가 멈춘 동안 쓴 줄";
    writeFileSync(STALLS, "");
    silent();
    try {
      await typeAtEnd(session, `${KEY.enter}${line}`);
      await waitFor(async () => (await statusText(session)).includes(NOT_ANSWERING_LINE), {
        what: "the status line to say that the storage does not answer",
      });
      await clickRow(session, "둘째");
      await waitFor(async () => (await statusText(session)).includes(NOT_ANSWERING), {
        what: "the page to say that the storage does not answer",
      });
      await bothSizes(session, "status-storage-not-answering");
      t.diagnostic(`the longest hold-up of the window's loop: ${longestStall()} ms`);
      assert.ok(longestStall() < MOST_STALL_MS, `the window's loop was held up ${longestStall()} ms`);
    } finally {
      answering();
    }
    // The page asks again by itself; the text lands once, no conflict met.
    await waitFor(() => linesOf(`${STORAGE}/첫째.md`).includes(line), { timeout: 60_000, what: `"${line}" on the share` });
    assert.deepEqual(linesOf(`${STORAGE}/첫째.md`), ["첫째", "첫 메모", line]);
    assert.deepEqual(memoFiles(STORAGE), before, "another file was written (a conflict copy?)");
    await waitFor(async () => !(await statusText(session)).includes(NOT_ANSWERING_LINE), {
      what: "the status line to stop saying that the storage does not answer",
    });
  });

  test("the whole way to another storage from the settings ends within the bound, and the text typed is saved once the storage is opened again", async (t) => {
    const session = app.session;
    mkdirSync(LOCAL, { recursive: true });
    writeFileSync(`${LOCAL}/.vellox-storage`, `{\n  "storageId": "7777cccc7777cccc7777cccc7777cccc",\n  "formatVersion": 1\n}`);
    writeFileSync(`${LOCAL}/다른 곳.md`, memoText(["다른 곳", "글"]));
    await openMemoRow(session, "둘째");
    const line = "다른 저장소로 가기 전에 쓴 줄";
    writeFileSync(STALLS, "");
    silent();
    let tookMs;
    try {
      await typeAtEnd(session, `${KEY.enter}${line}`);
      await waitFor(async () => (await statusText(session)).includes(NOT_ANSWERING_LINE), {
        what: "the status line to say that the storage does not answer",
      });
      const start = performance.now();
      await clickText(session, ".sidebar-footer button", "설정");
      await waitForDialog(session, "설정");
      await clickDialogButton(session, "저장 폴더 변경…");
      await waitForDialog(session, "저장 폴더를 어떻게 바꿀까요?");
      await answerNextPicker(LOCAL);
      await clickText(
        session,
        ".purpose-card",
        "다른 저장 폴더 열기USB나 이전에 쓰던 저장소를 엽니다. 복사하지 않고 연결만 바꾸며, 지금 저장소는 그대로 남습니다.",
      );
      await waitForSelector(session, rowSelector("다른 곳"), "the other storage's tree");
      tookMs = Math.round(performance.now() - start);
      t.diagnostic(`the way to another storage took ${tookMs} ms; the longest hold-up of the window's loop: ${longestStall()} ms`);
      assert.ok(longestStall() < MOST_STALL_MS, `the window's loop was held up ${longestStall()} ms`);
      assert.ok(tookMs < WAY_OUT_MS, `the way to another storage took ${tookMs} ms`);
      // Nothing here looks at the share while it is silent: the test's own
      // look would wait on it as the app's did.
    } finally {
      // The share answers again a moment later, as a server coming back
      // does: the settings opened meanwhile cannot tell it is there and
      // show it as not connected, and it is opened once they can.
      answeringIn(3);
    }
    // The text waits for its storage; opened again, it is saved there, once.
    await openRecentStorage(session, STORAGE);
    await waitForSelector(session, rowSelector("첫째"), "the storage's tree again");
    await waitFor(() => linesOf(`${STORAGE}/둘째.md`).includes(line), { timeout: 30_000, what: `"${line}" on the share` });
    assert.deepEqual(linesOf(`${STORAGE}/둘째.md`), ["둘째", "둘째 메모", line]);
    assert.deepEqual(memoFiles(STORAGE), ["둘째.md", "첫째.md"]);
    assert.deepEqual(memoFiles(LOCAL), ["다른 곳.md"]);
  });
});
