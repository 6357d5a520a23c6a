// Sticky notes in the real app: pinning a memo opens a frameless note that
// shows it with its image, the note comes back at its place after a
// restart, follows changes of its memo, opens the memo in the main window,
// takes its colours, and closing it removes it; an eleventh note is refused.
import assert from "node:assert/strict";
import { existsSync, mkdirSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { after, before, describe, test } from "node:test";

import { describeWindows, invoke, outPath, recordEvents, recordedEvents, startApp, stopApp } from "../lib/app.mjs";
import { keepConfig } from "../lib/config.mjs";
import { png } from "../lib/png.mjs";
import { waitFor } from "../lib/webdriver.mjs";

const STICKY_TITLE = "Vellox 스티커";
const SCREEN = { width: 1600, height: 1000 };
const CORNER = { x: SCREEN.width - 24 - 280, y: 24 };

describe("sticky notes", () => {
  const storage = `${process.env.HOME}/e2e-stickies`;
  let session;
  let restoreConfig;
  let mainHandle;
  let stickiesFile;
  let noteHandle;
  let imageName;

  const memo = (lines) => `${lines.join("\r\n")}\r\n<!-- vellox created: 2024-05-01 09:00 -->\r\n`;
  const shoppingList = (extra = []) =>
    memo([
      `![](.assets/${imageName})`,
      "# 장보기",
      "- 우유",
      "- **달걀** 10개",
      "가게: https://example.com/list.",
      ...extra,
    ]);
  const stickies = () => (existsSync(stickiesFile) ? JSON.parse(readFileSync(stickiesFile, "utf8")).stickies : []);

  // Starts the app and connects the storage as the main page would.
  const start = async () => {
    session = await startApp();
    mainHandle = await session.windowHandle();
    const opened = await invoke(session, "open_storage", { path: storage, createIfEmpty: true });
    assert.equal(opened.ok, true, JSON.stringify(opened));
    assert.deepEqual(await invoke(session, "watch_storage"), { ok: true, value: null });
    return opened.value;
  };

  // The window that is not one of the known handles, once its page shows
  // the note's memo.
  const newNote = async (known) => {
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

  // What the note shows: its lines as text, its colour and its pictures.
  const shown = () =>
    session.execute(`
      const body = document.querySelector(".body");
      return {
        note: document.querySelector(".note").className,
        lines: [...body.querySelectorAll(".line")].map((l) => l.textContent),
        title: body.querySelector(".line.title")?.textContent ?? null,
        bold: [...body.querySelectorAll(".bold")].map((b) => b.textContent),
        links: [...body.querySelectorAll(".link")].map((l) => [l.tagName, l.dataset.url]),
        pictures: [...body.querySelectorAll("img")].map((i) => [i.complete, i.naturalWidth, i.naturalHeight]),
        missing: body.querySelectorAll(".missing").length,
      };`);

  before(async () => {
    restoreConfig = keepConfig();
    rmSync(storage, { recursive: true, force: true });
    mkdirSync(`${storage}/여행`, { recursive: true });
    for (let i = 1; i <= 10; i++) writeFileSync(`${storage}/여행/메모 ${i}.md`, memo([`메모 ${i}`]));
    const { id } = await start();
    stickiesFile = `${process.env.XDG_CONFIG_HOME}/Vellox/storages/${id}/stickies.json`;
    const stored = await invoke(session, "import_image_data", { bytes: [0, ...png(240, 120)] });
    assert.equal(stored.ok, true, JSON.stringify(stored));
    imageName = stored.value.fileName;
    writeFileSync(`${storage}/장보기.md`, shoppingList());
  });

  after(async () => {
    await stopApp(session);
    restoreConfig();
    rmSync(storage, { recursive: true, force: true });
    if (stickiesFile) rmSync(stickiesFile, { force: true });
  });

  test("pinning a memo opens a frameless note at the top right of the screen", async () => {
    assert.deepEqual(await invoke(session, "pin_sticky", { path: "장보기.md" }), { ok: true, value: "pinned" });
    noteHandle = await newNote([mainHandle]);
    assert.equal(await session.title(), STICKY_TITLE);
    const [window] = await describeWindows(STICKY_TITLE);
    assert.deepEqual(window, {
      ...CORNER,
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

  test("the note shows the memo's text and its image", async () => {
    await session.switchToWindow(noteHandle);
    await waitFor(async () => (await shown()).pictures[0]?.[0] === true, { what: "the picture to load" });
    assert.deepEqual(await shown(), {
      note: "note note-yellow",
      lines: ["# 장보기", "- 우유", "- **달걀** 10개", "가게: https://example.com/list."],
      title: "# 장보기",
      bold: ["달걀"],
      links: [["SPAN", "https://example.com/list"]],
      pictures: [[true, 240, 120]],
      missing: 0,
    });
  });

  test("the note follows a change of its memo on disk and keeps its reading place", async () => {
    // Another program writes the memo; the storage watch asks the note to
    // read it again.
    const more = Array.from({ length: 30 }, (_, i) => `줄 ${i + 1}`);
    writeFileSync(`${storage}/장보기.md`, shoppingList(more));
    await waitFor(async () => (await shown()).lines.length === 34, { what: "the note to show the new lines" });

    await session.execute("document.querySelector('.body').scrollTop = 200;");
    writeFileSync(`${storage}/장보기.md`, shoppingList([...more, "마지막 줄"]));
    await waitFor(async () => (await shown()).lines.at(-1) === "마지막 줄", { what: "the note to reload" });
    assert.equal(await session.execute("return document.querySelector('.body').scrollTop"), 200);
  });

  test("a double click on the note shows its memo in the main window", async () => {
    await session.switchToWindow(mainHandle);
    await recordEvents(session, ["vellox://open-memo"]);
    await session.switchToWindow(noteHandle);
    await session.execute("document.querySelector('.body').scrollTop = 0;");
    await session.doubleClick(await session.find(".body .line.title"));
    await session.switchToWindow(mainHandle);
    await waitFor(async () => (await recordedEvents(session)).length > 0, { what: "the open-memo event" });
    assert.deepEqual(await recordedEvents(session), [["vellox://open-memo", { path: "장보기.md" }]]);
    assert.equal(await session.execute("return document.visibilityState"), "visible");
  });

  test("the note takes each colour and can be kept on top", async () => {
    await session.switchToWindow(noteHandle);
    await session.execute("document.querySelector('.body').scrollTop = 0;");
    for (const color of ["yellow", "pink", "blue", "green", "purple"]) {
      await session.execute(`document.querySelector(".dot-${color}").click();`);
      await waitFor(() => stickies()[0]?.color === color, { what: `${color} in stickies.json` });
      assert.equal((await shown()).note, `note note-${color}`);
      // With the pointer on it, as a user sees it when reaching for the bar.
      await session.hover(await session.find(".body"));
      writeFileSync(outPath(`sticky-${color}.png`), await session.screenshot());
    }
    // Kept on top from here; the restart below shows that the window asks
    // for it (a shown window's request goes to the window manager, which the
    // test display lacks).
    await session.execute(`document.querySelector(".dot-yellow").click(); document.querySelector(".on-top").click();`);
    await waitFor(() => stickies()[0]?.alwaysOnTop === true && stickies()[0]?.color === "yellow", {
      what: "the note yellow again and on top",
    });
    assert.equal(await session.execute(`return document.querySelector(".on-top").getAttribute("aria-label")`), "항상 위에 표시 끄기");
  });

  test("a moved note is saved and comes back at its place after a restart", async () => {
    await session.switchToWindow(noteHandle);
    await session.setWindowRect({ x: 140, y: 260 });
    await waitFor(() => stickies()[0]?.x === 140 && stickies()[0]?.y === 260, { what: "the place in stickies.json" });

    await stopApp(session);
    await start();
    // The main page brings the storage's notes back once it is connected.
    assert.deepEqual(await invoke(session, "restore_stickies"), { ok: true, value: null });
    noteHandle = await newNote([mainHandle]);
    const [window] = await describeWindows(STICKY_TITLE);
    assert.deepEqual([window.x, window.y, window.width, window.height, window.above], [140, 260, 280, 280, true]);
    await waitFor(async () => (await shown()).title === "# 장보기", { what: "the memo in the restored note" });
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
    assert.ok(places.includes(`${CORNER.x},${CORNER.y}`), places.join(" "));
    assert.ok(places.includes(`${CORNER.x - 32},${CORNER.y + 32}`), places.join(" "));
  });

  test("closing a note removes it from the list", async () => {
    await session.switchToWindow(noteHandle);
    // The window goes while the click is handled, at times before the
    // driver has the script's answer; the waits below tell whether it went.
    await session
      .execute("setTimeout(() => document.querySelector('.close').click(), 50); return true;")
      .catch(() => undefined);
    await waitFor(() => !stickies().some((s) => s.memo === "장보기.md"), { what: "the note to leave stickies.json" });
    await waitFor(async () => !(await session.windowHandles()).includes(noteHandle), { what: "the window to go" });
    assert.equal(stickies().length, 9);
    await session.switchToWindow(mainHandle);
  });
});
