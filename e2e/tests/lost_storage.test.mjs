// The storage folder taken away while a memo is being typed, and another
// folder put at its path: a new folder, a link to a plain folder, a link to a
// folder holding a copy of the storage's marker. The page says the storage
// is missing and that the folder there is not it, and writes nothing into
// that folder (no marker, no memo); the text being typed waits, and is saved
// into the storage once it is back at its path and "다시 시도" is clicked.
// The folder deleted and made again, then picked, is the user's answer: the
// text is saved into it. The close warning names text waiting for a lost
// storage, and its "다시 시도" saves it once the storage is back.
// (Drives taken away and plugged in again: storage_drive.test.mjs.)
import assert from "node:assert/strict";
import {
  copyFileSync,
  existsSync,
  mkdirSync,
  readFileSync,
  readdirSync,
  renameSync,
  rmSync,
  statSync,
  symlinkSync,
  writeFileSync,
} from "node:fs";
import { describe, test } from "node:test";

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
  openRecentStorage,
  pickAnotherStorage,
  typeAtEnd,
  waitForDialog,
} from "../lib/page.mjs";
import { answerNextPicker, exitCode, instanceRunning, requestMainWindowClose } from "../lib/app.mjs";
import { changeSettings } from "../lib/config.mjs";
import { appOnStorage } from "../lib/suite.mjs";
import { waitFor } from "../lib/webdriver.mjs";

const STORAGE = `${process.env.XDG_DOCUMENTS_DIR}/잃어버린 저장소`;
const AWAY = `${STORAGE} (옮김)`;
const OTHER = `${process.env.HOME}/다른 폴더`;
const SECOND = `${process.env.HOME}/두 번째 저장소`;
const MEMO = "메모.md";
const MISSING = "저장 폴더를 찾을 수 없습니다";
const STILL_MISSING = "아직 폴더를 찾을 수 없습니다.";
const NOT_THE_STORAGE = `'${STORAGE}'에 있는 폴더는 연결했던 저장 폴더가 아닙니다.`;
const NOT_BACK_YET = "아직 저장 폴더가 돌아오지 않았습니다.";
const UNSAVED = "저장하지 못한 내용이 있습니다";

const linesOf = (file) =>
  existsSync(file) ? readFileSync(file, "utf8").split(/\r?\n/).filter((l) => l !== "" && !l.startsWith("<!--")) : [];

/** Every file below a folder (links not followed) with its bytes. */
function snapshot(folder) {
  const out = {};
  for (const name of readdirSync(folder, { recursive: true })) {
    const path = `${folder}/${name}`;
    out[name] = statSync(path).isDirectory() ? "<folder>" : readFileSync(path, "utf8");
  }
  return out;
}

/** A folder of someone else's, with a memo of the same name as the open one. */
function otherFolder({ withMarker }) {
  rmSync(OTHER, { recursive: true, force: true });
  mkdirSync(OTHER);
  writeFileSync(`${OTHER}/${MEMO}`, memoText(["남의 메모", "남의 글"]));
  if (withMarker) copyFileSync(`${STORAGE}/.vellox-storage`, `${OTHER}/.vellox-storage`);
}

const REPLACEMENTS = [
  {
    name: "a new folder",
    put: () => {
      renameSync(STORAGE, AWAY);
      mkdirSync(STORAGE);
    },
  },
  {
    name: "a link to a plain folder",
    put: () => {
      otherFolder({ withMarker: false });
      renameSync(STORAGE, AWAY);
      symlinkSync(OTHER, STORAGE);
    },
  },
  {
    name: "a link to a folder with a copy of the storage's marker",
    put: () => {
      otherFolder({ withMarker: true });
      renameSync(STORAGE, AWAY);
      symlinkSync(OTHER, STORAGE);
    },
  },
];

