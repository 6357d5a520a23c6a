// What a person sees and does on the main page, for the journey tests.
import { writeFileSync } from "node:fs";

import { outPath } from "./app.mjs";
import { waitFor } from "./webdriver.mjs";

export const KEY = { enter: "\uE007", escape: "\uE00C", f2: "\uE032", control: "\uE009", end: "\uE010" };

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
