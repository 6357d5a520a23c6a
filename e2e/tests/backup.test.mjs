// Backups in the real app: backup_start sends its progress to the page as
// "vellox://backup-progress" events, from 0 to 100, and leaves one archive;
// backup_cancel during a backup leaves neither an archive nor a temporary
// file, and the progress stops below 100.
import assert from "node:assert/strict";
import { randomBytes } from "node:crypto";
import { existsSync, mkdirSync, readdirSync, rmSync, writeFileSync } from "node:fs";
import { after, before, describe, test } from "node:test";

import { recordEvents, recordedEvents, startApp, stopApp } from "../lib/app.mjs";
import { keepConfig } from "../lib/config.mjs";
import { waitFor } from "../lib/webdriver.mjs";

const PROGRESS = "vellox://backup-progress";

describe("backups", () => {
  let session;
  let restoreConfig;
  const home = process.env.HOME;
  const storage = `${home}/backup-e2e-store`;
  const backups = `${process.env.XDG_DOCUMENTS_DIR}/Vellox 백업`;

  // The per-storage folder's files (there is one such folder).
  const backupFiles = () => {
    if (!existsSync(backups)) return [];
    return readdirSync(backups).flatMap((folder) => readdirSync(`${backups}/${folder}`));
  };

  // Through the page's own client, as the page calls it.
  const call = (command, args) =>
    session.execute(
      `const [command, args] = arguments;
       return window.__velloxClient.callCommand(command, args).then(
         (value) => ({ ok: true, value }),
         (e) => ({ ok: false, code: e.code, message: e.message, detail: e.detail }));`,
      [command, args],
    );

  before(async () => {
    restoreConfig = keepConfig();
    rmSync(storage, { recursive: true, force: true });
    rmSync(backups, { recursive: true, force: true });
    mkdirSync(`${storage}/일기`, { recursive: true });
    // Enough incompressible data that a backup takes a moment.
    for (let i = 0; i < 24; i += 1) writeFileSync(`${storage}/일기/${i}.bin`, randomBytes(1 << 20));
    writeFileSync(`${storage}/첫날.md`, "# 첫날\r\n비가 왔다.\r\n<!-- vellox created: 2024-01-01 10:00 -->\r\n");
    session = await startApp();
    await waitFor(() => session.execute("return typeof window.__velloxClient === 'object'"), {
      what: "the page's client",
    });
    const opened = await call("open_storage", { path: storage, createIfEmpty: true });
    assert.equal(opened.ok, true, JSON.stringify(opened));
  });

  after(async () => {
    await stopApp(session);
    restoreConfig();
    rmSync(storage, { recursive: true, force: true });
    rmSync(backups, { recursive: true, force: true });
  });

  test("backup_start sends its progress to the page and leaves one archive", async () => {
    await recordEvents(session, [PROGRESS]);
    const reply = await call("backup_start");
    assert.deepEqual(reply, { ok: true, value: { leftOut: [] } });
    const progress = (await recordedEvents(session)).filter(([name]) => name === PROGRESS).map(([, p]) => p);
    assert.ok(progress.length >= 3, JSON.stringify(progress));
    assert.equal(progress[0], 0);
    assert.equal(progress.at(-1), 100);
    assert.deepEqual([...progress].sort((a, b) => a - b), progress);
    const files = backupFiles();
    assert.equal(files.length, 1, JSON.stringify(files));
    assert.match(files[0], /^\d{4}-\d\d-\d\d_\d{4}( \(\d+\))?\.zip$/);
  });

  test("backup_cancel during a backup leaves no archive and no temporary file", async () => {
    rmSync(backups, { recursive: true, force: true });
    await recordEvents(session, [PROGRESS]);
    // The cancel goes out as soon as the first progress event reaches the page.
    const reply = await session.execute(
      `const { callCommand } = window.__velloxClient;
       const running = callCommand("backup_start").then(
         (value) => ({ ok: true, value }),
         (e) => ({ ok: false, code: e.code, message: e.message, detail: e.detail }));
       const cancelled = new Promise((resolve) => {
         const look = () => (window.__events.length > 0
           ? resolve(callCommand("backup_cancel"))
           : setTimeout(look, 1));
         look();
       });
       return Promise.all([running, cancelled]).then(([answer, cancel]) => ({ answer, cancel }));`,
    );
    assert.deepEqual(reply.cancel, null);
    assert.deepEqual(reply.answer, { ok: false, code: "IO", message: "취소됨", detail: "취소" });
    const progress = (await recordedEvents(session)).filter(([name]) => name === PROGRESS).map(([, p]) => p);
    assert.ok(progress.at(-1) < 100, JSON.stringify(progress));
    assert.deepEqual(backupFiles(), []);
    // And the next backup runs as usual.
    assert.deepEqual(await call("backup_start"), { ok: true, value: { leftOut: [] } });
    assert.equal(backupFiles().length, 1);
  });
});