describe("the storage folder replaced while a memo is being typed", () => {
  const app = appOnStorage(STORAGE, { [MEMO]: ["메모", "첫 줄"] }, {
    alsoRemove: [AWAY, OTHER, SECOND],
    started: (session) => openMemoRow(session, "메모"),
  });

  // Types a line into the open memo and at once takes the storage away as
  // `takeAway` does; the save a second later finds it missing.
  async function typeAndTakeAway(line, takeAway) {
    await typeAtEnd(app.session, `${KEY.enter}${line}`);
    takeAway();
    await waitForDialog(app.session, MISSING);
  }

  // The storage back and "다시 시도": the dialog goes, the line is in the
  // memo on disk and in the editor.
  async function retryUntilSaved(line, file) {
    await clickDialogButton(app.session, "다시 시도");
    await waitFor(async () => (await dialogText(app.session)).length === 0, { what: "the dialog to go" });
    await waitFor(() => linesOf(file).includes(line), { what: `"${line}" saved into ${file}` });
    await openMemoRow(app.session, "메모");
    await waitFor(async () => (await editorLines(app.session)).includes(line), { what: `"${line}" in the editor` });
  }

  for (const [i, replacement] of REPLACEMENTS.entries()) {
    test(`replaced by ${replacement.name}: missing until the storage is back, and then the typed text is saved`, async () => {
      const line = `사라지는 동안 쓴 줄 ${i + 1}`;
      let there;
      await typeAndTakeAway(line, () => {
        replacement.put();
        there = snapshot(STORAGE);
      });
      const [text] = await dialogText(app.session);
      assert.ok(text.includes(NOT_THE_STORAGE), text);
      assert.ok(!text.includes("폴더가 없습니다"), text);
      if (i === 0) {
        await bothSizes(app.session, "dialog-storage-missing");
        await assertNoOverflow(app.session);
      }
      // Trying again while the other folder is there finds no storage.
      await clickDialogButton(app.session, "다시 시도");
      await waitFor(async () => (await dialogText(app.session)).some((t) => t.includes(NOT_BACK_YET)), {
        what: "the alert line",
      });
      if (i === 0) await bothSizes(app.session, "dialog-storage-missing-retried");
      assert.deepEqual(snapshot(STORAGE), there, "the app wrote into the folder at the storage's path");

      rmSync(STORAGE, { recursive: true });
      renameSync(AWAY, STORAGE);
      await retryUntilSaved(line, `${STORAGE}/${MEMO}`);
      assert.deepEqual(linesOf(`${STORAGE}/${MEMO}`).slice(0, 2), ["메모", "첫 줄"]);
      if (existsSync(OTHER)) assert.deepEqual(linesOf(`${OTHER}/${MEMO}`), ["남의 메모", "남의 글"]);
    });
  }

  test("found missing with everything saved: once back the editor shows what was saved, and the next key keeps it", async () => {
    const saved = "잃기 전에 저장된 줄";
    await typeAtEnd(app.session, `${KEY.enter}${saved}`);
    await waitFor(() => linesOf(`${STORAGE}/${MEMO}`).includes(saved), { what: `"${saved}" saved` });
    renameSync(STORAGE, AWAY);
    mkdirSync(STORAGE);
    // Nothing waits to be saved: the page finds the storage missing on its own.
    await waitForDialog(app.session, MISSING);
    rmSync(STORAGE, { recursive: true });
    renameSync(AWAY, STORAGE);
    await clickDialogButton(app.session, "다시 시도");
    await waitFor(async () => (await dialogText(app.session)).length === 0, { what: "the dialog to go" });
    await waitFor(async () => (await editorLines(app.session)).includes(saved), { what: `"${saved}" in the editor` });
    const next = "돌아온 뒤 쓴 줄";
    await typeAtEnd(app.session, `${KEY.enter}${next}`);
    await waitFor(() => linesOf(`${STORAGE}/${MEMO}`).includes(next), { what: `"${next}" saved` });
    assert.ok(linesOf(`${STORAGE}/${MEMO}`).includes(saved), "the line saved before the loss was saved over");
  });

  test("another storage picked while the typed text waits: the settings open the storage again once back, and the text is saved there", async () => {
    const line = "다른 저장소를 쓰는 동안 기다린 줄";
    await typeAndTakeAway(line, () => {
      renameSync(STORAGE, AWAY);
      mkdirSync(STORAGE);
    });
    // A storage of the user's own, picked from the connection screen.
    await pickAnotherStorage(app.session, SECOND, "0123456789abcdef0123456789abcdef");
    assert.ok(!linesOf(`${SECOND}/${MEMO}`).includes(line), "the waiting text went into the other storage");

    rmSync(STORAGE, { recursive: true });
    renameSync(AWAY, STORAGE);
    await openRecentStorage(app.session, STORAGE);
    await waitFor(() => linesOf(`${STORAGE}/${MEMO}`).includes(line), { what: `"${line}" saved into the storage` });
    assert.ok(!linesOf(`${SECOND}/${MEMO}`).includes(line), "the waiting text went into the other storage");
    await openMemoRow(app.session, "메모");
  });

  test("the storage deleted while the text waits: a folder made again there is not the storage, but picking it saves the text into it", async () => {
    const line = "지운 뒤 기다린 줄";
    await typeAndTakeAway(line, () => rmSync(STORAGE, { recursive: true }));
    const [gone] = await dialogText(app.session);
    assert.ok(gone.includes(`'${STORAGE}' 폴더가 없습니다.`), gone);
    mkdirSync(STORAGE);
    await clickDialogButton(app.session, "다시 시도");
    await waitFor(async () => (await dialogText(app.session)).some((t) => t.includes(NOT_BACK_YET)), {
      what: "the alert line",
    });
    assert.ok((await dialogText(app.session))[0].includes(NOT_THE_STORAGE));
    assert.deepEqual(readdirSync(STORAGE), [], "the app wrote into the folder made again");

    // The user's answer: that folder is the storage now.
    await clickDialogButton(app.session, "다른 폴더 선택…");
    await answerNextPicker(STORAGE);
    await clickText(app.session, ".start-card button", "다른 폴더 선택…");
    await waitFor(() => linesOf(`${STORAGE}/${MEMO}`).includes(line), { what: `"${line}" saved into the folder picked` });
    const saved = linesOf(`${STORAGE}/${MEMO}`);
    assert.deepEqual([saved[0], saved[1], saved.at(-1)], ["메모", "첫 줄", line]);
    await waitForDialog(app.session, "저장소 정보 파일을 다시 만들었습니다");
    await clickDialogButton(app.session, "확인");
    await waitFor(async () => (await editorLines(app.session)).includes(line), { what: `"${line}" in the editor` });
  });
});

