// The soak run: the real app for a long while, used through its page as a
// person uses it (clicking rows, typing in the editor, renaming through the
// title line and the tree's menu, moving with the move dialog or a drag,
// deleting to the trash and restoring from the trash view, starting backups
// from the settings), while this process also writes, renames and deletes
// memos of its own on disk behind the app's back. At the end nothing written
// may be lost, nothing outside the storage may have changed, no temporary
// file may be left, and the app's memory must not have grown.
//
// The page's command bridge is used only to read state for the checks.
// Run by bench/soak.sh (never by the tests): SOAK_MINUTES sets the length,
// SOAK_SEED the choices, SOAK_REPORT the file the figures are written to,
// SOAK_ONLY (a list such as "type,outside") the kinds of work done, to find
// which of them the memory follows, SOAK_WARMUP the rounds of each kind done
// before the clock starts.
// Each minute the memory of every process (and the page's heap, where the
// web view tells it) is added to e2e/out/soak-memory.csv, for the curve.
import assert from "node:assert/strict";
import { execFile } from "node:child_process";
import { createHash } from "node:crypto";
import {
  appendFileSync,
  existsSync,
  lstatSync,
  mkdirSync,
  readFileSync,
  readdirSync,
  renameSync,
  rmSync,
  unlinkSync,
  writeFileSync,
} from "node:fs";
import { basename, dirname, join } from "node:path";
import { test } from "node:test";
import { promisify } from "node:util";

import { exitCode, inputMethod, instancePid, invoke, outPath, requestMainWindowClose, startApp, stopApp } from "../../e2e/lib/app.mjs";
import { configPath } from "../../e2e/lib/config.mjs";
import {
  KEY,
  clickText,
  dialogText,
  editorLines,
  memoText,
  openFolderRow,
  rowSelector,
  typeAtEnd,
  waitForDialog,
  waitForSelector,
} from "../../e2e/lib/page.mjs";
import { waitFor } from "../../e2e/lib/webdriver.mjs";

const MINUTES = Number(process.env.SOAK_MINUTES || 30);
const SEED = Number(process.env.SOAK_SEED || 1);
// Before the clock starts, each kind of work may be done this many times
// (none by default): the web view keeps some of what it paints up to a level
// (the settings' dialog most of all: about 50 and 20 MB its first two
// times, 1 to 1.5 MB each from the tenth on), and a run after such a
// warm-up tells that from what grows with the work.
const WARMUP = Number(process.env.SOAK_WARMUP || 0);
const REPORT = process.env.SOAK_REPORT || `${process.env.VELLOX_E2E_OUT}/soak.txt`;
const HOME = process.env.HOME;
const STORAGE_NAME = "메모 저장소";
const STORAGE = `${HOME}/Documents/${STORAGE_NAME}`;
const BACKUPS = `${HOME}/백업`;
const BESIDE = `${HOME}/Documents/곁의 파일`;
const FOLDERS = ["", "일기", "일기/지난 달", "할 일", "잡동사니"];
// A backup every three minutes; three in a shorter run.
const BACKUP_EVERY_MS = Math.min(3 * 60 * 1000, (MINUTES * 60 * 1000) / 4);
const execFileAsync = promisify(execFile);
// The memory baseline is taken after five minutes, or a sixth of a shorter run.
const BASELINE_AT_MS = Math.min(5 * 60 * 1000, (MINUTES * 60 * 1000) / 6);
const BACKSPACE = "\uE003";
const CONFLICT_COPY = / \(충돌 사본\)( \(\d+\))?$/;
const STEP_LOG = outPath("soak-steps.log");
// The kinds of work: the page's (a new memo is made whatever is chosen while
// there are fewer than eight), the backups and the other process's.
const KINDS = ["create", "type", "rename", "move", "trash", "open", "backup", "outside"];
const ONLY = (process.env.SOAK_ONLY || KINDS.join(",")).split(",").filter(Boolean);
for (const kind of ONLY) if (!KINDS.includes(kind)) throw new Error(`unknown kind ${kind}: one of ${KINDS.join(", ")}`);
const doing = (kind) => ONLY.includes(kind);
const PAGE_KINDS = ["create", "type", "rename", "move", "trash", "open"].filter(doing);

// Small seeded generators, so a run's choices can be repeated; the other
// process has its own, so its choices do not depend on the page's timing.
function generator(seed) {
  let state = seed >>> 0 || 1;
  return () => {
    state ^= state << 13;
    state >>>= 0;
    state ^= state >>> 17;
    state ^= state << 5;
    state >>>= 0;
    return state / 2 ** 32;
  };
}
const random = generator(SEED);
const outsideRandom = generator(SEED * 7919 + 1);
const pick = (list, r = random) => list[Math.floor(r() * list.length)];
// Hangul, ASCII and a symbol, typed as keys; a character outside the basic
// plane comes through the input method, as an emoji picker sends it.
const WORDS = ["장보기", "회의", "메모", "내일", "약속", "책", "여행", "점심", "생각", "숙제", "snow", "plan", "42", "☕", "ㅋㅋ"];
const COMPOSED = ["여행", "점심", "숙제", "생각", "😀", "🍜"];
const words = (n, r = random) => Array.from({ length: n }, () => pick(WORDS, r)).join(" ");
const sha = (bytes) => createHash("sha256").update(bytes).digest("hex");
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// ---- what the page was made to write: path -> lines; trashed: name -> memo

