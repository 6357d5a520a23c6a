// Every command of the manifest run on its success path by the headless
// command runner, in one session on a fresh user folder, and each answer
// checked against the result type the manifest declares, as the page
// declares that type (src/shared/client/types.ts). An answer of another
// shape reaches the page's stores unchecked, so each mismatch is a fault.
import { spawn } from "node:child_process";
import { existsSync, mkdirSync, mkdtempSync, readdirSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join, resolve } from "node:path";
import { createInterface } from "node:readline";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { readDeclaredTypes } from "./declaredTypes.mjs";

const ui = resolve(import.meta.dirname, "..");
const manifest = JSON.parse(readFileSync(resolve(ui, "../src/commands/manifest.json"), "utf8"));
const types = readDeclaredTypes(resolve(ui, "src/shared/client/types.ts"));
const runner = process.env.VELLOX_INVOKE ?? resolve(ui, "../build-test/vellox-invoke");

// A 1x1 PNG.
const png = Buffer.from(
  "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z8DwHwAFBQIAX8jx0gAAAABJRU5ErkJggg==",
  "base64",
);

/** One runner process in script mode: calls answered in order. */
function startRunner(env) {
  const child = spawn(runner, ["--script"], { env, stdio: ["pipe", "pipe", "pipe"] });
  const waiting = [];
  let stderr = "";
  child.stderr.on("data", (chunk) => (stderr += chunk));
  createInterface({ input: child.stdout }).on("line", (line) => {
    if (line.startsWith("event ")) return;
    const [ok, text] = line.startsWith("ok ") ? [true, line.slice(3)] : [false, line.replace(/^err /, "")];
    waiting.shift()?.resolve({ ok, text });
  });
  child.on("exit", (code) => {
    for (const w of waiting.splice(0)) w.reject(new Error(`the runner ended (${code}): ${stderr}`));
  });
  return {
    /** A setup line: no answer. */
    setup(line) {
      child.stdin.write(`${line}\n`);
    },
    call(command, args) {
      return new Promise((resolveAnswer, reject) => {
        waiting.push({ resolve: resolveAnswer, reject });
        child.stdin.write(args === undefined ? `${command}\n` : `${command} ${JSON.stringify(args)}\n`);
      });
    },
    /** Ends the script; answers the runner's exit code. */
    end() {
      child.stdin.end();
      return new Promise((done) => (child.exitCode === null ? child.on("exit", done) : done(child.exitCode)));
    },
    stderr: () => stderr,
  };
}

const answers = [];
let root;
let session;
let exitCode;

async function call(command, args) {
  const answer = await session.call(command, args);
  const value = JSON.parse(answer.text);
  answers.push({ command, ok: answer.ok, value });
  return { ok: answer.ok, value };
}

/** The answer of a call that must succeed. */
async function must(command, args) {
  const { ok, value } = await call(command, args);
  if (!ok) throw new Error(`${command} ${JSON.stringify(args ?? {})} failed: ${JSON.stringify(value)}`);
  return value;
}

/** The files under folder, at any depth. */
function listFiles(folder) {
  return readdirSync(folder, { recursive: true, withFileTypes: true })
    .filter((e) => e.isFile())
    .map((e) => join(e.parentPath, e.name));
}