/** Clicks a button of the dialog with this title (another may lie under it with a button of the same text). */
async function clickButtonOf(session, title, label) {
  const button = await waitFor(
    () =>
      session.execute(
        `const [title, label] = arguments;
         const dialog = [...document.querySelectorAll('[role="dialog"]')].find((d) => d.querySelector(".dialog-title")?.textContent === title);
         return dialog ? [...dialog.querySelectorAll("button")].find((b) => b.textContent.trim() === label && !b.disabled) ?? false : false;`,
        [title, label],
      ),
    { what: `"${label}" of the dialog "${title}"` },
  );
  await session.click(Object.values(button)[0]);
}

describe("closing while typed text waits for a lost storage", () => {
  const app = appOnStorage(STORAGE, { [MEMO]: ["메모", "첫 줄"] }, {
    alsoRemove: [AWAY],
    started: async (session) => {
      await changeSettings(session, { closeToTray: false, hideNoticeShown: true });
      await openMemoRow(session, "메모");
    },
  });

  test("the warning names the memo and the cause; its \"다시 시도\" once the storage is back saves the text and quits", async () => {
    const line = "닫기 전에 기다린 줄";
    await typeAtEnd(app.session, `${KEY.enter}${line}`);
    renameSync(STORAGE, AWAY);
    await waitForDialog(app.session, MISSING);
    await requestMainWindowClose();
    await waitForDialog(app.session, UNSAVED);
    const warning = (await dialogText(app.session)).find((t) => t.startsWith(UNSAVED));
    assert.ok(warning.includes("저장 폴더를 찾을 수 없어 '메모'를 저장하지 못했습니다."), warning);
    await bothSizes(app.session, "dialog-close-lost-storage");
    await assertNoOverflow(app.session);

    // Still missing: the warning stays.
    await clickButtonOf(app.session, UNSAVED, "다시 시도");
    await waitFor(async () => (await dialogText(app.session)).some((t) => t.startsWith(UNSAVED)), { what: "the warning" });
    assert.equal(await instanceRunning(), true);

    renameSync(AWAY, STORAGE);
    // The program may end before the driver has its answer to the click.
    await clickButtonOf(app.session, UNSAVED, "다시 시도").catch(() => undefined);
    assert.equal(await exitCode(app.session), 0);
    assert.ok(linesOf(`${STORAGE}/${MEMO}`).includes(line), "the text was not saved before the program ended");
  });
});