const memos = new Map();
const trashed = new Map();
const counts = {};
const failures = [];
const count = (what) => (counts[what] = (counts[what] || 0) + 1);
const stemOf = (path) => basename(path).replace(/\.md$/, "");
const folderOf = (path) => (path.includes("/") ? dirname(path) : "");
const inFolder = (folder, name) => (folder ? `${folder}/${name}.md` : `${name}.md`);

let session;

// Every memo's name ends in a number of its own, so a row's title finds
// exactly one row in the whole tree; the second line carries a word of its
// own, which the search must find in that memo alone at the end.
let nameSerial = 0;
const newName = () => `${words(2)} ${++nameSerial}`;
const tagOf = new Map(); // path -> its word
const history = new Map(); // word -> what happened to its memo
const log = (tag, what) => history.set(tag, [...(history.get(tag) ?? []), what]);
function step(what) {
  appendFileSync(STEP_LOG, `${new Date().toISOString()} ${what}\n`);
}

function moved(from, to, lines) {
  const tag = tagOf.get(from);
  memos.delete(from);
  memos.set(to, lines);
  tagOf.delete(from);
  tagOf.set(to, tag);
  log(tag, `${from} -> ${to}`);
}

// ---- the page, as a person uses it

// The lines of a memo file as the app writes it: CRLF lines, then the
// created stamp as the last line.
function memoLines(text) {
  const lines = text.replace(/^\uFEFF/, "").split("\r\n");
  if (lines.at(-1) === "") lines.pop();
  if (/^<!-- vellox created: .* -->$/.test(lines.at(-1) ?? "")) lines.pop();
  return lines;
}
const linesOnDisk = (path) => {
  try {
    return memoLines(readFileSync(join(STORAGE, path), "utf8"));
  } catch {
    return null;
  }
};
const same = (a, b) => JSON.stringify(a) === JSON.stringify(b);

async function waitForDisk(path, lines, what, { gone } = {}) {
  await waitFor(() => same(linesOnDisk(path), lines) && (!gone || !existsSync(join(STORAGE, gone))), {
    timeout: 30000,
    what: `${what}: ${path} holding ${JSON.stringify(lines)}${gone ? ` and ${gone} gone` : ""}`,
  });
}

// Dialogs the page may put up by itself: a change from outside meeting
// unsaved text (the typed text is kept; the other side goes to a conflict
// copy) and the backup reminder (put off).
async function settleDialogs() {
  for (let i = 0; i < 5; i++) {
    const open = await dialogText(session);
    if (open.length === 0) return;
    const text = open.at(-1);
    if (text.startsWith("다른 프로그램에서 이 메모가 바뀌었습니다")) {
      count("conflict question answered 'keep mine'");
      step(`conflict question: ${text.replace(/\s+/g, " ")}`);
      await clickLabel('[role="dialog"] button', "내 내용 유지");
    } else if (text.startsWith("백업할 때가 되었습니다")) {
      count("backup reminder put off");
      await clickLabel('[role="dialog"] button', "다음에");
    } else {
      throw new Error(`a dialog nobody asked for: ${text}`);
    }
    await sleep(300);
  }
}

// Clicks an element as a person does after scrolling it into sight. The
// tree changes under the pointer while the other process works: an element
// drawn anew or moved away meanwhile is looked up and clicked again.
async function clickOn(css) {
  for (let attempt = 1; ; attempt++) {
    try {
      await session.execute(`document.querySelector(arguments[0]).scrollIntoView({ block: "center" }); return true;`, [css]);
      await session.click(await session.find(css));
      return;
    } catch (error) {
      if (attempt >= 5 || !/not interactable|stale element|no such element|null/.test(error.message)) throw error;
      count("clicks tried again");
      await sleep(300);
    }
  }
}

// The same for the element of that text, as page.mjs finds it.
async function clickLabel(css, text) {
  for (let attempt = 1; ; attempt++) {
    try {
      await clickText(session, css, text);
      return;
    } catch (error) {
      if (attempt >= 5 || !/not interactable|stale element/.test(error.message)) throw error;
      count("clicks tried again");
      await sleep(300);
    }
  }
}

