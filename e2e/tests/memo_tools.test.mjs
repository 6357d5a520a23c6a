// What a person does with one memo besides typing: pasting a picture,
// looking at it full size, printing, exporting, the memo's information and
// opening it as a sticky note.
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { existsSync, mkdirSync, readdirSync, readFileSync, statSync } from "node:fs";
import { describe, test } from "node:test";

import {
  KEY,
  assertNoOverflow,
  bothSizes,
  chord,
  clickText,
  dialogText,
  editorLines,
  openMemoRow,
  rowSelector,
  statusText,
  waitForDialog,
  waitForSelector,
} from "../lib/page.mjs";
import { png } from "../lib/png.mjs";
import { appOnStorage } from "../lib/suite.mjs";
import { waitFor } from "../lib/webdriver.mjs";

const STORAGE = `${process.env.XDG_DOCUMENTS_DIR}/도구 저장소`;
const OUTSIDE = `${process.env.HOME}/e2e-memo-tools`;
const PDF = `${OUTSIDE}/인쇄.pdf`;
const HTML = `${OUTSIDE}/장보기.html`;
const MEMO = `${STORAGE}/장보기.md`;

async function openMemoMenu(session, name) {
  await session.execute(`document.querySelector(arguments[0] + " .tree-more").click(); return true;`, [rowSelector(name)]);
  await waitForSelector(session, '[role="menu"]', "the memo menu");
}

