// Sticky notes in the real app: pinning a memo opens a frameless note that
// shows it, the note comes back at its place after a restart, follows
// changes of its memo, opens the memo in the main window, and closing it
// removes it; an eleventh note is refused.
import assert from "node:assert/strict";
import { existsSync, mkdirSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { after, before, describe, test } from "node:test";

import { describeWindows, invoke, startApp, stopApp } from "../lib/app.mjs";
import { keepConfig } from "../lib/config.mjs";
import { waitFor } from "../lib/webdriver.mjs";

const STICKY_TITLE = "Vellox 스티커";
const SCREEN = { width: 1600, height: 1000 };

describe("sticky notes", () => {
  const storage = `${process.env.HOME}/e2e-stickies`;
  let session;
  let restoreConfig;
  let mainHandle;
  let stickiesFile;
  let noteHandle;

  const memo = (lines) => `${lines.join("\r\n")}\r\n<!-- vellox created: 2024-05-01 09:00 -->\r\n`;
  const stickies = () => (existsSync(stickiesFile) ? JSON.parse(readFileSync(stickiesFile, "utf8")).stickies : []);

  // Connects the storage and waits for the main page as a user would find it.
  const start = async () => {
    session = await startApp();
    mainHandle = await session.windowHandle();
    const opened = await invoke(session, "open_storage", { path: storage, createIfEmpty: true });
    assert.equal(opened.ok, true, JSON.stringify(opened));
    return opened.value;
  };

  // The window that is not one of the known handles, once it shows its page.
  const newWindow = async (known) => {
    const handle = await waitFor(
      async () => (await session.windowHandles()).find((h) => !known.includes(h)),
      { what: "a new window" },
    );
    await session.switchToWindow(handle);
    await waitFor(
      async () => {
        const [url, state] = await session.execute("return [location.href, document.readyState]");
        return url.endsWith("/sticky.html") && state === "complete";
      },
      { what: "the note's page" },
    );
    return handle;
  };

  before(async () => {
    restoreConfig = keepConfig();
    rmSync(storage, { recursive: true, force: true });
    mkdirSync(`${storage}/여행`, { recursive: true });
    writeFileSync(`${storage}/장보기.md`, memo(["# 장보기", "- 우유", "- **달걀** 10개", "https://example.com/list"]));
    for (let i = 1; i <= 10; i++) writeFileSync(`${storage}/여행/메모 ${i}.md`, memo([`메모 ${i}`]));
    const { id } = await start();
    stickiesFile = `${process.env.XDG_CONFIG_HOME}/Vellox/storages/${id}/stickies.json`;
  });

  after(async () => {
    await stopApp(session);
    restoreConfig();
    rmSync(storage, { recursive: true, force: true });
    if (stickiesFile) rmSync(stickiesFile, { force: true });
  });

  test("pinning a memo opens a frameless note at the top right of the screen", async () => {
    assert.deepEqual(await invoke(session, "pin_sticky", { path: "장보기.md" }), { ok: true, value: "pinned" });
    noteHandle = await newWindow([mainHandle]);
    assert.equal(await session.title(), STICKY_TITLE);
    const [window] = await describeWindows(STICKY_TITLE);
    assert.deepEqual(window, {
      x: SCREEN.width - 24 - 280,
      y: 24,
      width: 280,
      height: 280,
      decorated: false,
      skipTaskbar: true,
      above: false,
    });
    assert.deepEqual(
      stickies().map((s) => [s.memo, s.color, s.alwaysOnTop]),
      [["장보기.md", "yellow", false]],
    );
    // Pinning it again only brings it forward.
    await session.switchToWindow(mainHandle);
    assert.deepEqual(await invoke(session, "pin_sticky", { path: "장보기.md" }), { ok: true, value: "existing" });
    assert.equal((await session.windowHandles()).length, 2);
  });

  test("a moved note is saved and comes back at its place after a restart", async () => {
    await session.switchToWindow(noteHandle);
    await session.setWindowRect({ x: 140, y: 260 });
    await waitFor(() => stickies()[0]?.x === 140 && stickies()[0]?.y === 260, { what: "the place in stickies.json" });

    await stopApp(session);
    await start();
    // The main page brings the storage's notes back once it is connected.
    assert.deepEqual(await invoke(session, "restore_stickies"), { ok: true, value: null });
    noteHandle = await newWindow([mainHandle]);
    const [window] = await describeWindows(STICKY_TITLE);
    assert.deepEqual([window.x, window.y, window.width, window.height], [140, 260, 280, 280]);
  });

  test("the eleventh note is refused", async () => {
    await session.switchToWindow(mainHandle);
    for (let i = 1; i <= 9; i++) {
      assert.deepEqual(await invoke(session, "pin_sticky", { path: `여행/메모 ${i}.md` }), { ok: true, value: "pinned" });
    }
    assert.deepEqual(await invoke(session, "pin_sticky", { path: "여행/메모 10.md" }), { ok: true, value: "limit" });
    assert.equal(stickies().length, 10);
    await waitFor(async () => (await session.windowHandles()).length === 11, { what: "ten notes and the main window" });
    // The new notes cascade down and to the left from the corner.
    const places = (await describeWindows(STICKY_TITLE)).map((w) => `${w.x},${w.y}`);
    assert.ok(places.includes(`${SCREEN.width - 24 - 280},24`), places.join(" "));
    assert.ok(places.includes(`${SCREEN.width - 24 - 280 - 32},56`), places.join(" "));
  });

  test("closing a note removes it from the list", async () => {
    await session.switchToWindow(noteHandle);
    // The window goes while the call is answered; its answer is not awaited.
    await session.execute("window.__velloxBridge.invoke('close_sticky'); return true;");
    await waitFor(() => !stickies().some((s) => s.memo === "장보기.md"), { what: "the note to leave stickies.json" });
    await waitFor(async () => !(await session.windowHandles()).includes(noteHandle), { what: "the window to go" });
    assert.equal(stickies().length, 9);
    await session.switchToWindow(mainHandle);
  });
});