// The rows are in order of change, newest first, and the other process's
// memos jump to the top of their folder as it writes them: a row can move
// between the pointer reaching it and the press. A click that opened
// another row is tried again, the last times straight on the row's element,
// where no move can come between. A click that landed on a folder's row
// closed that folder, and the row looked for may be gone with it: `again`
// brings it back into the tree before the next try.
async function clickRow(css, done, what, again = async () => {}) {
  for (let attempt = 1; ; attempt++) {
    if (attempt > 1) await again();
    if (attempt <= 3) await clickOn(css);
    else await session.execute(`document.querySelector(arguments[0]).click(); return true;`, [css]);
    try {
      await waitFor(done, { timeout: attempt < 5 ? 5000 : 20000, what });
      return;
    } catch (error) {
      const selected = await session.execute(`return document.querySelector('[role="treeitem"].is-selected')?.title ?? null`);
      step(`the click on ${css} left ${JSON.stringify(selected)} selected (attempt ${attempt})`);
      if (attempt >= 5) throw error;
      count("row clicks tried again");
    }
  }
}

/** Opens the folders down to the item, so its row is in the tree. */
async function showRow(path) {
  const parts = path.split("/").slice(0, -1);
  for (let i = 0; i < parts.length; i++) {
    await openFolderRow(session, parts[i], { press: clickRow, label: parts.slice(0, i + 1).join("/") });
  }
  const name = path.endsWith(".md") ? stemOf(path) : basename(path);
  await waitForSelector(session, rowSelector(name), `the row of ${path}`);
  return rowSelector(name);
}

async function openMemo(path) {
  const row = await showRow(path);
  const expected = memos.get(path);
  await clickRow(
    row,
    async () => same(await editorLines(session), expected),
    `${path} in the editor with ${JSON.stringify(expected)}`,
    () => showRow(path),
  ).catch(
    async (error) => {
      throw new Error(`${error.message}; it shows ${JSON.stringify(await editorLines(session))}`);
    },
  );
  await waitForSelector(session, `${row}.is-selected`, `${path} selected`);
}

// The row's menu button, pressed where it is now.
async function openMenu(path) {
  const row = await showRow(path);
  await session.execute(`document.querySelector(arguments[0] + " .tree-more").click(); return true;`, [row]);
  await waitForSelector(session, '[role="menu"]', `the menu of ${path}`);
}

async function createMemo() {
  let folder = pick(FOLDERS);
  const rootMemo = memoPaths().find((p) => !p.includes("/"));
  if (folder === "" && memos.size > 0 && !rootMemo) folder = pick(FOLDERS.slice(1));
  const title = newName();
  const tag = `꼬리표${nameSerial}끝`;
  const lines = [title, `${tag} ${words(3)}`];
  step(`create in "${folder}": ${title}`);
  if (folder === "") {
    // The header's button makes the memo where the selection is: beside
    // a memo at the top.
    if (rootMemo) await openMemo(rootMemo);
    await clickLabel(".sidebar-header button", "메모");
  } else {
    await openMenu(folder);
    await clickLabel('[role="menuitem"] .menu-label', "새 메모");
  }
  await waitForSelector(session, rowSelector("새 메모"), "the new memo's row");
  const editor = await session.find(".ProseMirror");
  await session.sendKeys(editor, `${title}${KEY.enter}${lines[1]}`);
  const path = inFolder(folder, title);
  await waitForDisk(path, lines, "the new memo");
  memos.set(path, lines);
  tagOf.set(path, tag);
  log(tag, `created ${path}`);
  count("memos made");
}

// Typing in bursts: some pauses long enough for a save, some not, and at
// times the next action comes before the last burst is saved.
async function typeInto(path) {
  step(`type into ${path}`);
  await openMemo(path);
  const lines = [...memos.get(path)];
  const bursts = 1 + Math.floor(random() * 4);
  for (let i = 0; i < bursts; i++) {
    const r = random();
    if (r < 0.2) {
      // Composed: the text shows while composing and counts once committed.
      const word = pick(COMPOSED);
      await typeAtEnd(session, " ");
      if (/^\p{Script=Hangul}+$/u.test(word)) {
        await inputMethod("preedit", word.slice(0, 1));
        await inputMethod("preedit", word);
      }
      await inputMethod("commit", word);
      lines[lines.length - 1] += ` ${word}`;
      count("words through the input method");
    } else if (r < 0.45) {
      const line = words(1 + Math.floor(random() * 3));
      lines.push(line);
      await typeAtEnd(session, `${KEY.enter}${line}`);
      count("typing bursts");
    } else {
      const more = ` ${words(1)}`;
      lines[lines.length - 1] += more;
      await typeAtEnd(session, more);
      count("typing bursts");
    }
    await sleep(random() < 0.5 ? 200 + random() * 600 : 1200 + random() * 1500);
  }
  memos.set(path, [...lines]);
  step(`typed into ${path}: ${JSON.stringify(lines.slice(-1))}`);
  if (random() < 0.7) await waitForDisk(path, lines, "the typing saved");
}