async function runEveryCommand() {
  await must("load_app_config").then((loaded) => must("save_app_config", { config: loaded.config }));
  await must("save_sidebar_width", { width: 300 });
  await must("set_autostart", { mode: "off" });

  // Storages: the default one, a chosen folder, a new subfolder.
  await must("find_default_storage");
  const first = await must("create_default_storage");
  mkdirSync(join(root, "second"));
  await must("open_storage", { path: join(root, "second"), createIfEmpty: true });
  mkdirSync(join(root, "parent"));
  const opened = await must("open_storage_in_subfolder", { parent: join(root, "parent") });
  const storage = opened.path;
  await must("reconnect_last_storage");
  await must("list_recent_storages");
  await must("remove_recent_storage", { path: first.path });
  await must("storage_stats");

  // The tree.
  await must("load_tree");
  await must("save_sort_order", { sort: "title" });
  await must("save_expanded_folders", { folders: [] });
  await must("save_last_memo", { path: null });
  const made = await must("create_folder", { parent: "", name: "폴더" });
  const renamedFolder = await must("rename_folder", { path: made, newName: "이름" });
  const target = await must("create_folder", { parent: "", name: "대상" });
  await must("move_folder", { path: renamedFolder, target });
  mkdirSync(join(storage, "깊이", ..."abcdefghijklmnopqrst"), { recursive: true });
  await must("find_deep_folders");
  await must("flatten_deep_folders");

  // Memos.
  const memo = await must("create_memo", { folder: "", lines: ["# 첫 메모", "본문 검색어"] });
  const content = await must("read_memo_content", { path: memo });
  await must("save_memo_content", { path: memo, lines: ["# 고친 메모", "본문 검색어"], version: content.version });
  const byTitle = await must("rename_memo_by_title", { path: memo });
  const renamed = await must("rename_memo", { path: byTitle, newName: "새 이름" });
  const moved = await must("move_memo", { path: renamed.path, folder: target });
  // Another program gave a memo a name that does not follow its title: the
  // alignment moves it, so its answer has a PathMove to check, not only [].
  writeFileSync(join(storage, "다른 이름.md"), "# 맞출 제목\r\n본문\r\n");
  const aligned = await must("align_memo_names");
  if (Array.isArray(aligned) && aligned.length === 0) throw new Error("align_memo_names moved nothing: no PathMove to check");
  const outside = await must("rename_memo_for_outside_edit", { path: moved });
  await must("sync_title_to_file_name", { path: outside });
  writeFileSync(join(storage, "중단.md.tmp"), readFileSync(join(storage, outside)));
  await must("find_interrupted_saves");
  await must("resolve_interrupted_save", { path: "중단.md", recover: true });
  await must("save_conflict_copy", { path: outside, lines: ["# 충돌"] });
  await must("recreate_memo", { path: "다시.md", lines: ["# 다시"] });
  await must("memo_info", { path: outside });
  await must("show_memo_in_explorer", { path: outside });
  await must("set_memo_created", { path: outside, created: "2024-05-01 09:30" });

  // Search and the watch; the index is read in the background first.
  await must("watch_storage");
  for (let tries = 0; ; tries++) {
    const hits = await call("search_memos", { query: "검색어" });
    if (hits.ok || tries === 100) break;
    await new Promise((r) => setTimeout(r, 100));
  }
  await must("process_returned_bundles");

  // The trash.
  const trashed = await must("move_to_trash", { path: "다시.md" });
  await must("list_trash");
  await must("read_trash_memo", { entry: trashed.entry });
  await must("search_trash", { query: "다시" });
  await must("restore_from_trash", { entry: trashed.entry });
  await must("move_to_trash", { path: "다시.md" });
  await must("empty_trash");
  await must("empty_expired_trash");

  // Images, printing, export.
  const picture = join(root, "그림.png");
  writeFileSync(picture, png);
  session.setup(`@pick ${JSON.stringify([picture])}`);
  await must("pick_image_files");
  const image = await must("import_image", { folder: "", source: picture });
  await must("import_image_data", { $bytes: Buffer.concat([Buffer.from([0]), png]).toString("base64") });
  await must("open_image_in_photos", { name: image.fileName });
  await must("daily_image_cleanup");
  await must("print_memo_body", { path: outside });
  session.setup(`@save ${JSON.stringify(join(root, "내보내기.html"))}`);
  await must("export_memo_html", { path: outside });

  // Sticky notes, called from the note's own window.
  await must("pin_sticky", { path: outside });
  await must("restore_stickies");
  const [stickies] = listFiles(root).filter((f) => f.endsWith("/stickies.json"));
  const label = `sticky-${JSON.parse(readFileSync(stickies, "utf8")).stickies[0].id}`;
  session.setup(`@window ${label}`);
  await must("sticky_content");
  await must("open_sticky_memo");
  await must("set_sticky_color", { color: "pink" });
  await must("set_sticky_always_on_top", { on: true });
  await must("close_sticky");
  session.setup("@window main");

  // Backups and restores.
  await must("backup_start");
  await must("backup_cancel");
  await must("backup_check");
  const info = await must("backup_info");
  const [archive] = listFiles(info.location).filter((f) => f.endsWith(".zip"));
  await must("backup_inspect", { path: archive });
  await must("backup_postpone");
  await must("backup_restore", { path: archive });
  mkdirSync(join(root, "backups"));
  await must("set_backup_location", { path: join(root, "backups") });
  await must("check_missing_images");
  await must("restore_missing_images");

  // Moving the storage.
  mkdirSync(join(root, "moved"));
  mkdirSync(join(root, "empty"));
  await must("check_move_target", { path: join(root, "moved"), inSubfolder: false });
  await must("check_open_target", { path: join(root, "empty") });
  await must("move_storage", { path: join(root, "moved"), inSubfolder: false });
  await must("pending_old_storage");
  await must("finish_old_storage", { recycle: true });

  // The window, last: these end the session.
  await must("set_close_guard", { active: false });
  await must("show_storage_lost");
  await must("session_saves_done");
  await must("startup_elapsed_ms");
  await must("open_folder_in_explorer", { path: "" });
  await must("open_web_url", { url: "https://example.com/" });
  await must("app_version");
  await must("hide_main_window");
  await must("close_main_window");
}

describe("every command's answer", () => {
  beforeAll(async () => {
    if (!existsSync(runner))
      throw new Error(`${runner} is missing: build it first (scripts/build.sh build-test), or name it in VELLOX_INVOKE`);
    root = mkdtempSync(join(tmpdir(), "vellox-answers-"));
    const dirs = { HOME: "home", XDG_CONFIG_HOME: "config", XDG_CACHE_HOME: "cache", XDG_DATA_HOME: "data" };
    const env = { ...process.env, LANG: "C.UTF-8", XDG_DOCUMENTS_DIR: join(root, "home", "Documents") };
    for (const [key, name] of Object.entries(dirs)) {
      env[key] = join(root, name);
      mkdirSync(env[key], { recursive: true });
    }
    session = startRunner(env);
    try {
      await runEveryCommand();
    } finally {
      exitCode = await session.end();
    }
  }, 120_000);
  afterAll(() => {
    if (root) rmSync(root, { recursive: true, force: true });
  });

  it("comes from a runner that took every line and ended cleanly", () => {
    expect({ exitCode, stderr: session.stderr() }).toEqual({ exitCode: 0, stderr: "" });
  });

  it("comes from a run on its success path", () => {
    const succeeded = new Set(answers.filter((a) => a.ok).map((a) => a.command));
    const missed = manifest.commands.filter((c) => !c.pending && !succeeded.has(c.name)).map((c) => c.name);
    expect(missed).toEqual([]);
  });

  it("has the type the manifest declares", () => {
    const results = new Map(manifest.commands.map((c) => [c.name, c.result]));
    const mismatches = answers
      .filter((a) => a.ok)
      .flatMap((a) => types.check(a.value, results.get(a.command)).map((m) => `${a.command} (${results.get(a.command)}): ${m}`));
    expect(mismatches).toEqual([]);
  });
});
