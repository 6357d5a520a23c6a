// The storage on a drive of its own (an ext4 image on a loop device, then a
// tmpfs), used by the real app: while the app is idle nothing holds the
// drive, so it can be ejected (umount succeeds); the page then says the
// storage is missing, and the drive mounted again is the storage. Text typed
// just before the drive went waits and is saved once it is back, also when
// another storage was used meanwhile and the drive comes back as another
// device, picked in the settings, and while a byte copy of the drive stands
// at its place with the drive itself plugged in beside it. A memo emptied
// into the drive's own trash and given back from there while the app was
// stopped (a suspended machine) and the drive away is in the tree once the
// app goes on. The app started while the drive is away does not take the
// empty mount point for the storage. Mounting needs root (as CI runs);
// without it the suite is skipped.
import assert from "node:assert/strict";
import { spawnSync } from "node:child_process";
import { cpSync, existsSync, mkdirSync, readFileSync, readdirSync, realpathSync, renameSync, rmSync, statSync, writeFileSync } from "node:fs";
import { after, before, describe, test } from "node:test";

import { answerNextPicker, instancePid, startApp, stopApp } from "../lib/app.mjs";
import { keepConfig } from "../lib/config.mjs";
import { removeMountPoint, removeTree, unmountAll } from "../lib/mounts.mjs";
import {
  KEY,
  bothSizes,
  clickDialogButton,
  clickText,
  dialogText,
  memoText,
  openMemoRow,
  openRecentStorage,
  pickAnotherStorage,
  rowSelector,
  screenshot,
  startOnStorage,
  statusText,
  typeAtEnd,
  waitForDialog,
  waitForSelector,
} from "../lib/page.mjs";
import { appOnStorage } from "../lib/suite.mjs";
import { waitFor } from "../lib/webdriver.mjs";

const HOME = process.env.HOME;
const IMAGE = `${HOME}/드라이브.img`;
const MOUNT = `${HOME}/드라이브`;
const STORAGE = `${MOUNT}/메모 저장소`;
const KEPT = `${HOME}/드라이브에서 옮겨 둔 것`;
const SECOND = `${HOME}/두 번째 저장소`;
const COPY = `${HOME}/메모 저장소 사본`;
const PLACEHOLDER = `${HOME}/자리 차지.img`;
const COPY_IMAGE = `${HOME}/드라이브 사본.img`;
const BESIDE = `${HOME}/드라이브 옆`;
const FIXED = `${HOME}/고정 드라이브`;
const FIXED_IMAGE = `${HOME}/고정 드라이브.img`;
const MEMO = "메모.md";
const MISSING = "저장 폴더를 찾을 수 없습니다";
const TWO_DRIVES =
  "같은 저장소를 담은 드라이브가 둘 연결되어 있어 어느 쪽이 저장 폴더인지 알 수 없습니다. 하나를 뺀 뒤 [다시 시도]를 누르세요.";

const run = (command, args) => spawnSync(command, args, { stdio: "ignore" }).status;
const output = (command, args) => spawnSync(command, args, { encoding: "utf8" }).stdout.trim();
const mountImage = () => run("mount", ["-o", "loop", IMAGE, MOUNT]) === 0;
const mountTmpfs = () => run("mount", ["-t", "tmpfs", "-o", "size=16m", "tmpfs", MOUNT]) === 0;

/** Why drives cannot be mounted here; null when they can (an image is made and mounted once to see). */
function cannotMount() {
  if (process.getuid?.() !== 0) return "mounting a drive needs root";
  mkdirSync(MOUNT, { recursive: true });
  if (run("sh", ["-c", `truncate -s 32M "$1" && mkfs.ext4 -q -F "$1"`, "sh", IMAGE]) !== 0) return "mkfs.ext4 failed";
  if (!mountImage()) return "mount -o loop failed (no loop device?)";
  run("umount", [MOUNT]);
  return null;
}

/**
 * umount as the desktop's eject runs it. A command the app is running may
 * hold the drive until it ends: tries over two seconds (longer on a loaded
 * machine).
 */
