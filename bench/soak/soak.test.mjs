// The soak run: the real app for a long while, driven through its page, while
// this process also edits, renames and deletes memos on disk behind its back
// and a backup runs every few minutes. At the end nothing written may be
// lost, nothing outside the storage may have changed, no temporary file may
// be left, and the app's memory must not have grown.
//
// Run by bench/soak.sh (never by the tests): SOAK_MINUTES sets the length,
// SOAK_SEED the choices, SOAK_REPORT the file the figures are written to.
// The trash and the backup are driven when the app has their commands.
import assert from "node:assert/strict";
import { execFile } from "node:child_process";
import { createHash } from "node:crypto";
import {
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
import { join } from "node:path";
import { test } from "node:test";
import { promisify } from "node:util";

import { exitCode, instancePid, invoke, startApp, stopApp } from "../../e2e/lib/app.mjs";
import { waitFor } from "../../e2e/lib/webdriver.mjs";

const MINUTES = Number(process.env.SOAK_MINUTES || 30);
const SEED = Number(process.env.SOAK_SEED || 1);
const REPORT = process.env.SOAK_REPORT || `${process.env.VELLOX_E2E_OUT}/soak.txt`;
const HOME = process.env.HOME;
const STORAGE = `${HOME}/Documents/메모 저장소`;
const BACKUPS = `${HOME}/백업`;
const BESIDE = `${HOME}/Documents/곁의 파일`;
const FOLDERS = ["", "일기", "일기/지난 달", "할 일", "잡동사니"];
// A backup every three minutes; three in a shorter run.
const BACKUP_EVERY_MS = Math.min(3 * 60 * 1000, (MINUTES * 60 * 1000) / 4);
const execFileAsync = promisify(execFile);
// The memory baseline is taken after five minutes, or a sixth of a shorter run.
const BASELINE_AT_MS = Math.min(5 * 60 * 1000, (MINUTES * 60 * 1000) / 6);

// A small seeded generator, so a failing run can be repeated.
let state = SEED >>> 0 || 1;
function random() {
  state ^= state << 13;
  state >>>= 0;
  state ^= state >>> 17;
  state ^= state << 5;
  state >>>= 0;
  return state / 2 ** 32;
}
const pick = (list) => list[Math.floor(random() * list.length)];
const WORDS = ["장보기", "회의", "메모", "내일", "약속", "책", "여행", "점심", "생각", "숙제", "snow", "plan", "42", "☕", "😀", "ㅋㅋ"];
const words = (n) => Array.from({ length: n }, () => pick(WORDS)).join(" ");
const sha = (bytes) => createHash("sha256").update(bytes).digest("hex");

// ---- what the page wrote: path -> lines; trashed: entry -> lines

const memos = new Map();
const trashed = new Map();
const counts = {};
const failures = [];
const count = (what) => (counts[what] = (counts[what] || 0) + 1);

let session;
let hasTrash = false;
let hasBackup = false;

async function call(command, payload) {
  const reply = await invoke(session, command, payload);
  count(reply.ok ? command : `${command} refused`);
  return reply;
}

function memoPaths() {
  return [...memos.keys()];
}

// Each memo carries a word of its own, which the search must find in it
// alone at the end.
let memoSerial = 0;
const tagOf = new Map(); // path -> its word
async function createMemo() {
  const tag = `꼬리표${++memoSerial}끝`;
  const lines = [`${words(2)} ${memoSerial}`, `${tag} ${words(4)}`];
  const reply = await call("create_memo", { folder: pick(FOLDERS), lines });
  if (reply.ok) {
    memos.set(reply.value, lines);
    tagOf.set(reply.value, tag);
    log(tag, `created ${reply.value}`);
  } else failures.push(`create_memo: ${JSON.stringify(reply.error)}`);
}

// Typing: a few saves in a row, each a little longer, as the editor saves
// during pauses.
async function typeInto(path) {
  const lines = [...memos.get(path)];
  const saves = 1 + Math.floor(random() * 4);
  for (let i = 0; i < saves; i++) {
    if (random() < 0.3) lines.push(words(1 + Math.floor(random() * 3)));
    else lines[lines.length - 1] += ` ${words(1)}`;
    const reply = await call("save_memo_content", { path, lines });
    if (!reply.ok) {
      failures.push(`save_memo_content ${path}: ${JSON.stringify(reply.error)}`);
      return;
    }
    memos.set(path, [...lines]);
  }
}

async function renameMemo(path) {
  const reply = await call("rename_memo", { path, newName: `${words(2)} ${Math.floor(random() * 1000)}` });
  if (!reply.ok) return; // a name taken or not allowed: refused, nothing changed
  memos.delete(path);
  memos.set(reply.value.path, reply.value.lines);
  retag(path, reply.value.path);
}

async function moveMemo(path) {
  const reply = await call("move_memo", { path, folder: pick(FOLDERS) });
  if (!reply.ok) return;
  const lines = memos.get(path);
  memos.delete(path);
  memos.set(reply.value, lines);
  retag(path, reply.value);
}

// What happened to each memo, by its word, for the report of a miss.
const history = new Map();
const log = (tag, what) => history.set(tag, [...(history.get(tag) ?? []), what]);

function retag(from, to) {
  const tag = tagOf.get(from);
  log(tag, `${from} -> ${to}`);
  tagOf.delete(from);
  tagOf.set(to, tag);
}

async function trashMemo(path) {
  const reply = await call("move_to_trash", { path });
  if (!reply.ok) {
    failures.push(`move_to_trash ${path}: ${JSON.stringify(reply.error)}`);
    return;
  }
  log(tagOf.get(path), `trash ${path}`);
  trashed.set(reply.value.entry, { lines: memos.get(path), tag: tagOf.get(path) });
  memos.delete(path);
  tagOf.delete(path);
}

async function restoreOne() {
  const entry = pick([...trashed.keys()]);
  const reply = await call("restore_from_trash", { entry });
  if (!reply.ok) {
    failures.push(`restore_from_trash ${entry}: ${JSON.stringify(reply.error)}`);
    return;
  }
  memos.set(reply.value.path, trashed.get(entry).lines);
  tagOf.set(reply.value.path, trashed.get(entry).tag);
  log(trashed.get(entry).tag, `restored ${reply.value.path}`);
  trashed.delete(entry);
}

async function pageStep() {
  const paths = memoPaths();
  const r = random();
  if (paths.length < 8 || r < 0.1) return createMemo();
  const path = pick(paths);
  if (r < 0.6) return typeInto(path);
  if (r < 0.72) return renameMemo(path);
  if (r < 0.84) return moveMemo(path);
  if (hasTrash && r < 0.92) return trashMemo(path);
  if (hasTrash && trashed.size > 0) return restoreOne();
  const read = await call("read_memo_content", { path });
  if (!read.ok || JSON.stringify(read.value.lines) !== JSON.stringify(memos.get(path)))
    failures.push(`read_memo_content ${path}: ${JSON.stringify(read)} after ${JSON.stringify(memos.get(path))}`);
}

// ---- the other process: its own memos, written, renamed and deleted on disk

const outside = new Map(); // path relative to the storage -> bytes
let outsideSerial = 0;

function outsideStep() {
  const r = random();
  const paths = [...outside.keys()];
  if (paths.length < 5 || r < 0.25) {
    const folder = pick(FOLDERS);
    const rel = `${folder ? `${folder}/` : ""}바깥에서 ${++outsideSerial}.md`;
    const text = `바깥에서 ${outsideSerial}\n밖표${outsideSerial}끝 ${words(4)}\n`;
    writeFileSync(join(STORAGE, rel), text);
    outside.set(rel, text);
    count("outside write new");
    return;
  }
  const rel = pick(paths);
  if (r < 0.65) {
    const text = `${outside.get(rel)}${words(3)}\n`;
    writeFileSync(join(STORAGE, rel), text);
    outside.set(rel, text);
    count("outside edit");
  } else if (r < 0.85) {
    const to = `${rel.slice(0, -3)} 고침.md`;
    renameSync(join(STORAGE, rel), join(STORAGE, to));
    outside.set(to, outside.get(rel));
    outside.delete(rel);
    count("outside rename");
  } else {
    unlinkSync(join(STORAGE, rel));
    outside.delete(rel);
    count("outside delete");
  }
}

// ---- checks

// The lines of a memo file as the app writes it: CRLF lines, then the
// created stamp as the last line.
function memoLines(text) {
  const lines = text.replace(/^\uFEFF/, "").split("\r\n");
  if (lines.at(-1) === "") lines.pop();
  if (/^<!-- vellox created: .* -->$/.test(lines.at(-1) ?? "")) lines.pop();
  return lines;
}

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
  rel === "Documents/메모 저장소" ||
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
  let web = 0;
  for (const name of readdirSync("/proc")) {
    if (!/^\d+$/.test(name)) continue;
    try {
      const stat = readFileSync(`/proc/${name}/stat`, "utf8");
      const ppid = Number(stat.slice(stat.lastIndexOf(")") + 2).split(" ")[1]);
      if (ppid === pid) web += rss(name);
    } catch {
      // gone meanwhile
    }
  }
  return { app: rss(pid), web };
}

