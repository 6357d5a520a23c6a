// Backups, restores and storage moves as a person makes them from the
// settings: a backup with its progress and an archive that unzip accepts, a
// memo changed and brought back by a restore under the input lock, the
// storage moved to a new folder step by step with the old one kept as a
// storage of its own, a backup that names the file it could not hold, and a
// close while a backup runs.
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { randomBytes } from "node:crypto";
import { existsSync, mkdirSync, readFileSync, readdirSync, rmSync, writeFileSync } from "node:fs";
import { after, before, describe, test } from "node:test";

import { answerNextPicker, exitCode, requestMainWindowClose, stopApp } from "../lib/app.mjs";
import { changeSettings, keepConfig, readConfig } from "../lib/config.mjs";
import {
  KEY,
  assertNoOverflow,
  bothSizes,
  clickDialogButton,
  clickText,
  dialogText,
  editorLines,
  memoText,
  openMemoRow,
  screenshot,
  startOnStorage,
  statusText,
  storageAtStart,
  typeAtEnd,
  waitForDialog,
} from "../lib/page.mjs";
import { waitFor } from "../lib/webdriver.mjs";

const DOCS = process.env.XDG_DOCUMENTS_DIR;
const STORAGE = `${DOCS}/백업 저장소`;
const BACKUPS = `${DOCS}/Vellox 백업`;
const MOVED = `${process.env.HOME}/새 위치`;
const CROWDED = `${process.env.HOME}/다른 파일 있는 곳`;

/** Every archive in the backup folder, oldest name first. */
function archives() {
  if (!existsSync(BACKUPS)) return [];
  return readdirSync(BACKUPS)
    .flatMap((folder) => readdirSync(`${BACKUPS}/${folder}`).map((name) => `${BACKUPS}/${folder}/${name}`))
    .filter((path) => path.endsWith(".zip"))
    .sort();
}

/** The status line's left side: the notice, else the progress. */
function noticeText(session) {
  return session.execute(`return document.querySelector(".statusbar-left")?.innerText.trim() ?? ""`);
}

async function openSettings(session) {
  await clickText(session, ".sidebar-footer button", "설정");
  await waitForDialog(session, "설정");
}

/** Remembers every text the watched element had, from now on. */
function watchTexts(session, css, name) {
  return session.execute(
    `const [css, name] = arguments;
     const seen = (window[name] = []);
     const look = () => {
       const el = document.querySelector(css);
       const text = el ? el.innerText : null;
       if (text !== null && seen.at(-1) !== text) seen.push(text);
     };
     new MutationObserver(look).observe(document.body, { childList: true, subtree: true, characterData: true, attributes: true });
     return true;`,
    [css, name],
  );
}