// The number at the end of the title line is changed in place: the file
// takes the new name once the pause lets the save run.
async function renameByTitle(path) {
  step(`rename by title: open ${path}`);
  await openMemo(path);
  const lines = [...memos.get(path)];
  const old = lines[0];
  const number = old.slice(old.lastIndexOf(" ") + 1);
  const renamed = `${old.slice(0, old.lastIndexOf(" "))} ${++nameSerial}`;
  step(`rename by title ${path} -> ${renamed}`);
  await clickOn(".ProseMirror > :first-child");
  await session.keys([KEY.end, ...Array(number.length).fill(BACKSPACE), ...String(nameSerial)]);
  lines[0] = renamed;
  const to = inFolder(folderOf(path), renamed);
  await waitForDisk(to, lines, "the rename through the title", { gone: path });
  await waitForSelector(session, `${rowSelector(renamed)}.is-selected`, "the renamed row selected");
  moved(path, to, lines);
  count("renames through the title line");
}

async function renameByMenu(path) {
  const renamed = newName();
  step(`rename by menu ${path} -> ${renamed}`);
  await openMenu(path);
  await clickLabel('[role="menuitem"] .menu-label', "이름 변경");
  const field = await session.find('input[aria-label="메모 이름"]');
  await session.execute(`document.querySelector('input[aria-label="메모 이름"]').select(); return true;`);
  await session.sendKeys(field, `${renamed}${KEY.enter}`);
  const lines = [renamed, ...memos.get(path).slice(1)];
  const to = inFolder(folderOf(path), renamed);
  await waitForDisk(to, lines, "the rename through the menu", { gone: path });
  moved(path, to, lines);
  count("renames through the tree's menu");
}

async function moveMemo(path) {
  const from = folderOf(path);
  const folder = pick(FOLDERS.filter((f) => f !== from));
  const lines = memos.get(path);
  const to = inFolder(folder, stemOf(path));
  step(`move ${path} -> "${folder}"`);
  if (folder !== "" && random() < 0.3) {
    // A drag from the memo's row to the folder's row, as the view sees it.
    const source = await showRow(path);
    const target = await showRow(folder);
    await session.execute(
      `const from = document.querySelector(arguments[0]);
       const to = document.querySelector(arguments[1]);
       const data = new DataTransfer();
       const fire = (el, type) => el.dispatchEvent(new DragEvent(type, { bubbles: true, cancelable: true, dataTransfer: data }));
       fire(from, "dragstart");
       fire(to, "dragenter");
       fire(to, "dragover");
       fire(to, "drop");
       fire(from, "dragend");
       return true;`,
      [source, target],
    );
    count("moves by dragging");
  } else {
    await openMenu(path);
    await clickLabel('[role="menuitem"] .menu-label', "이동…");
    await waitForDialog(session, `'${stemOf(path)}' 옮기기`);
    await clickLabel(".move-option .move-name", folder === "" ? `최상위 (${STORAGE_NAME})` : basename(folder));
    await clickLabel('[role="dialog"] button', "이동");
    count("moves through the move dialog");
  }
  await waitForDisk(to, lines, "the move", { gone: path });
  moved(path, to, lines);
}

async function trashMemo(path) {
  step(`trash ${path}`);
  await openMenu(path);
  await clickLabel('[role="menuitem"] .menu-label', "삭제");
  await waitFor(() => !existsSync(join(STORAGE, path)), { what: `${path} gone to the trash` });
  await waitFor(async () => !(await session.execute("return document.querySelector(arguments[0]) !== null", [rowSelector(stemOf(path))])), {
    what: `the row of ${path} gone`,
  });
  const tag = tagOf.get(path);
  log(tag, `trash ${path}`);
  trashed.set(stemOf(path), { path, lines: memos.get(path), tag });
  memos.delete(path);
  tagOf.delete(path);
  count("moved to the trash");
}

async function restoreOne() {
  const name = pick([...trashed.keys()]);
  const { path, lines, tag } = trashed.get(name);
  step(`restore ${name} to ${path}`);
  await clickLabel(".footer-button", "휴지통");
  await clickLabel(".trash-entry-name", name);
  await waitFor(async () => (await session.execute(`return document.querySelector(".trash-preview .ProseMirror")?.innerText ?? ""`)).includes(tag), {
    what: `the preview of ${name}`,
  });
  await clickLabel(".trash-toolbar button", "복원");
  await waitForDisk(path, lines, "the restored memo");
  await waitFor(async () => !(await session.execute(`return [...document.querySelectorAll(".trash-entry-name")].some((e) => e.textContent === arguments[0])`, [name])), {
    what: `${name} gone from the trash view`,
  });
  await clickLabel(".trash-back", "메모로");
  await waitForSelector(session, '[role="tree"]', "the tree again");
  memos.set(path, lines);
  tagOf.set(path, tag);
  log(tag, `restored ${path}`);
  trashed.delete(name);
  count("restored from the trash");
}