async function eject(point = MOUNT) {
  return waitFor(() => run("umount", [point]) === 0, { timeout: 2000, what: "umount" }).catch(() => false);
}

/**
 * The storage's folder as the drive, ejected, holds it, copied to `to`: the
 * image mounted read-only in a mount namespace of its own, which the app
 * does not see. Tried again while it cannot be mounted: the loop device the
 * drive was in lets go of the image a moment after the eject (a while on a
 * loaded machine).
 */
async function copyFromEjectedDrive(to) {
  mkdirSync(BESIDE, { recursive: true });
  const copy = () => {
    rmSync(to, { recursive: true, force: true });
    return run("unshare", [
      "--mount",
      "--propagation",
      "private",
      "sh",
      "-c",
      'mount -o loop,ro "$1" "$2" && cp -a "$2/$3" "$4"',
      "sh",
      IMAGE,
      BESIDE,
      STORAGE.slice(MOUNT.length + 1),
      to,
    ]) === 0;
  };
  await waitFor(copy, { what: "the storage copied from the ejected drive" });
}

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

/** The storage id a folder's marker holds ("" without one). */
function markerId(folder) {
  try {
    return JSON.parse(readFileSync(`${folder}/.vellox-storage`, "utf8")).storageId ?? "";
  } catch {
    return "";
  }
}

const skip = cannotMount();

// The storage at the top of a drive mounted at a fixed place (an fstab
// entry with nofail, a mount point made by hand), the app started again
// while the drive is away: what stands at the storage's path is the mount
// point, an empty folder on another file system than the storage's.
describe("the storage on a drive at a fixed place, the app started with it away", { skip: skip ?? false }, () => {
  const app = { session: undefined };
  let restoreConfig;
  before(async () => {
    restoreConfig = keepConfig();
    mkdirSync(FIXED, { recursive: true });
    rmSync(FIXED_IMAGE, { force: true });
    const made = run("sh", ["-c", `truncate -s 32M "$1" && mkfs.ext4 -q -F "$1"`, "sh", FIXED_IMAGE]);
    assert.equal(made, 0, "make the drive");
    assert.equal(run("mount", ["-o", "loop", FIXED_IMAGE, FIXED]), 0, "mount the drive");
    writeFileSync(`${FIXED}/${MEMO}`, memoText(["메모", "드라이브의 첫 줄"]));
    app.session = await startOnStorage(FIXED);
  });
  after(async () => {
    await stopApp(app.session);
    // The drive taken away first, waited for while busy; what the test left
    // in the mount point itself goes with it, never anything through a drive.
    await unmountAll(FIXED);
    removeTree(FIXED);
    rmSync(FIXED_IMAGE, { force: true });
    restoreConfig();
  });

  test("the drive away at the start: the dialog says the folder there is not the storage and nothing is written into the mount point; the drive mounted there again is the storage", async () => {
    await openMemoRow(app.session, "메모");
    await stopApp(app.session);
    app.session = undefined;
    assert.ok(await eject(FIXED), "umount: the drive is busy once the app is closed");

    app.session = await startApp();
    await waitForDialog(app.session, MISSING);
    const [text] = await dialogText(app.session);
    assert.ok(text.includes(`'${FIXED}'에 있는 폴더는 연결했던 저장 폴더가 아닙니다.`), text);
    await screenshot(app.session, "dialog-storage-missing-mount-point.png");
    assert.deepEqual(readdirSync(FIXED), [], "something was written into the empty mount point");

    assert.equal(run("mount", ["-o", "loop", FIXED_IMAGE, FIXED]), 0, "mount the drive again");
    await clickDialogButton(app.session, "다시 시도");
    await waitFor(async () => (await dialogText(app.session)).length === 0, { what: "the dialog to go" });
    await openMemoRow(app.session, "메모");
    const line = "제자리에 돌아온 드라이브에 쓴 줄";
    await typeAtEnd(app.session, `${KEY.enter}${line}`);
    await waitFor(() => linesOf(`${FIXED}/${MEMO}`).includes(line), { what: `"${line}" saved on the drive` });
  });
});

