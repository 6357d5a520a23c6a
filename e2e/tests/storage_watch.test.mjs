// The storage watch in the real app: what another program writes into the
// storage reaches the page as "vellox://storage-changed", and the app's own
// saves do not. Another copy of the program moves the storage: the watch
// follows it with the page's next command, and the sidebar names the new
// folder.
import assert from "node:assert/strict";
import { mkdirSync, mkdtempSync, renameSync, rmSync, writeFileSync } from "node:fs";
import { after, before, describe, test } from "node:test";

import { runInvoke, startApp, stopApp } from "../lib/app.mjs";
import { keepConfig } from "../lib/config.mjs";
import { editorLines, memoText, openMemoRow, screenshot } from "../lib/page.mjs";
import { appOnStorage } from "../lib/suite.mjs";
import { waitFor } from "../lib/webdriver.mjs";

const CHANGED = "vellox://storage-changed";

describe("storage watch", () => {
  let session;
  let restoreConfig;
  let storage;

  // One call through the page's client; a failure fails the test.
  const call = async (command, args = {}) => {
    const reply = await session.execute(
      `const [command, args] = arguments;
       return window.__velloxClient.callCommand(command, args).then(
         (value) => ({ ok: true, value }),
         (e) => ({ ok: false, error: { code: e.code, message: e.message, detail: e.detail } }));`,
      [command, args],
    );
    assert.ok(reply.ok, `${command}: ${JSON.stringify(reply.error)}`);
    return reply.value;
  };
  const received = () => session.execute("return window.__storageChanges.slice()");
  const waitForChange = (predicate, what) =>
    waitFor(async () => (await received()).some(predicate), { timeout: 20000, what });
  const memo = (lines) => lines.map((l) => `${l}\r\n`).join("") + "<!-- vellox created: 2024-03-05 09:41 -->\r\n";

  before(async () => {
    restoreConfig = keepConfig();
    storage = mkdtempSync(`${process.env.HOME}/watched-`);
    session = await startApp();
    await waitFor(() => session.execute("return typeof window.__velloxClient === 'object'"), {
      what: "the page's client",
    });
    // The page's own event service, as the page's subscriptions use it.
    await session.execute(
      `window.__storageChanges = [];
       return window.__velloxBridge.listen(arguments[0], (payload) => window.__storageChanges.push(payload))
         .then(() => true);`,
      [CHANGED],
    );
    await call("open_storage", { path: storage, createIfEmpty: true });
    await call("watch_storage");
    // The index of the storage has loaded: the page is told to look again.
    await waitForChange((p) => p.rescan === true, "the loaded index");
  });

  after(async () => {
    await stopApp(session);
    restoreConfig?.();
    if (storage) rmSync(storage, { recursive: true, force: true });
  });

  test("a memo written by another program reaches the page", async () => {
    mkdirSync(`${storage}/notes`);
    writeFileSync(`${storage}/notes/outside.md`, memo(["# 바깥에서", "다른 프로그램이 쓴 메모"]));
    await waitForChange(
      (p) => p.changes.some((c) => c.path === "notes/outside.md"),
      "the outside memo",
    );
    const payload = (await received()).find((p) => p.changes.some((c) => c.path === "notes/outside.md"));
    assert.deepEqual(payload, {
      changes: [
        { kind: "created", path: "notes" },
        { kind: "created", path: "notes/outside.md" },
      ],
      rescan: false,
    });
    // The index followed: the search finds the memo without a restart.
    const hits = await call("search_memos", { query: "다른 프로그램" });
    assert.deepEqual(
      hits.map((h) => h.path),
      ["notes/outside.md"],
    );
  });

  test("a rename by another program arrives as one rename", async () => {
    renameSync(`${storage}/notes/outside.md`, `${storage}/notes/renamed.md`);
    await waitForChange((p) => p.changes.some((c) => c.kind === "renamed"), "the rename");
    const payload = (await received()).find((p) => p.changes.some((c) => c.kind === "renamed"));
    assert.deepEqual(payload, {
      changes: [{ kind: "renamed", from: "notes/outside.md", to: "notes/renamed.md" }],
      rescan: false,
    });
  });

  test("the app's own saves are not reported back", async () => {
    const before = (await received()).length;
    const path = await call("create_memo", { folder: "notes", lines: ["# 내 메모", "앱이 저장한 줄"] });
    await call("save_memo_content", { path, lines: ["# 내 메모", "앱이 다시 저장한 줄"] });
    // Another program's write afterwards: its batch comes after the app's
    // own, and it is the only thing the page hears.
    writeFileSync(`${storage}/later.md`, memo(["later"]));
    await waitForChange((p) => p.changes.some((c) => c.path === "later.md"), "the later outside write");
    const since = (await received()).slice(before);
    assert.deepEqual(since, [{ changes: [{ kind: "created", path: "later.md" }], rescan: false }]);
    // The index has the app's own save all the same.
    const hits = await call("search_memos", { query: "다시 저장한" });
    assert.deepEqual(
      hits.map((h) => h.path),
      [path],
    );
  });
});

describe("a storage moved by another copy of the program", () => {
  const STORAGE = `${process.env.HOME}/옮기기 전 저장소`;
  const MOVED = `${process.env.HOME}/다른 프로그램이 옮긴 곳`;
  const app = appOnStorage(STORAGE, { "첫째.md": ["첫째", "첫 줄"], "둘째.md": ["둘째", "둘째 줄"] }, {
    alsoRemove: [MOVED],
    started: (session) => openMemoRow(session, "첫째"),
  });
  const storageName = () =>
    app.session.execute(`return document.querySelector(".storage-name-text")?.textContent ?? ""`);

  test("the page's next command finds it moved: the sidebar names the new folder and an edit there reaches the editor", async () => {
    await waitFor(() => app.session.execute("return window.__velloxClient.storageChainsSettled()"), {
      what: "the storage's jobs to end",
    });
    assert.equal(await storageName(), "옮기기 전 저장소");
    mkdirSync(MOVED);
    const moved = await runInvoke(["move_storage", JSON.stringify({ path: MOVED, inSubfolder: false })]).ended;
    assert.equal(moved.code, 0, `the other copy's move: ${moved.stdout}${moved.stderr}`);

    await openMemoRow(app.session, "둘째");
    await waitFor(async () => (await storageName()) === "다른 프로그램이 옮긴 곳", {
      timeout: 20000,
      what: "the sidebar to name the moved storage's folder",
    });
    writeFileSync(`${MOVED}/둘째.md`, memoText(["둘째", "다른 프로그램이 고친 줄"]));
    await waitFor(async () => (await editorLines(app.session)).includes("다른 프로그램이 고친 줄"), {
      timeout: 20000,
      what: "the edit in the moved storage in the editor",
    });
    await screenshot(app.session, "storage-moved-by-another-copy.png");
  });
});
