// What tells the storage's folder, in the real app, on file systems whose
// signs are weak. A storage in an overlay's lower layer (a read-only root
// with a throw-away upper layer, a container) keeps working after the app's
// first write copies it up, at this start and the next. A storage on an
// exFAT drive (through FUSE, which keeps neither a birth time nor a
// generation and makes its inode numbers up at every mount): another drive
// put in the same slot and mounted at the same place shows its folder under
// the storage's numbers, and is still not the storage; the text typed before
// the drive went waits, nothing is written on the other drive, and the text
// is saved once the storage's drive is back. Whether the numbers coincide
// is up to the kernel's caches, which other programs drop: where they cannot
// be made to, the test says so, and the app is checked all the same.
// Mounting needs root (as CI runs); without it, or without the tools, a
// suite is skipped.
import assert from "node:assert/strict";
import { spawnSync } from "node:child_process";
import {
  closeSync,
  constants,
  existsSync,
  fstatSync,
  mkdirSync,
  openSync,
  readFileSync,
  readdirSync,
  rmSync,
  statSync,
  writeFileSync,
} from "node:fs";
import { after, before, describe, test } from "node:test";

import { startApp, stopApp } from "../lib/app.mjs";
import { keepConfig } from "../lib/config.mjs";
import { removeMountPoint, removeTree } from "../lib/mounts.mjs";
import {
  KEY,
  clickDialogButton,
  dialogText,
  memoText,
  openMemoRow,
  screenshot,
  startOnStorage,
  typeAtEnd,
  waitForDialog,
} from "../lib/page.mjs";
import { appOnStorage } from "../lib/suite.mjs";
import { waitFor } from "../lib/webdriver.mjs";

const HOME = process.env.HOME;
const MEMO = "메모.md";
const MISSING = "저장 폴더를 찾을 수 없습니다";

const run = (command, args) => spawnSync(command, args, { stdio: "ignore" }).status;
const output = (command, args) => spawnSync(command, args, { encoding: "utf8" }).stdout.trim();
const has = (tool) => run("sh", ["-c", `command -v ${tool}`]) === 0;
const linesOf = (file) =>
  existsSync(file) ? readFileSync(file, "utf8").split(/\r?\n/).filter((l) => l !== "" && !l.startsWith("<!--")) : [];

/** Every file below a folder with its bytes, for "nothing was written there". */
function filesBelow(folder) {
  const out = {};
  const walk = (rel) => {
    for (const name of readdirSync(`${folder}/${rel}`)) {
      const path = rel ? `${rel}/${name}` : name;
      if (statSync(`${folder}/${path}`).isDirectory()) walk(path);
      else out[path] = readFileSync(`${folder}/${path}`, "utf8");
    }
  };
  walk("");
  return out;
}

/** Why these mounts cannot be made here; null when they can. */
function cannotMount(tools) {
  if (process.getuid?.() !== 0) return "mounting needs root";
  for (const tool of tools) if (!has(tool)) return `${tool} is missing`;
  return null;
}

const noDialogFor = async (session, ms) => {
  await new Promise((resolve) => setTimeout(resolve, ms));
  assert.deepEqual(await dialogText(session), [], "a dialog came up");
};

const OVERLAY = `${HOME}/겹친 루트`;
const LAYERS = `${HOME}/겹친 루트 층`;
const OVERLAY_STORAGE = `${OVERLAY}/메모 저장소`;

const overlaySkip = cannotMount([]);