describe("the storage on a drive taken away and plugged in again", { skip: skip ?? false }, () => {
  before(() => {
    assert.ok(mountImage(), "mount the drive");
  });
  const app = appOnStorage(STORAGE, { [MEMO]: ["메모", "첫 줄"] }, {
    alsoRemove: [KEPT, SECOND, COPY, PLACEHOLDER],
    started: (session) => openMemoRow(session, "메모"),
  });
  // The app has ended, but may hold the drive a moment longer.
  after(async () => {
    await removeMountPoint(BESIDE);
    await removeMountPoint(MOUNT);
    rmSync(IMAGE, { force: true });
    rmSync(COPY_IMAGE, { force: true });
  });

  const chainsSettled = () =>
    waitFor(() => app.session.execute("return window.__velloxClient.storageChainsSettled()"), {
      what: "the storage's jobs to end",
    });

  // The drive back and "다시 시도": the dialog goes and the editor shows the memo again.
  async function retry() {
    await clickDialogButton(app.session, "다시 시도");
    await waitFor(async () => (await dialogText(app.session)).length === 0, { what: "the dialog to go" });
    await openMemoRow(app.session, "메모");
  }

  test("ejected while the app is idle: the drive unmounts, the page says the storage is missing, and the drive mounted again is the storage", async () => {
    await chainsSettled();
    assert.ok(await eject(), "umount: the drive is busy while the app is idle");
    // Nothing was typed: the watch tells the page that the drive went.
    await waitForDialog(app.session, MISSING);
    const [text] = await dialogText(app.session);
    assert.ok(text.includes(`'${STORAGE}' 폴더가 없습니다.`), text);
    await screenshot(app.session, "dialog-storage-missing-drive.png");
    assert.ok(mountImage(), "mount the drive again");
    await retry();
    const line = "다시 꽂은 드라이브에 쓴 줄";
    await typeAtEnd(app.session, `${KEY.enter}${line}`);
    await waitFor(() => linesOf(`${STORAGE}/${MEMO}`).includes(line), { what: `"${line}" saved on the drive` });
  });

  test("typed, then ejected at once: the text waits and is saved on the drive once it is back", async () => {
    await chainsSettled();
    const line = "드라이브를 빼기 직전에 쓴 줄";
    await typeAtEnd(app.session, `${KEY.enter}${line}`);
    assert.ok(await eject(), "umount: the drive is busy");
    await waitForDialog(app.session, MISSING);
    assert.ok(mountImage(), "mount the drive again");
    await retry();
    await waitFor(() => linesOf(`${STORAGE}/${MEMO}`).includes(line), { what: `"${line}" saved on the drive` });
  });

  test("a memo emptied into the drive's trash and given back from there while the app was stopped and the drive taken out and plugged in again: the app, going on, shows it in its tree", async () => {
    await chainsSettled();
    const trashFiles = `${MOUNT}/.Trash-${process.getuid()}/files`;
    writeFileSync(`${STORAGE}/버린 메모.md`, memoText(["버린 메모", "휴지통에서 돌아온 줄"]));
    await waitForSelector(app.session, rowSelector("버린 메모"), "the memo in the tree");
    await app.session.execute(`document.querySelector(arguments[0] + " .tree-more").click(); return true;`, [rowSelector("버린 메모")]);
    await clickText(app.session, '[role="menuitem"] .menu-label', "삭제");
    await waitFor(() => !existsSync(`${STORAGE}/버린 메모.md`), { what: "the memo gone from the storage" });
    await clickText(app.session, ".footer-button", "휴지통");
    await waitForSelector(app.session, ".trash-entry", "the entry");
    await clickText(app.session, ".trash-empty-button", "휴지통 비우기");
    await waitForDialog(app.session, "휴지통을 비울까요?");
    await clickText(app.session, '[role="dialog"] button', "비우기");
    await waitFor(async () => (await statusText(app.session)).includes("휴지통을 비웠습니다"), { what: "the emptied notice" });
    await waitFor(() => existsSync(trashFiles) && readdirSync(trashFiles).length === 1, { what: "the bundle in the drive's trash" });
    const [bundle] = readdirSync(trashFiles);
    await clickText(app.session, ".trash-back", "메모로");
    await openMemoRow(app.session, "메모");

    // The machine suspended: the app stops; meanwhile the drive is taken
    // out, a file manager gives the memo back from the drive's trash (the
    // bundle back into the storage's trash, its record gone), and the drive
    // is plugged in again. Then the app goes on: no reconnection, no chain.
    const pid = await instancePid();
    process.kill(pid, "SIGSTOP");
    try {
      assert.ok(await eject(), "umount: the drive is busy while the app is stopped");
      assert.ok(mountImage(), "mount the drive again");
      renameSync(`${trashFiles}/${bundle}`, `${STORAGE}/.trash/${bundle}`);
      rmSync(`${trashFiles}/../info/${bundle}.trashinfo`, { force: true });
    } finally {
      process.kill(pid, "SIGCONT");
    }
    await waitForSelector(app.session, rowSelector("버린 메모"), "the memo given back, in the tree");
    assert.ok(linesOf(`${STORAGE}/버린 메모.md`).includes("휴지통에서 돌아온 줄"), "the memo in its folder");
    assert.ok(!existsSync(`${STORAGE}/.trash/${bundle}`), "the bundle still in the storage's trash");
  });

  test("a byte copy of the drive at its place, the drive itself plugged in beside it: the dialog asks to take one away, nothing is written on either and the text waits; the copy taken away and the drive back, the text is saved on the drive", async () => {
    await chainsSettled();
    const id = markerId(STORAGE);
    const line = "드라이브와 그 사본이 함께 꽂힌 동안 기다린 줄";
    await typeAtEnd(app.session, `${KEY.enter}${line}`);
    assert.ok(await eject(), "umount: the drive is busy");
    await waitForDialog(app.session, MISSING);

    // The drive's bytes copied whole (dd, a disk tool's "restore image"):
    // the same file-system id, the same folder handles.
    rmSync(COPY_IMAGE, { force: true });
    assert.equal(run("cp", ["--sparse=always", IMAGE, COPY_IMAGE]), 0, "copy the drive");
    assert.equal(run("mount", ["-o", "loop", COPY_IMAGE, MOUNT]), 0, "mount the copy at the drive's place");
    mkdirSync(BESIDE, { recursive: true });
    assert.equal(run("mount", ["-o", "loop", IMAGE, BESIDE]), 0, "mount the drive beside it");
    const onTheCopy = filesBelow(MOUNT);
    const onTheDrive = filesBelow(BESIDE);
    await clickDialogButton(app.session, "다시 시도");
    await waitFor(async () => (await dialogText(app.session)).some((t) => t.includes(TWO_DRIVES)), {
      what: "the dialog to say that two drives show the storage",
    });
    await bothSizes(app.session, "dialog-drive-beside-its-byte-copy");
    // The dialog stays, and neither holds anything new.
    await new Promise((resolve) => setTimeout(resolve, 1500));
    assert.ok((await dialogText(app.session)).length > 0, "the dialog went");
    assert.deepEqual(filesBelow(MOUNT), onTheCopy, "something was written on the copy");
    assert.deepEqual(filesBelow(BESIDE), onTheDrive, "something was written on the drive beside it");

    // The copy taken away, the drive plugged in at its place again.
    assert.equal(run("umount", [BESIDE]), 0, "umount the drive beside the copy");
    assert.equal(run("umount", [MOUNT]), 0, "umount the copy");
    assert.ok(mountImage(), "mount the drive again");
    await retry();
    await waitFor(() => linesOf(`${STORAGE}/${MEMO}`).includes(line), { what: `"${line}" saved on the drive` });
    assert.equal(markerId(STORAGE), id, "the drive's marker was rewritten");
  });

  test("the drive taken away while text waits and plugged in again through another loop device, a copy of the storage picked first: the copy is told apart, and the text is saved on the drive", async () => {
    await chainsSettled();
    rmSync(COPY, { recursive: true, force: true });
    assert.equal(run("cp", ["-a", STORAGE, COPY]), 0, "copy the storage");
    const id = markerId(STORAGE);
    const line = "사본보다 늦게 돌아온 드라이브를 기다린 줄";
    await typeAtEnd(app.session, `${KEY.enter}${line}`);
    const device = output("findmnt", ["-no", "SOURCE", MOUNT]);
    const number = statSync(MOUNT).dev;
    assert.ok(await eject(), "umount: the drive is busy");
    await waitForDialog(app.session, MISSING);

    // Plugged in again, the drive comes back through another loop device:
    // the one it was in is taken meanwhile (here by a file of the test's,
    // or already by another program).
    // The loop device lets go of the image a moment after the umount (a
    // while on a loaded machine); until then it cannot be taken.
    writeFileSync(PLACEHOLDER, Buffer.alloc(1 << 20));
    const image = realpathSync(IMAGE);
    const held =
      device.startsWith("/dev/loop") &&
      (await waitFor(
        () => {
          if (run("losetup", [device, PLACEHOLDER]) === 0) return "ours";
          const backing = output("losetup", ["-n", "-O", "BACK-FILE", device]);
          return backing !== "" && !backing.startsWith(image) && "another program's";
        },
        { what: `${device} to let go of the drive's image` },
      )) === "ours";
    assert.ok(mountImage(), "mount the drive again");
    if (held && output("losetup", ["-n", "-O", "BACK-FILE", device]) === PLACEHOLDER) run("losetup", ["-d", device]);
    assert.notEqual(statSync(MOUNT).dev, number, "the drive came back under its device number");

    // The copy, picked from the dialog before anything looked at the drive.
    await clickDialogButton(app.session, "다른 폴더 선택…");
    await answerNextPicker(COPY);
    await clickText(app.session, ".start-card button", "다른 폴더 선택…");
    await waitFor(() => markerId(COPY) !== id, { what: "the copy to get an id of its own" });
    await waitForDialog(app.session, "저장소 정보 파일을 새로 만들었습니다");
    await screenshot(app.session, "storage-copy-while-drive-back.png");
    await clickDialogButton(app.session, "확인");

    await openRecentStorage(app.session, STORAGE);
    await waitFor(() => linesOf(`${STORAGE}/${MEMO}`).includes(line), { what: `"${line}" saved on the drive` });
    assert.equal(markerId(STORAGE), id, "the drive's marker was rewritten");
    assert.ok(!linesOf(`${COPY}/${MEMO}`).includes(line), "the waiting text went into the copy");
    await openMemoRow(app.session, "메모");
  });

  test("the drive taken away while text waits, another storage used, the drive back as another device and opened in the settings: the text is saved on it", async (t) => {
    await chainsSettled();
    const line = "다른 저장소를 쓰는 동안 드라이브를 기다린 줄";
    await typeAtEnd(app.session, `${KEY.enter}${line}`);
    assert.ok(await eject(), "umount: the drive is busy");
    await waitForDialog(app.session, MISSING);
    // What the drive holds now is what it comes back with: on a loaded
    // machine the page may have saved the line before the eject.
    await copyFromEjectedDrive(KEPT);
    if (linesOf(`${KEPT}/${MEMO}`).includes(line)) t.diagnostic("not met: the line was saved before the eject");

    await pickAnotherStorage(app.session, SECOND, "fedcba9876543210fedcba9876543210");

    // Plugged in again, the drive is another device (here a new file system
    // holding what the drive held): its marker tells that it is the storage.
    assert.ok(mountTmpfs(), "mount the drive as another device");
    cpSync(KEPT, STORAGE, { recursive: true });
    await openRecentStorage(app.session, STORAGE);
    await waitFor(() => linesOf(`${STORAGE}/${MEMO}`).includes(line), { what: `"${line}" saved on the drive` });
    assert.ok(!linesOf(`${SECOND}/${MEMO}`).includes(line), "the waiting text went into the other storage");
    await openMemoRow(app.session, "메모");
  });
});
