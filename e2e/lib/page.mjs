// What a person sees and does on the main page, for the journey tests.
import assert from "node:assert/strict";
import { mkdirSync, writeFileSync } from "node:fs";
import { dirname } from "node:path";

import { answerNextPicker, outPath, startApp } from "./app.mjs";
import { configPath } from "./config.mjs";
import { waitFor } from "./webdriver.mjs";

export const KEY = { enter: "\uE007", escape: "\uE00C", f2: "\uE032", control: "\uE009", end: "\uE010" };

/** A key pressed while a modifier is held, such as Ctrl+P. */
export function chord(session, modifier, key) {
  const actions = [
    { type: "keyDown", value: modifier },
    { type: "keyDown", value: key },
    { type: "keyUp", value: key },
    { type: "keyUp", value: modifier },
  ];
  return session.cmd("POST", "/actions", { actions: [{ type: "key", id: "keyboard", actions }] });
}

export async function waitForSelector(session, css, what = css) {
  return waitFor(() => session.execute("return document.querySelector(arguments[0]) !== null", [css]), { what });
}

export async function clickText(session, css, text) {
  await waitFor(
    () =>
      session.execute(
        `const [css, text] = arguments;
         return [...document.querySelectorAll(css)].some((e) => e.textContent.trim() === text && !e.disabled);`,
        [css, text],
      ),
    { what: `${css} "${text}"` },
  );
  const element = await session.execute(
    `const [css, text] = arguments;
     return [...document.querySelectorAll(css)].find((e) => e.textContent.trim() === text);`,
    [css, text],
  );
  await session.click(Object.values(element)[0]);
}

export function rowSelector(name) {
  return `[role="treeitem"][title="${name}"]`;
}

export async function screenshot(session, name) {
  // Let the last layout and paint happen first.
  await session.execute("return new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(() => r(true))))");
  writeFileSync(outPath(name), await session.screenshot());
}

export function statusText(session) {
  return session.execute(`return document.querySelector(".statusbar")?.innerText ?? ""`);
}

export function editorLines(session) {
  return session.execute(
    `return [...document.querySelectorAll(".ProseMirror > *")].map((b) => b.textContent);`,
  );
}

/** Resizes the window and waits until the page has seen the new size. */
export async function resizeTo(session, width, height) {
  await session.setWindowRect({ width, height });
  await waitFor(() => session.execute("return innerWidth === arguments[0] && innerHeight === arguments[1]", [width, height]), {
    what: `the page at ${width} x ${height}`,
  });
  // A resize closes open menus; let its event pass before going on.
  await session.execute("return new Promise((r) => requestAnimationFrame(() => setTimeout(() => r(true), 50)))");
}

export function dialogText(session) {
  return session.execute(`return [...document.querySelectorAll('[role="dialog"]')].map((d) => d.innerText)`);
}

export async function waitForDialog(session, title) {
  await waitFor(async () => (await dialogText(session)).some((t) => t.startsWith(title)), { what: `the dialog "${title}"` });
}

export async function bothSizes(session, name) {
  await screenshot(session, `${name}.png`);
  await resizeTo(session, 800, 600);
  await screenshot(session, `${name}-800x600.png`);
  await resizeTo(session, 1200, 780);
}

/** Nothing in the page sticks out of the window or of its own box. */
export async function assertNoOverflow(session) {
  const overflowing = await session.execute(`
    const out = [];
    // Below the fold of a box that scrolls is not outside the window.
    const scrolledAway = (el) => {
      for (let p = el.parentElement; p; p = p.parentElement) {
        if (/auto|scroll/.test(getComputedStyle(p).overflowY)) return true;
      }
      return false;
    };
    for (const el of document.querySelectorAll(".layout *, [role=dialog] *, .start-card *")) {
      const r = el.getBoundingClientRect();
      if (r.width === 0 || r.height === 0) continue;
      const below = r.bottom > innerHeight + 0.5 && !scrolledAway(el);
      if (r.right > innerWidth + 0.5 || below) out.push(el.className || el.tagName);
    }
    for (const el of document.querySelectorAll(".tree-name, .menu-label, .notice, .dialog-title, .button, .settings-value, .segmented")) {
      if (el.scrollWidth > el.clientWidth + 1 && getComputedStyle(el).textOverflow !== "ellipsis") out.push(el.className);
    }
    return out;`);
  assert.deepEqual(overflowing, []);
}

/**
 * Starts the app (with `args`, and startApp's `options`) on `storage`, a
 * plain folder of memos (such as storageAtStart makes) that its first opening
 * makes a storage: it writes the storage's marker and says so, and that
 * notice is answered here. The window is 1200 x 780.
 */
export async function startOnStorage(storage, args = [], options = {}) {
  mkdirSync(dirname(configPath()), { recursive: true });
  writeFileSync(configPath(), JSON.stringify({ currentStorage: storage }));
  const session = await startApp(args, options);
  await session.setWindowRect({ width: 1200, height: 780 });
  await waitForDialog(session, "저장소 정보 파일을 다시 만들었습니다");
  await clickDialogButton(session, "확인");
  await waitFor(async () => (await dialogText(session)).length === 0, { what: "the notice to close" });
  return session;
}

const STAMP = "<!-- vellox created: 2024-03-02 10:00 -->\r\n";