// From the settings, as a person starts one; the settings close again and
// the backup goes on while the page is used.
async function startBackup() {
  step("backup");
  await clickLabel(".sidebar-footer button", "설정");
  await waitForDialog(session, "설정");
  const before = await session.execute("return window.__backupNotes.length");
  await clickLabel('[role="dialog"] button', "지금 백업");
  await waitFor(() => session.execute("return window.__backupNotes.length > arguments[0]", [before]), {
    timeout: 60000,
    what: "the backup under way",
  });
  await clickOn(".settings-close");
  await waitFor(async () => (await dialogText(session)).length === 0, { what: "the settings to close" });
  count("backups started");
}

function memoPaths() {
  return [...memos.keys()];
}

// The kind of a draw, in the shares of the whole run.
function kindOf(r) {
  if (r < 0.08) return "create";
  if (r < 0.55) return "type";
  if (r < 0.69) return "rename";
  if (r < 0.8) return "move";
  if (r < 0.88) return "trash";
  return trashed.size > 0 ? "trash" : "open";
}

// The draw that makes each kind, as kindOf reads it.
const DRAW_OF = { create: 0.04, type: 0.3, rename: 0.6, move: 0.75, trash: 0.85, open: 0.95 };

async function pageStep(kind = null) {
  const paths = memoPaths();
  let r = kind === null ? random() : DRAW_OF[kind];
  if (paths.length < 8) return createMemo();
  // Where only some kinds are done, the draws of the others are drawn again.
  while (!doing(kindOf(r))) r = random();
  if (r < 0.08) return createMemo();
  const path = pick(paths);
  if (r < 0.55) return typeInto(path);
  if (r < 0.62) return renameByTitle(path);
  if (r < 0.69) return renameByMenu(path);
  if (r < 0.8) return moveMemo(path);
  if (r < 0.88) return trashMemo(path);
  if (trashed.size > 0) return restoreOne();
  step(`open ${path}`);
  await openMemo(path);
  count("memos opened to read");
}

// ---- the other process: its own memos, written, renamed and deleted on disk

// Each of its memos carries a word of its own in its second line; the app
// may rename one (its file follows its first line after an edit) or rewrite
// its first line (the title follows a rename), so a memo is found by that
// word, and what must survive is everything below the title line.
const outside = new Map(); // its word -> the lines below the title
let outsideSerial = 0;

const bodyOf = (text) => {
  const lines = text.replace(/^\uFEFF/, "").split(/\r?\n/);
  if (lines.at(-1) === "") lines.pop();
  if (/^<!-- vellox created: .* -->$/.test(lines.at(-1) ?? "")) lines.pop();
  return lines.slice(1);
};

// The memos outside the trash that hold a word, as paths in the storage.
function locate(tag, folder = "") {
  const found = [];
  for (const entry of readdirSync(join(STORAGE, folder), { withFileTypes: true })) {
    const rel = folder ? `${folder}/${entry.name}` : entry.name;
    if (entry.isDirectory() && !entry.name.startsWith(".")) found.push(...locate(tag, rel));
    else if (entry.isFile() && entry.name.endsWith(".md")) {
      try {
        if (readFileSync(join(STORAGE, rel), "utf8").includes(tag)) found.push(rel);
      } catch {
        // renamed meanwhile
      }
    }
  }
  return found;
}

function outsideStep() {
  const r = outsideRandom();
  const tags = [...outside.keys()];
  // As many made as deleted, so their number stays about the same and the
  // memory figures compare like with like.
  if (tags.length < 5 || r < 0.2) {
    const folder = pick(FOLDERS, outsideRandom);
    const tag = `밖표${++outsideSerial}끝`;
    const rel = `${folder ? `${folder}/` : ""}바깥에서 ${outsideSerial}.md`;
    const text = `바깥에서 ${outsideSerial}\n${tag} ${words(4, outsideRandom)}\n`;
    writeFileSync(join(STORAGE, rel), text);
    outside.set(tag, bodyOf(text));
    count("outside: written new");
    return;
  }
  const tag = pick(tags, outsideRandom);
  const [rel] = locate(tag);
  if (!rel) return; // being renamed by the app this moment
  const file = join(STORAGE, rel);
  if (r < 0.6) {
    // As an editor does: the file as it is now, a line added, saved whole.
    const text = readFileSync(file, "utf8");
    const eol = text.includes("\r\n") ? "\r\n" : "\n";
    const body = bodyOf(text);
    const added = words(3, outsideRandom);
    const lines = text.replace(/^\uFEFF/, "").split(/\r?\n/);
    if (lines.at(-1) === "") lines.pop();
    const stamp = /^<!-- vellox created: .* -->$/.test(lines.at(-1) ?? "") ? lines.pop() : null;
    lines.push(added);
    if (stamp) lines.push(stamp);
    writeFileSync(file, `${lines.join(eol)}${eol}`);
    outside.set(tag, [...body, added]);
    count("outside: edited");
  } else if (r < 0.8) {
    const to = `${rel.slice(0, -3)} 고침.md`;
    if (existsSync(join(STORAGE, to)) || to.length > 60) return;
    renameSync(file, join(STORAGE, to));
    count("outside: renamed");
  } else {
    unlinkSync(file);
    outside.delete(tag);
    count("outside: deleted");
  }
}