describe("a storage in an overlay's lower layer", { skip: overlaySkip ?? false }, () => {
  const app = { session: undefined };
  let restoreConfig;
  before(async () => {
    restoreConfig = keepConfig();
    rmSync(LAYERS, { recursive: true, force: true });
    mkdirSync(`${LAYERS}/lower/메모 저장소`, { recursive: true });
    mkdirSync(`${LAYERS}/upper`, { recursive: true });
    mkdirSync(`${LAYERS}/work`, { recursive: true });
    mkdirSync(OVERLAY, { recursive: true });
    writeFileSync(`${LAYERS}/lower/메모 저장소/${MEMO}`, memoText(["메모", "아래 층의 줄"]));
    const options = `lowerdir=${LAYERS}/lower,upperdir=${LAYERS}/upper,workdir=${LAYERS}/work`;
    assert.equal(run("mount", ["-t", "overlay", "overlay", "-o", options, OVERLAY]), 0, "mount the overlay");
    app.session = await startOnStorage(OVERLAY_STORAGE);
  });
  after(async () => {
    await stopApp(app.session);
    await removeMountPoint(OVERLAY);
    removeTree(LAYERS);
    restoreConfig();
  });

  test("the first write copies the storage up, and it keeps working: typed text is saved, no dialog says it is missing", async () => {
    await openMemoRow(app.session, "메모");
    const line = "겹친 루트에서 쓴 줄";
    await typeAtEnd(app.session, `${KEY.enter}${line}`);
    await waitFor(() => linesOf(`${OVERLAY_STORAGE}/${MEMO}`).includes(line), { what: `"${line}" saved` });
    await noDialogFor(app.session, 1500);
    assert.ok(existsSync(`${LAYERS}/upper/메모 저장소/${MEMO}`), "the memo was written into the upper layer");
    await screenshot(app.session, "storage-in-overlay.png");
  });

  test("and at the next start", async () => {
    await stopApp(app.session);
    app.session = await startApp();
    await openMemoRow(app.session, "메모");
    const line = "다음에 시작해서 쓴 줄";
    await typeAtEnd(app.session, `${KEY.enter}${line}`);
    await waitFor(() => linesOf(`${OVERLAY_STORAGE}/${MEMO}`).includes(line), { what: `"${line}" saved` });
    await noDialogFor(app.session, 1500);
  });
});

const DRIVE = `${HOME}/exFAT 드라이브`;
const EXFAT_STORAGE = `${DRIVE}/메모 저장소`;
const IMAGE_A = `${HOME}/저장소 드라이브.img`;
const IMAGE_B = `${HOME}/다른 드라이브.img`;
const SLOT = `${HOME}/슬롯.img`;
const NOT_THE_STORAGE = `'${EXFAT_STORAGE}'에 있는 폴더는 연결했던 저장 폴더가 아닙니다.`;

function exfatSkip() {
  const missing = cannotMount(["mkfs.exfat", "mount.exfat-fuse", "losetup", "blockdev"]);
  if (missing) return missing;
  if (!existsSync("/dev/fuse")) return "no /dev/fuse";
  for (const image of [IMAGE_A, IMAGE_B]) {
    rmSync(image, { force: true });
    if (run("sh", ["-c", `truncate -s 32M "$1" && mkfs.exfat "$1"`, "sh", image]) !== 0) return "mkfs.exfat failed";
  }
  return null;
}

// The drive in the slot: a loop device that keeps its number while one
// drive is taken out of it and another put in, as a card reader's. A loop
// device let go of may be another program's at once, so the slot is held
// for the whole suite, on a file of its own: it takes the bytes of the
// drive put in, and gives them back to the drive's image when it is taken
// out.
let slot = "";
let inSlot = "";
const putIn = (image) => {
  assert.equal(run("cp", ["--sparse=always", image, SLOT]), 0, `put ${image} in the slot`);
  // losetup takes whichever device is free: should another program take it
  // first, the next.
  for (let i = 0; i < 10 && !slot; i++) slot = output("losetup", ["-f", "--show", SLOT]);
  assert.ok(slot, "no loop device for the slot");
  // What the device read of the drive before is not this drive's.
  assert.equal(run("blockdev", ["--flushbufs", slot]), 0, `flush ${slot}`);
  inSlot = image;
  mkdirSync(DRIVE, { recursive: true });
  assert.equal(run("mount.exfat-fuse", [slot, DRIVE]), 0, "mount the drive");
};

/**
 * Nothing has the slot's file system mounted any more: a process that made a
 * mount namespace of its own while the drive was mounted (a container, a
 * test's sandbox) keeps a copy of the mount where umount does not reach, on
 * a machine whose mounts do not propagate, and the drive's FUSE daemon
 * writes what it still holds only once that copy goes too. Its bytes are
 * not taken from the slot before then, nor others put in.
 */
async function unmountedEverywhere() {
  const free = () => {
    try {
      closeSync(openSync(slot, constants.O_RDONLY | constants.O_EXCL));
      return true;
    } catch (e) {
      if (e.code !== "EBUSY") throw e;
      return false;
    }
  };
  return waitFor(free, { timeout: 30000, what: "the slot unmounted everywhere" }).catch(() => false);
}

/** umount as the desktop's eject runs it (a running command may hold the drive a moment). */
async function unmount() {
  await waitFor(() => run("umount", [DRIVE]) === 0, { timeout: 2000, what: "umount" }).catch(() => false);
  assert.notEqual(run("mountpoint", ["-q", DRIVE]), 0, "umount: the drive is busy");
  assert.ok(await unmountedEverywhere(), `${slot} is still mounted in another mount namespace`);
}