describe("one memo's tools", () => {
  let editor;
  const app = appOnStorage(STORAGE, { "장보기.md": ["장보기", "우유"] }, {
    args: [`--automation-print-to=${PDF}`, `--automation-save-to=${HTML}`],
    alsoRemove: [OUTSIDE],
    started: async () => {
      mkdirSync(OUTSIDE, { recursive: true });
      await openMemoRow(app.session, "장보기");
      await waitFor(async () => (await editorLines(app.session)).join("\n") === "장보기\n우유", { what: "the memo" });
      editor = await app.session.find(".ProseMirror");
    },
  });

  test("a picture pasted as bytes shows through memoimg and is stored in .assets", async () => {
    await app.session.sendKeys(editor, `${KEY.control}${KEY.end}${KEY.control}`);
    const pasted = await app.session.execute(
      `const bytes = new Uint8Array(arguments[0]);
       const data = new DataTransfer();
       data.items.add(new File([bytes], "그림.png", { type: "image/png" }));
       const event = new ClipboardEvent("paste", { clipboardData: data, bubbles: true, cancelable: true });
       document.querySelector(".ProseMirror").dispatchEvent(event);
       return event.defaultPrevented;`,
      [[...png(320, 200)]],
    );
    assert.equal(pasted, true);
    await waitFor(
      () =>
        app.session.execute(`const img = document.querySelector(".memo-image img");
          return img !== null && img.complete && img.naturalWidth === 320 && img.src.startsWith("memoimg://");`),
      { what: "the picture in the editor" },
    );
    const stored = readdirSync(`${STORAGE}/.assets`);
    assert.equal(stored.length, 1);
    assert.match(stored[0], /^[0-9a-f]{16,}\.png$/);
    await waitFor(() => readFileSync(MEMO, "utf8").includes(`![](.assets/${stored[0]})`), { what: "the image line on disk" });
    await bothSizes(app.session, "memo-images");
    await assertNoOverflow(app.session);
  });

  test("the image viewer shows the original and closes with Escape", async () => {
    await app.session.execute(`document.querySelector(".memo-image img").click(); return true;`);
    await waitFor(
      () => app.session.execute(`const p = document.querySelector(".image-viewer-picture");
        return p !== null && !p.classList.contains("is-loading") && p.naturalWidth === 320;`),
      { what: "the original in the viewer" },
    );
    const hint = await app.session.execute(`return document.querySelector(".image-viewer-hint").innerText`);
    assert.match(hint, /^100%/);
    assert.match(hint, /휠: 확대·축소 {2}더블클릭: 원본 크기 ↔ 화면 맞춤 {2}Esc: 닫기/);
    await bothSizes(app.session, "image-viewer");
    await app.session.keys([KEY.escape]);
    await waitFor(async () => !(await app.session.execute(`return document.querySelector(".image-viewer") !== null`)), {
      what: "the viewer to close",
    });
  });

  test("Ctrl+P prints the memo as last typed to a PDF, and the print root goes afterwards", async () => {
    await app.session.sendKeys(editor, `${KEY.control}${KEY.end}${KEY.control}${KEY.enter}계란 한 판`);
    await chord(app.session, KEY.control, "p");
    await waitFor(() => existsSync(PDF) && statSync(PDF).size > 0, { what: "the PDF file" });
    await waitFor(
      () => {
        const text = execFileSync("pdftotext", [PDF, "-"], { encoding: "utf8" });
        return text.includes("계란 한 판") && text.includes("우유");
      },
      { what: "the memo's text in the PDF" },
    );
    assert.match(readFileSync(MEMO, "utf8"), /계란 한 판/);
    await waitFor(async () => !(await app.session.execute(`return document.querySelector("[data-print-root]") !== null`)), {
      what: "the print root to go",
    });
    assert.equal(await app.session.execute("return document.title"), "Vellox");
  });

  test("export writes an HTML file with the picture inside and no script", async () => {
    await openMemoMenu(app.session, "장보기");
    await clickText(app.session, '[role="menuitem"] .menu-label', "HTML로 내보내기…");
    await waitFor(async () => (await statusText(app.session)).includes("HTML로 내보냈습니다: 장보기.html"), {
      what: "the export notice",
    });
    const html = readFileSync(HTML, "utf8");
    const shown = await app.session.execute(
      `const doc = new DOMParser().parseFromString(arguments[0], "text/html");
       const img = doc.querySelector("figure img");
       const policy = doc.querySelector('meta[http-equiv="Content-Security-Policy"]')?.content ?? "";
       const handlers = [...doc.querySelectorAll("*")].some((e) => [...e.attributes].some((a) => a.name.startsWith("on")));
       return new Promise((resolve) => {
         const probe = new Image();
         probe.onload = () => resolve({ width: probe.naturalWidth, policy, scripts: doc.scripts.length, handlers, text: doc.body.innerText });
         probe.onerror = () => resolve({ width: -1, policy });
         probe.src = img.getAttribute("src");
       });`,
      [html],
    );
    assert.equal(shown.width, 320);
    assert.equal(shown.scripts, 0);
    assert.equal(shown.handlers, false);
    assert.match(shown.policy, /default-src 'none'/);
    assert.doesNotMatch(shown.policy, /script-src/);
    assert.match(shown.text, /계란 한 판/);
  });

  test("the information dialog shows the memo's dates and place", async () => {
    await openMemoMenu(app.session, "장보기");
    await clickText(app.session, '[role="menuitem"] .menu-label', "정보");
    await waitForDialog(app.session, "정보 — 장보기");
    const [text] = await dialogText(app.session);
    assert.match(text, /생성일/);
    assert.match(text, /수정일\s+\d{4}-\d\d-\d\d \d\d:\d\d/);
    assert.ok(text.includes(STORAGE), text);
    assert.match(text, /파일 관리자에서 열기/);
    await bothSizes(app.session, "dialog-memo-info");
    await clickText(app.session, '[role="dialog"] button', "변경");
    await bothSizes(app.session, "dialog-memo-info-change");
    await assertNoOverflow(app.session);
    await clickText(app.session, '[role="dialog"] button', "취소");
    await clickText(app.session, '[role="dialog"] button', "닫기");
    await waitFor(async () => (await dialogText(app.session)).length === 0, { what: "no dialog" });
  });

  test("the editor's sticky button pins the open memo", async () => {
    const before = (await app.session.windowHandles()).length;
    await app.session.click(await app.session.find(".editor-sticky-button"));
    await waitFor(async () => (await app.session.windowHandles()).length === before + 1, { what: "the sticky window" });
  });
});