// Runs beside the page's actions until stopped; answers its own end.
function runOutside() {
  let stopped = false;
  const done = (async () => {
    while (!stopped) {
      outsideStep();
      await sleep(200 + outsideRandom() * 800);
    }
  })();
  return async () => {
    stopped = true;
    await done;
  };
}

// ---- checks

// Every file under a folder with its content's hash, except the parts named.
function snapshot(root, skip = () => false, out = new Map(), rel = "") {
  for (const name of readdirSync(join(root, rel))) {
    const sub = rel ? `${rel}/${name}` : name;
    if (skip(sub)) continue;
    const st = lstatSync(join(root, sub));
    if (st.isDirectory()) snapshot(root, skip, out, sub);
    else out.set(sub, st.isFile() ? sha(readFileSync(join(root, sub))) : "link");
  }
  return out;
}

// What the app may write outside the storage: its settings, its caches,
// the web view's data and the backups it is asked to make.
const appOwn = (rel) =>
  rel === `Documents/${STORAGE_NAME}` ||
  rel.startsWith(".config/") ||
  rel.startsWith(".cache/") ||
  rel.startsWith(".local/") ||
  rel === "백업";

function memoryOf(pid) {
  const rss = (p) => {
    try {
      return Number(/VmRSS:\s+(\d+)/.exec(readFileSync(`/proc/${p}/status`, "utf8"))[1]);
    } catch {
      return 0;
    }
  };
  // The web processes are the app's children.
  const children = [];
  for (const name of readdirSync("/proc")) {
    if (!/^\d+$/.test(name)) continue;
    try {
      const stat = readFileSync(`/proc/${name}/stat`, "utf8");
      const ppid = Number(stat.slice(stat.lastIndexOf(")") + 2).split(" ")[1]);
      if (ppid === pid) children.push({ pid: Number(name), name: readFileSync(`/proc/${name}/comm`, "utf8").trim(), rss: rss(name) });
    } catch {
      // gone meanwhile
    }
  }
  return { app: rss(pid), web: children.reduce((sum, c) => sum + c.rss, 0), children };
}

// The page's JavaScript heap, where the web view tells it (WebKit's pages
// have no performance.memory): null is "cannot tell", not "nothing".
async function pageHeap() {
  try {
    return await session.execute("return performance.memory ? performance.memory.usedJSHeapSize : null");
  } catch {
    return null;
  }
}

// One line of the memory series: minutes since the start, each process's
// resident memory in kB and the page's heap in bytes (or "-": cannot tell).
const SERIES = outPath("soak-memory.csv");
async function recordMemory(start, pid) {
  const now = memoryOf(pid);
  const heap = await pageHeap();
  const children = now.children.map((c) => `${c.name}:${c.pid}=${c.rss}`).join(" ");
  appendFileSync(SERIES, `${((Date.now() - start) / 60000).toFixed(2)},${now.app},${now.web},${now.app + now.web},${heap ?? "-"},${children}\n`);
  return now;
}

const kb = (n) => `${(n / 1024).toFixed(1)} MB`;