/** Unmounted, then out of the slot. */
async function takeOut() {
  await unmount();
  assert.equal(run("blockdev", ["--flushbufs", slot]), 0, `flush ${slot}`);
  assert.equal(run("cp", ["--sparse=always", SLOT, inSlot]), 0, "take the drive out of the slot");
  inSlot = "";
}

/**
 * exFAT through FUSE numbers a drive's files one after another as they are
 * first looked up after it is mounted, and a file again, under the next
 * number, once the kernel has forgotten it: any program may make the kernel
 * drop its caches, and memory pressure does. A folder held open keeps its
 * number. The drive in the slot mounted afresh, and the storage's folder
 * looked up there before anything else and held open (`held`, let go of
 * before the drive is unmounted): it shows the number a fresh mount gives
 * first.
 */
let held = null;
const letGo = () => {
  if (held !== null) closeSync(held);
  held = null;
};
async function lookUpFirst() {
  letGo();
  await unmount();
  assert.equal(run("mount.exfat-fuse", [slot, DRIVE]), 0, "mount the drive again");
  held = openSync(EXFAT_STORAGE, constants.O_RDONLY | constants.O_DIRECTORY);
  return fstatSync(held);
}

const driveSkip = exfatSkip();

describe("an exFAT drive swapped for another in the same slot", { skip: driveSkip ?? false }, () => {
  before(() => putIn(IMAGE_A));
  // The storage's folder keeps one number while the app uses it.
  let storage;
  const app = appOnStorage(EXFAT_STORAGE, { [MEMO]: ["메모", "드라이브의 첫 줄"] }, {
    made: async () => {
      storage = await lookUpFirst();
    },
    started: (session) => openMemoRow(session, "메모"),
  });
  after(async () => {
    letGo();
    await removeMountPoint(DRIVE);
    // Only while it holds the slot's file still: else it is not ours.
    if (slot && output("losetup", ["-n", "-O", "BACK-FILE", slot]) === SLOT) run("losetup", ["-d", slot]);
    rmSync(IMAGE_A, { force: true });
    rmSync(IMAGE_B, { force: true });
    rmSync(SLOT, { force: true });
  });

  test("the other drive is not the storage: nothing is written on it, and the text typed waits for the storage's drive", async (t) => {
    await waitFor(() => app.session.execute("return window.__velloxClient.storageChainsSettled()"), {
      what: "the storage's jobs to end",
    });
    const line = "드라이브를 바꾸기 직전에 쓴 줄";
    await typeAtEnd(app.session, `${KEY.enter}${line}`);
    letGo();
    await takeOut();
    await waitForDialog(app.session, MISSING);

    // Another drive, a memo of its own in a folder of the same name, in the
    // same slot and at the same place: the same device and inode. The app
    // may look there first, and the kernel forget the folder before it is
    // held: a few tries.
    putIn(IMAGE_B);
    mkdirSync(EXFAT_STORAGE);
    writeFileSync(`${EXFAT_STORAGE}/${MEMO}`, memoText(["메모", "다른 드라이브의 줄"]));
    let shown = await lookUpFirst();
    for (let i = 1; i < 10 && shown.ino !== storage.ino; i++) shown = await lookUpFirst();
    assert.equal(shown.dev, storage.dev, "the slot keeps its device number");
    if (shown.ino !== storage.ino) {
      t.diagnostic(`not met: the other drive's folder shows inode ${shown.ino}, the storage's showed ${storage.ino}`);
    }
    const other = filesBelow(DRIVE);
    await clickDialogButton(app.session, "다시 시도");
    await waitFor(async () => (await dialogText(app.session)).some((t) => t.includes(NOT_THE_STORAGE)), {
      what: "the dialog to say the folder there is not the storage",
    });
    await screenshot(app.session, "dialog-another-drive-in-the-slot.png");
    // The dialog stays, and the other drive holds what it held.
    await new Promise((resolve) => setTimeout(resolve, 1500));
    assert.ok((await dialogText(app.session)).length > 0, "the dialog went");
    assert.deepEqual(filesBelow(DRIVE), other, "something was written on the other drive");

    letGo();
    await takeOut();
    putIn(IMAGE_A);
    await clickDialogButton(app.session, "다시 시도");
    await waitFor(async () => (await dialogText(app.session)).length === 0, { what: "the dialog to go" });
    await waitFor(() => linesOf(`${EXFAT_STORAGE}/${MEMO}`).includes(line), { what: `"${line}" saved on the drive` });
  });
});