/** A memo file as the app writes it: its lines with CR LF, then the created stamp. */
export function memoText(lines) {
  return lines.map((l) => `${l}\r\n`).join("") + STAMP;
}

/** A storage folder with these memos (relative path to lines), made the one the app opens at start. */
export function storageAtStart(folder, memos) {
  for (const [path, lines] of Object.entries(memos)) {
    mkdirSync(dirname(`${folder}/${path}`), { recursive: true });
    writeFileSync(`${folder}/${path}`, memoText(lines));
  }
  mkdirSync(dirname(configPath()), { recursive: true });
  writeFileSync(configPath(), JSON.stringify({ currentStorage: folder }));
}

/** Clicks a row of the tree (a memo or a folder) by its name. */
export async function clickRow(session, name) {
  await session.execute(`document.querySelector(arguments[0]).click(); return true;`, [rowSelector(name)]);
}

/**
 * Opens the folder row of `name` in the tree, unless it is open already,
 * and waits until it shows what it holds. `press(css, opened, what)` clicks
 * the row and waits for `opened()`; by default the row's own element is
 * clicked once. A driver whose tree changes under the pointer passes a press
 * that tries again. `label` names the folder in what is waited for.
 */
export async function openFolderRow(session, name, { press, label = name } = {}) {
  const css = rowSelector(name);
  await waitForSelector(session, css, `the folder row ${label}`);
  const expanded = await session.execute(`return document.querySelector(arguments[0]).getAttribute("aria-expanded")`, [css]);
  if (expanded !== "false") return;
  const opened = () =>
    session.execute(`return document.querySelector(arguments[0])?.getAttribute("aria-expanded") === "true"`, [css]);
  const what = `${name} opened`;
  if (press) {
    await press(css, opened, what);
  } else {
    await clickRow(session, name);
    await waitFor(opened, { what });
  }
}

/** Opens the memo by its row in the tree and waits for its text. */
export async function openMemoRow(session, name) {
  await waitForSelector(session, rowSelector(name), `the row of ${name}`);
  await session.click(await session.find(rowSelector(name)));
  await waitFor(async () => (await editorLines(session))[0] === name, { what: `${name} in the editor` });
}

/** Types at the end of the open memo, as a person would. */
export async function typeAtEnd(session, text) {
  const editor = await session.find(".ProseMirror");
  await session.sendKeys(editor, `${KEY.control}${KEY.end}${KEY.control}${text}`);
}

/** Clicks a dialog's button by its text. */
export function clickDialogButton(session, text) {
  return clickText(session, '[role="dialog"] button', text);
}

/** The choices of one of the settings dialog's groups, for clickText. */
export function settingChoice(group) {
  return `[role="radiogroup"][aria-label="${group}"] [role="radio"]`;
}

/** The text of the checked choice of a settings group. */
export function checkedSetting(session, group) {
  return session.execute(
    `return document.querySelector('[role="radiogroup"][aria-label="' + arguments[0] + '"] [aria-checked="true"]')?.textContent`,
    [group],
  );
}

/**
 * From the missing-folder dialog, "다른 폴더 선택…" and then the start card's:
 * the folder is made a storage of its own (its marker under `id`, one memo
 * "두 번째") and picked; waits for its tree.
 */
export async function pickAnotherStorage(session, folder, id) {
  mkdirSync(folder, { recursive: true });
  writeFileSync(`${folder}/.vellox-storage`, `{\n  "storageId": "${id}",\n  "formatVersion": 1\n}`);
  writeFileSync(`${folder}/두 번째.md`, memoText(["두 번째", "글"]));
  await clickDialogButton(session, "다른 폴더 선택…");
  await answerNextPicker(folder);
  await clickText(session, ".start-card button", "다른 폴더 선택…");
  await waitForSelector(session, rowSelector("두 번째"), "the other storage's tree");
}

/**
 * Opens the settings and, in its list of recent storages, opens the one at
 * `path`. The list is asked once as the dialog opens; a volume that has just
 * come back may not have answered by then (its earlier look still on its
 * way back), and the row shows "연결 안 됨": as a person would, the dialog is
 * closed and opened again until the row can be opened.
 */
export async function openRecentStorage(session, path) {
  const openSettings = async () => {
    await clickText(session, ".sidebar-footer button", "설정");
    await waitForDialog(session, "설정");
  };
  await openSettings();
  let askedAt = performance.now();
  await waitFor(
    async () => {
      const state = await session.execute(
        `const row = [...document.querySelectorAll(".recent-row")].find((r) => r.querySelector(".recent-path")?.title === arguments[0]);
         const open = row && [...row.querySelectorAll("button")].find((b) => b.textContent.trim() === "열기" && !b.disabled);
         if (open) { open.click(); return "opened"; }
         return row?.querySelector(".badge-gone") ? "not connected" : "not shown";`,
        [path],
      );
      if (state === "opened") return true;
      if (state === "not connected" && performance.now() - askedAt > 1000) {
        await session.keys([KEY.escape]);
        await waitFor(async () => !(await dialogText(session)).some((t) => t.startsWith("설정")), {
          what: "the settings to close",
        });
        await openSettings();
        askedAt = performance.now();
      }
      return false;
    },
    { what: `the row of ${path} in the settings, to open it` },
  );
}