test(`soak: ${MINUTES} minutes, seed ${SEED}`, { timeout: (MINUTES + 10) * 60 * 1000 }, async () => {
  for (const dir of [STORAGE, BACKUPS, BESIDE]) rmSync(dir, { recursive: true, force: true });
  rmSync(STEP_LOG, { force: true });
  writeFileSync(SERIES, "minutes,app_kb,web_kb,total_kb,page_heap_bytes,processes\n");
  for (const folder of FOLDERS) mkdirSync(join(STORAGE, folder), { recursive: true });
  // A folder opens as a storage once it holds a memo: the first one, in
  // the app's own format, is the page's to use like the others.
  const first = ["첫 메모 0", "꼬리표0끝 시작"];
  writeFileSync(join(STORAGE, "첫 메모 0.md"), memoText(first));
  memos.set("첫 메모 0.md", first);
  tagOf.set("첫 메모 0.md", "꼬리표0끝");
  mkdirSync(BACKUPS, { recursive: true });
  mkdirSync(BESIDE, { recursive: true });
  for (let i = 0; i < 5; i++) writeFileSync(`${BESIDE}/곁 ${i}.md`, `곁 ${i}\n손대면 안 되는 파일\n`);
  writeFileSync(`${HOME}/Documents/저장소 옆.md`, "저장소 옆\n");
  // The storage the app opens at start and where its backups go; enough
  // archives kept that every backup of the run stays to be tested.
  mkdirSync(dirname(configPath()), { recursive: true });
  writeFileSync(
    configPath(),
    JSON.stringify({ currentStorage: STORAGE, backup: { location: BACKUPS, intervalDays: 30, keepCount: 100 }, closeToTray: false }),
  );

  session = await startApp();
  // Every element the driver hands back keeps an id for the page's life;
  // counted, to weigh what the driver itself may keep.
  const command = session.cmd.bind(session);
  session.cmd = async (...request) => {
    const answer = await command(...request);
    if (JSON.stringify(answer ?? null).includes("element-6066-11e4-a52e-4f735466cecf")) count("elements named by the driver");
    return answer;
  };
  await session.setWindowRect({ width: 1200, height: 780 });
  // Opening a plain folder as a storage says so once.
  await waitFor(
    async () =>
      (await session.execute(`return document.querySelector('[role="tree"]') !== null`)) ||
      (await dialogText(session)).some((t) => t.startsWith("저장소 정보 파일을 다시 만들었습니다")),
    { what: "the storage opened" },
  ).catch(async (error) => {
    writeFileSync(outPath("soak-failure.png"), await session.screenshot());
    throw new Error(`${error.message}; dialogs: ${JSON.stringify(await dialogText(session))}`);
  });
  if ((await dialogText(session)).length > 0) await clickLabel('[role="dialog"] button', "확인");
  await waitForSelector(session, '[role="tree"]', "the tree");
  // The status line's backup notices, as they come, for the report.
  await session.execute(`
    const seen = (window.__backupNotes = []);
    new MutationObserver(() => {
      const text = document.querySelector(".statusbar")?.innerText ?? "";
      if (/백업/.test(text) && seen.at(-1) !== text) seen.push(text);
    }).observe(document.body, { childList: true, subtree: true, characterData: true });
    return true;`);
  const before = snapshot(HOME, appOwn);
  const pid = await instancePid();

  const stopOutside = doing("outside") ? runOutside() : async () => {};
  // The warm-up: each kind of work a few times, a backup from the settings
  // in each round; its page actions count with the others, its memory not.
  const warmStart = memoryOf(pid);
  const warmBegan = Date.now();
  let steps = 0;
  for (let round = 0; round < WARMUP; round++) {
    await settleDialogs();
    if (doing("backup")) await startBackup();
    for (const kind of PAGE_KINDS) {
      await settleDialogs();
      // "open" restores from the trash while it holds a memo.
      await pageStep(kind);
      steps += 1;
    }
  }
  const warmEnd = memoryOf(pid);
  const warmMinutes = (Date.now() - warmBegan) / 60000;

  const start = Date.now();
  const end = start + MINUTES * 60 * 1000;
  let baseline = null;
  let nextSample = start;
  let nextBackup = start + BACKUP_EVERY_MS;
  let peak = { app: 0, web: 0 };
  while (Date.now() < end) {
    try {
      await settleDialogs();
      if (doing("backup") && Date.now() >= nextBackup) {
        await startBackup();
        nextBackup = Date.now() + BACKUP_EVERY_MS;
      } else if (PAGE_KINDS.length > 0) {
        await pageStep();
      }
      steps += 1;
    } catch (error) {
      // The page and the record of what was written no longer agree: the
      // run stops here and its checks say what was found.
      failures.push(`${error.message}`);
      step(`FAILED: ${error.message}`);
      writeFileSync(outPath("soak-failure.png"), await session.screenshot().catch(() => Buffer.alloc(0)));
      break;
    }
    const now = memoryOf(pid);
    if (Date.now() >= nextSample) {
      await recordMemory(start, pid);
      nextSample += 60 * 1000;
    }
    peak = { app: Math.max(peak.app, now.app), web: Math.max(peak.web, now.web) };
    if (!baseline && Date.now() - start >= BASELINE_AT_MS) baseline = now;
    await sleep(50 + random() * 250);
  }
  await stopOutside();
  const last = await recordMemory(start, pid);

  // The search knows every memo where it now is: its own word finds it and
  // nothing else, also for the memos changed behind the app's back (once
  // the watch has passed them on).
  await sleep(3000);
  const searchMisses = [];
  const sample = [
    ...[...tagOf].slice(-40),
    ...[...outside.keys()].slice(-40).map((tag) => [locate(tag)[0], tag]),
  ];
  for (const [path, tag] of sample) {
    const found = await invoke(session, "search_memos", { query: tag });
    const paths = found.ok ? found.value.map((hit) => hit.path) : found.error;
    if (!same(paths, [path])) searchMisses.push(`${tag}: ${JSON.stringify(paths)} for ${path}; ${(history.get(tag) ?? []).join(", ")}`);
  }
  // None when the page was loaded again (its web process ended and the
  // window brought it back): its notes went with it, the run's failure says why.
  const backupNotes = (await session.execute("return window.__backupNotes")) ?? [];

  // The window closed as its close button closes it: the page saves what is
  // left, then the app ends; then the files are looked at.
  await requestMainWindowClose();
  const exit = await exitCode(session, { timeout: 60000 });
  await stopApp(session);

  const files = [...snapshot(STORAGE).keys()];
  const conflictCopies = files.filter((rel) => rel.endsWith(".md") && CONFLICT_COPY.test(stemOf(rel)));
  const trashFiles = files.filter((rel) => rel.startsWith(".trash/") && rel.endsWith(".md"));
  const lost = [];
  let keptInCopy = 0;
  for (const [path, lines] of memos) {
    if (same(linesOnDisk(path), lines)) continue;
    // A conflict copy keeps the other side of a change met from outside.
    if (conflictCopies.some((rel) => same(linesOnDisk(rel), lines))) keptInCopy += 1;
    else lost.push(`${path}: ${JSON.stringify(linesOnDisk(path))} instead of ${JSON.stringify(lines)}`);
  }
  for (const [name, { lines }] of trashed) {
    if (!trashFiles.some((rel) => same(linesOnDisk(rel), lines))) lost.push(`${name} (in the trash)`);
  }
  for (const [tag, body] of outside) {
    const found = locate(tag);
    if (found.length !== 1 || !same(bodyOf(readFileSync(join(STORAGE, found[0]), "utf8")), body))
      lost.push(`${tag} (written outside): ${JSON.stringify(found)}`);
  }
  const after = snapshot(HOME, appOwn);
  const changedBeside = [...new Set([...before.keys(), ...after.keys()])].filter((k) => before.get(k) !== after.get(k));
  const leftovers = files.filter((rel) => /\.tmp$|(^|\/)\.vellox-write-check-/.test(rel));
  // The archives sit in a folder of the storage's own under the location;
  // each must be whole.
  const backups = [...snapshot(BACKUPS).keys()].filter((rel) => rel.endsWith(".zip"));
  for (const rel of backups) {
    try {
      await execFileAsync("unzip", ["-tqq", join(BACKUPS, rel)]);
    } catch (error) {
      failures.push(`archive ${rel} is not whole: ${error.stdout || error.message}`);
    }
  }
  const backupFailures = backupNotes.filter((t) => /못|실패/.test(t));
  for (const note of backupFailures) failures.push(`backup: ${note}`);
  if (backups.length < (counts["backups started"] ?? 0))
    failures.push(`${counts["backups started"] ?? 0} backups started, ${backups.length} archives`);
  const total = (m) => m.app + m.web;
  const growth = baseline ? total(last) / total(baseline) - 1 : NaN;

  const report = [
    `soak run: ${MINUTES} minutes, seed ${SEED}, ${steps} page actions${ONLY.length < KINDS.length ? `, only ${ONLY.join(", ")}` : ""}`,
    `warm-up: ${WARMUP} rounds of each kind in ${warmMinutes.toFixed(1)} min; memory before: app ${kb(warmStart.app)} + web ${kb(warmStart.web)}; ` +
      `after: app ${kb(warmEnd.app)} + web ${kb(warmEnd.web)}`,
    `page actions and outside changes: ${JSON.stringify(counts)}`,
    `memos at the end: ${memos.size} written through the page, ${outside.size} written outside, ${trashed.size} in the trash`,
    `backups started from the settings: ${counts["backups started"] ?? 0}; archives (each tested whole): ${backups.length}`,
    `exit status: ${exit}`,
    `conflict copies: ${conflictCopies.length}${conflictCopies.length ? ` (${conflictCopies.slice(0, 10).join(", ")})` : ""}; ` +
      `memos whose last text is in a conflict copy: ${keptInCopy}`,
    `memos not holding their last text: ${lost.length}${lost.length ? `\n  ${lost.slice(0, 10).join("\n  ")}` : ""}`,
    `files outside the storage changed: ${changedBeside.length}${changedBeside.length ? ` (${changedBeside.slice(0, 10).join(", ")})` : ""}`,
    `temporary files left: ${leftovers.length}${leftovers.length ? ` (${leftovers.join(", ")})` : ""}`,
    `searches of ${sample.length} memos' own words not finding exactly that memo: ${searchMisses.length}` +
      (searchMisses.length ? `\n  ${searchMisses.slice(0, 10).join("\n  ")}` : ""),
    `failures: ${failures.length}${failures.length ? `\n  ${failures.slice(0, 10).join("\n  ")}` : ""}`,
    `memory after ${(BASELINE_AT_MS / 60000).toFixed(1)} min: app ${kb(baseline?.app ?? 0)} + web ${kb(baseline?.web ?? 0)}; ` +
      `at the end: app ${kb(last.app)} + web ${kb(last.web)}; peak app ${kb(peak.app)}, web ${kb(peak.web)}; ` +
      `growth ${(growth * 100).toFixed(1)}% (limit 10%)`,
    `the page's steps: ${STEP_LOG}`,
    `the memory series (each minute): ${SERIES}`,
  ].join("\n");
  mkdirSync(dirname(REPORT), { recursive: true });
  writeFileSync(REPORT, `${report}\n`);
  console.log(report);

  assert.equal(exit, 0);
  assert.deepEqual(failures, []);
  assert.deepEqual(lost, []);
  assert.deepEqual(changedBeside, []);
  assert.deepEqual(leftovers, []);
  assert.deepEqual(searchMisses, []);
  assert.ok(growth <= 0.1, `memory grew ${(growth * 100).toFixed(1)}%`);
});