describe("backup, restore and moving the storage", () => {
  let session;
  let restoreConfig;

  before(async () => {
    restoreConfig = keepConfig();
    for (const path of [STORAGE, BACKUPS, MOVED, CROWDED]) rmSync(path, { recursive: true, force: true });
    storageAtStart(STORAGE, { "일기.md": ["일기", "맑음"] });
    // Enough data that a backup takes a moment to watch.
    mkdirSync(`${STORAGE}/자료`, { recursive: true });
    for (let i = 0; i < 16; i += 1) writeFileSync(`${STORAGE}/자료/${i}.bin`, randomBytes(4 << 20));
    session = await startOnStorage(STORAGE);
  });

  after(async () => {
    await stopApp(session);
    for (const path of [STORAGE, BACKUPS, MOVED, CROWDED]) rmSync(path, { recursive: true, force: true });
    restoreConfig();
  });

  test("a backup started from the settings shows its progress and leaves an archive that unzip accepts", async () => {
    // A notice has the status line before a progress: let the opening's go.
    await waitFor(async () => (await noticeText(session)) === "", { timeout: 15_000, what: "no notice in the status line" });
    await openSettings(session);
    await watchTexts(session, ".statusbar-left", "__status");
    await clickDialogButton(session, "지금 백업");
    await waitFor(async () => /백업 중… \d+%/.test(await statusText(session)), { what: "the backup's progress" });
    await screenshot(session, "status-backup-progress.png");
    // 64 MB that does not compress, written and flushed to disk: on a machine
    // whose disk is still busy with the build it can take well over the
    // usual wait.
    await waitFor(async () => {
      const text = await statusText(session);
      if (text.includes("백업이 완료되었습니다")) return true;
      throw new Error(`the status line: ${JSON.stringify(text)}`);
    }, {
      timeout: 120_000,
      what: "the backup to end",
    });
    const seen = await session.execute("return window.__status");
    assert.ok(seen.some((t) => /^백업 중… \d+%$/.test(t.trim())), JSON.stringify(seen));
    const [archive] = archives();
    assert.ok(archive, "an archive in the backup folder");
    execFileSync("unzip", ["-tq", archive]);
    await waitFor(async () => (await dialogText(session))[0]?.match(/마지막 백업\s*\d{4}-\d\d-\d\d \d\d:\d\d/), {
      what: "the last backup in the settings",
    });
    await session.keys([KEY.escape]);
  });

  test("a memo changed after the backup comes back as it was, with the input lock on while the restore runs", async () => {
    await openMemoRow(session, "일기");
    await typeAtEnd(session, `${KEY.enter}비`);
    await waitFor(() => readFileSync(`${STORAGE}/일기.md`, "utf8") === memoText(["일기", "맑음", "비"]), {
      what: "the change on disk",
    });
    await openSettings(session);
    await answerNextPicker(archives()[0]);
    await clickDialogButton(session, "백업에서 복원…");
    await waitForDialog(session, "백업에서 복원할까요?");
    const confirm = (await dialogText(session)).at(-1);
    assert.match(confirm, /저장 폴더 전체를 이 백업\(\d{4}-\d\d-\d\d \d\d:\d\d\) 당시 상태로 바꿉니다\./);
    await bothSizes(session, "dialog-restore-confirm");
    await assertNoOverflow(session);
    await session.execute(
      `window.__locked = false;
       new MutationObserver(() => { if (document.querySelector(".input-lock[aria-busy=true]")) window.__locked = true; })
         .observe(document.body, { childList: true, subtree: true });
       return true;`,
    );
    await clickDialogButton(session, "복원");
    await waitForDialog(session, "복원이 완료되었습니다");
    assert.equal(await session.execute("return window.__locked"), true);
    assert.equal(await session.execute("return document.querySelector('.input-lock')"), null);
    const [done] = await dialogText(session);
    assert.match(done, /복원 전 상태는 자동 백업\(\d{4}-\d\d-\d\d \d\d:\d\d\)에 남아 있습니다\./);
    await bothSizes(session, "dialog-restore-done");
    await clickDialogButton(session, "확인");
    assert.equal(readFileSync(`${STORAGE}/일기.md`, "utf8"), memoText(["일기", "맑음"]));
    await waitFor(async () => JSON.stringify(await editorLines(session)) === JSON.stringify(["일기", "맑음"]), {
      what: "the restored text in the editor",
    });
    assert.match(await statusText(session), /백업에서 복원했습니다 · \d+\/\d+ \d\d:\d\d/);
    // the automatic backup before the restore is there too
    assert.equal(archives().length, 2);
  });

  test("a backup that cannot hold a file names it in the status line and keeps every other odd name", async () => {
    const odd = `${STORAGE}/회의: 메모.`;
    const unreadable = Buffer.concat([Buffer.from(`${STORAGE}/사진`), Buffer.from([0xff]), Buffer.from(".bin")]);
    writeFileSync(odd, "콜론과 끝의 점");
    writeFileSync(unreadable, "이름이 UTF-8이 아님");
    const before = new Set(archives());
    await waitFor(async () => (await noticeText(session)) === "", { timeout: 15_000, what: "no notice in the status line" });
    await openSettings(session);
    await clickDialogButton(session, "지금 백업");
    await waitFor(async () => (await noticeText(session)).startsWith("백업이 완료되었지만"), { what: "the backup to end" });
    assert.equal(await noticeText(session), "백업이 완료되었지만 이름 때문에 넣지 못한 항목이 1개 있습니다 · 사진\ufffd.bin");
    await session.keys([KEY.escape]);
    await screenshot(session, "status-backup-left-out.png");
    const [archive] = archives().filter((path) => !before.has(path));
    execFileSync("unzip", ["-tq", archive]);
    assert.ok(execFileSync("unzip", ["-Z1", archive], { encoding: "utf8" }).split("\n").includes("회의: 메모."));
    rmSync(odd);
    rmSync(unreadable);
  });

  test("moving the storage: a folder with other files asks about a Vellox folder, one inside the storage is refused", async () => {
    mkdirSync(CROWDED, { recursive: true });
    writeFileSync(`${CROWDED}/다른 파일.txt`, "x");
    await openSettings(session);
    await clickDialogButton(session, "저장 폴더 변경…");
    await waitForDialog(session, "저장 폴더를 어떻게 바꿀까요?");
    await answerNextPicker(CROWDED);
    await clickText(session, ".purpose-card", "메모를 새 폴더로 옮기기드라이브 공간이 부족할 때처럼 지금 메모를 다른 위치로 옮깁니다. 옮기기 전에 자동으로 백업합니다.");
    await waitForDialog(session, "다른 파일이 있는 폴더입니다");
    assert.ok((await dialogText(session)).at(-1).includes(`(${CROWDED}/Vellox)`));
    await bothSizes(session, "dialog-storage-subfolder");
    await clickDialogButton(session, "취소");

    await clickDialogButton(session, "저장 폴더 변경…");
    await waitForDialog(session, "저장 폴더를 어떻게 바꿀까요?");
    await answerNextPicker(`${STORAGE}/자료`);
    await clickText(session, ".purpose-card", "메모를 새 폴더로 옮기기드라이브 공간이 부족할 때처럼 지금 메모를 다른 위치로 옮깁니다. 옮기기 전에 자동으로 백업합니다.");
    await waitForDialog(session, "메모를 옮기지 못했습니다");
    assert.match((await dialogText(session)).at(-1), /원인: .+\. 기존 폴더를 계속 사용합니다\./);
    await bothSizes(session, "dialog-storage-move-failed");
    await clickDialogButton(session, "확인");
    assert.equal(readConfig().currentStorage, STORAGE);
  });

  test("moving the storage to a new folder shows its steps, then the old folder is kept as a storage of its own", async () => {
    mkdirSync(MOVED, { recursive: true });
    await watchTexts(session, ".move-steps", "__steps");
    await clickDialogButton(session, "저장 폴더 변경…");
    await waitForDialog(session, "저장 폴더를 어떻게 바꿀까요?");
    await answerNextPicker(MOVED);
    await clickText(session, ".purpose-card", "메모를 새 폴더로 옮기기드라이브 공간이 부족할 때처럼 지금 메모를 다른 위치로 옮깁니다. 옮기기 전에 자동으로 백업합니다.");
    await waitForDialog(session, "메모를 옮기는 중…").catch(() => undefined);
    await screenshot(session, "dialog-storage-moving.png");
    await waitForDialog(session, "새 폴더로 옮겼습니다");
    const steps = await session.execute("return window.__steps");
    assert.ok(steps.length >= 1 && steps[0].startsWith("백업"), JSON.stringify(steps));
    assert.ok(steps.some((s) => s.includes("복사")), JSON.stringify(steps));
    const [question] = (await dialogText(session)).slice(-1);
    assert.ok(question.includes("메모·이미지·휴지통은 모두"), question);
    await bothSizes(session, "dialog-storage-old-folder");
    await assertNoOverflow(session);
    await clickDialogButton(session, "그대로 두기");
    await waitFor(async () => !(await dialogText(session)).some((t) => t.startsWith("새 폴더로 옮겼습니다")), {
      what: "the question to close",
    });
    assert.equal(readConfig().currentStorage, MOVED);
    assert.equal(readFileSync(`${MOVED}/일기.md`, "utf8"), memoText(["일기", "맑음"]));
    assert.ok(existsSync(`${STORAGE}/일기.md`), "the old folder stays");
    assert.ok(existsSync(`${STORAGE}/.vellox-storage`), "as a storage of its own");
    await session.keys([KEY.escape]);
    await openSettings(session);
    await waitFor(async () => (await dialogText(session))[0].includes("열기"), { what: "the old storage in the list" });
    await session.keys([KEY.escape]);
  });

  test("closing while a backup runs asks first; '완료 후 종료' quits once the archive is written", async () => {
    await changeSettings(session, { closeToTray: false, hideNoticeShown: true });
    const before = archives().length;
    await waitFor(async () => (await noticeText(session)) === "", { timeout: 15_000, what: "no notice in the status line" });
    await openSettings(session);
    await clickDialogButton(session, "지금 백업");
    await waitFor(async () => /백업 중… \d+%/.test(await statusText(session)), { what: "the backup's progress" });
    await requestMainWindowClose();
    await waitForDialog(session, "백업이 진행 중입니다");
    assert.match((await dialogText(session)).at(-1), /지금 종료하면 백업을 마치지 못합니다\. \(\d+% 진행\)/);
    await screenshot(session, "dialog-backup-close.png");
    // The program may end before the driver has its answer to the click.
    await clickDialogButton(session, "완료 후 종료").catch(() => undefined);
    assert.equal(await exitCode(session), 0);
    assert.equal(archives().length, before + 1);
    execFileSync("unzip", ["-tq", archives().at(-1)]);
  });
});