const kb = (n) => `${(n / 1024).toFixed(1)} MB`;

test(`soak: ${MINUTES} minutes, seed ${SEED}`, { timeout: (MINUTES + 10) * 60 * 1000 }, async () => {
  for (const dir of [STORAGE, BACKUPS, BESIDE]) rmSync(dir, { recursive: true, force: true });
  mkdirSync(STORAGE, { recursive: true });
  mkdirSync(BACKUPS, { recursive: true });
  mkdirSync(BESIDE, { recursive: true });
  for (let i = 0; i < 5; i++) writeFileSync(`${BESIDE}/곁 ${i}.md`, `곁 ${i}\n손대면 안 되는 파일\n`);
  writeFileSync(`${HOME}/Documents/저장소 옆.md`, "저장소 옆\n");

  session = await startApp();
  await waitFor(() => session.execute("return typeof window.__velloxBridge === 'object'"), { what: "the bridge" });
  const opened = await call("open_storage", { path: STORAGE, createIfEmpty: true });
  assert.equal(opened.ok, true, JSON.stringify(opened));
  for (const folder of FOLDERS.slice(1)) {
    const slash = folder.lastIndexOf("/");
    const made = await call("create_folder", {
      parent: slash < 0 ? "" : folder.slice(0, slash),
      name: folder.slice(slash + 1),
    });
    assert.equal(made.ok, true, JSON.stringify(made));
  }
  const found = async (command) => !/not found/.test(JSON.stringify((await invoke(session, command, {})).error ?? ""));
  hasTrash = (await found("move_to_trash")) && (await found("restore_from_trash"));
  hasBackup = (await found("backup_start")) && (await found("set_backup_location"));
  if (hasBackup) {
    const set = await call("set_backup_location", { path: BACKUPS });
    assert.equal(set.ok, true, JSON.stringify(set));
  }
  // Started again, the page connects to the storage itself, as after any
  // start: its tree shows and the storage is watched.
  await stopApp(session);
  session = await startApp();
  await waitFor(() => session.execute(`return document.querySelector('[role="tree"]') !== null`), {
    what: "the page connected to the storage",
  });
  const before = snapshot(HOME, appOwn);
  const pid = await instancePid();

  const start = Date.now();
  const end = start + MINUTES * 60 * 1000;
  let baseline = null;
  let nextBackup = start + BACKUP_EVERY_MS;
  let backup = null;
  let nextOutside = start;
  let peak = { app: 0, web: 0 };
  while (Date.now() < end) {
    await pageStep();
    if (Date.now() >= nextOutside) {
      outsideStep();
      nextOutside = Date.now() + 200 + random() * 800;
    }
    if (hasBackup && !backup && Date.now() >= nextBackup) {
      // The backup runs while the page goes on; its answer comes when the
      // archive is written.
      backup = call("backup_start", {}).then((reply) => {
        if (!reply.ok) failures.push(`backup_start: ${JSON.stringify(reply.error)}`);
        backup = null;
      });
      nextBackup = Date.now() + BACKUP_EVERY_MS;
    }
    const now = memoryOf(pid);
    peak = { app: Math.max(peak.app, now.app), web: Math.max(peak.web, now.web) };
    if (!baseline && Date.now() - start >= BASELINE_AT_MS) baseline = now;
    await new Promise((resolve) => setTimeout(resolve, 50 + random() * 250));
  }
  if (backup) await backup;
  const last = memoryOf(pid);

  // The search knows every memo where it now is: its own word finds it and
  // nothing else, also for the memos changed behind the app's back (once
  // the watch has passed them on).
  await new Promise((resolve) => setTimeout(resolve, 3000));
  const searchMisses = [];
  const sample = [
    ...[...tagOf].slice(-40),
    ...[...outside.keys()].slice(-40).map((rel) => [rel, /\n(밖표\d+끝)/.exec(outside.get(rel))[1]]),
  ];
  for (const [path, tag] of sample) {
    const found = await call("search_memos", { query: tag });
    const paths = found.ok ? found.value.map((hit) => hit.path) : found.error;
    if (JSON.stringify(paths) !== JSON.stringify([path]))
      searchMisses.push(`${tag}: ${JSON.stringify(paths)} for ${path}; ${(history.get(tag) ?? []).join(", ")}`);
  }

  // The app closes as the page closes it once its saves are done, then the
  // files are looked at.
  await session
    .execute(`window.__velloxBridge.invoke("close_main_window", {}); return true;`)
    .catch(() => undefined);
  const exit = await exitCode(session, { timeout: 60000 });
  await stopApp(session);

  const lost = [];
  for (const [path, lines] of memos) {
    const file = join(STORAGE, path);
    if (!existsSync(file) || JSON.stringify(memoLines(readFileSync(file, "utf8"))) !== JSON.stringify(lines))
      lost.push(path);
  }
  for (const [rel, text] of outside) {
    const file = join(STORAGE, rel);
    if (!existsSync(file) || readFileSync(file, "utf8") !== text) lost.push(`${rel} (written outside)`);
  }
  const after = snapshot(HOME, appOwn);
  const changedBeside = [...new Set([...before.keys(), ...after.keys()])].filter((k) => before.get(k) !== after.get(k));
  const leftovers = [...snapshot(STORAGE).keys()].filter((rel) => /\.tmp$|(^|\/)\.vellox-write-check-/.test(rel));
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
  const total = (m) => m.app + m.web;
  const growth = baseline ? total(last) / total(baseline) - 1 : NaN;

  const report = [
    `soak run: ${MINUTES} minutes, seed ${SEED}, trash ${hasTrash ? "driven" : "not in this app"}, ` +
      `backup ${hasBackup ? "driven" : "not in this app"}`,
    `page actions and outside changes: ${JSON.stringify(counts)}`,
    `memos at the end: ${memos.size} written through the page, ${outside.size} written outside, ${trashed.size} in the trash`,
    `backups answered done: ${counts.backup_start ?? 0}; archives kept (each tested whole): ${backups.length}`,
    `exit status: ${exit}`,
    `memos not holding their last text: ${lost.length}${lost.length ? ` (${lost.slice(0, 10).join(", ")})` : ""}`,
    `files outside the storage changed: ${changedBeside.length}${changedBeside.length ? ` (${changedBeside.slice(0, 10).join(", ")})` : ""}`,
    `temporary files left: ${leftovers.length}${leftovers.length ? ` (${leftovers.join(", ")})` : ""}`,
    `searches of ${sample.length} memos' own words not finding exactly that memo: ${searchMisses.length}` +
      (searchMisses.length ? `\n  ${searchMisses.slice(0, 10).join("\n  ")}` : ""),
    `failed calls: ${failures.length}${failures.length ? `\n  ${failures.slice(0, 10).join("\n  ")}` : ""}`,
    `memory after ${(BASELINE_AT_MS / 60000).toFixed(1)} min: app ${kb(baseline?.app ?? 0)} + web ${kb(baseline?.web ?? 0)}; ` +
      `at the end: app ${kb(last.app)} + web ${kb(last.web)}; peak app ${kb(peak.app)}, web ${kb(peak.web)}; ` +
      `growth ${(growth * 100).toFixed(1)}% (limit 10%)`,
  ].join("\n");
  mkdirSync(join(REPORT, ".."), { recursive: true });
  writeFileSync(REPORT, `${report}\n`);
  console.log(report);

  assert.equal(exit, 0);
  assert.deepEqual(lost, []);
  assert.deepEqual(changedBeside, []);
  assert.deepEqual(leftovers, []);
  assert.deepEqual(failures, []);
  assert.deepEqual(searchMisses, []);
  assert.ok(growth <= 0.1, `memory grew ${(growth * 100).toFixed(1)}%`);
});
