// @vitest-environment jsdom
import { Editor } from "@tiptap/core";
import { GapCursor } from "@tiptap/pm/gapcursor";
import { NodeSelection, TextSelection } from "@tiptap/pm/state";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { linesToDoc } from "../../shared";
import { backendError, installFakeBackend, settle, type FakeBackend } from "../../test/fakeBackend";
import { removeFakeBridge } from "../../test/fakeBridge";
import { memoExtensions } from "../editor/extensions";
import { memoStore, openInStore } from "../session/memoStore";
import { registerEditor } from "../session/registry";
import { linesOfDoc } from "../editor/MemoEditor";
import { connect } from "../stores/connection";
import { statusStore } from "../stores/status";
import { resetPage } from "../test/reset";
import {
  answerLargeImage,
  askLargeImage,
  confirmImageSize,
  largeImageStore,
  LARGE_IMAGE_BYTES,
  MISSING_IMAGE_TEXT,
  retryMissingImages,
  sizeText,
  viewerStore,
} from "./imageStores";
import { importImageFiles, pickAndInsertImages } from "./importImages";
import { insertImageBlocks } from "./insertImages";
import {
  missingImagesStore,
  missingImagesText,
  restoredImagesNotice,
  restoreImagesFromBackup,
  showMissingImages,
} from "./missingImages";

const editors: Editor[] = [];

function editorWith(lines: string[]): Editor {
  const editor = new Editor({
    extensions: memoExtensions(() => undefined),
    content: linesToDoc(lines),
    enableInputRules: false,
    enablePasteRules: false,
  });
  editors.push(editor);
  return editor;
}

const img = (n: number) => ({ alt: "", src: `.assets/${n}.png` });
const line = (n: number) => `![](.assets/${n}.png)`;

afterEach(() => {
  while (editors.length) editors.pop()!.destroy();
  answerLargeImage(false);
  viewerStore.setState({ name: null });
});

describe("the size question", () => {
  it.each([
    [LARGE_IMAGE_BYTES + 1, "20MB"],
    [150_000_000, "143MB"],
    [31_457_280, "30MB"],
    [22_000_000, "21MB"],
    [1_572_864, "1.5MB"],
  ])("%d bytes read as %s", (bytes, text) => {
    expect(sizeText(bytes)).toBe(text);
  });

  it("lets an image of exactly 20 MB in without asking and asks for one byte more", async () => {
    await expect(confirmImageSize(LARGE_IMAGE_BYTES)).resolves.toBe(true);
    expect(largeImageStore.getState().sizeText).toBeNull();
    const answer = confirmImageSize(LARGE_IMAGE_BYTES + 1);
    expect(largeImageStore.getState().sizeText).toBe("20MB");
    answerLargeImage(true);
    await expect(answer).resolves.toBe(true);
  });

  it("answers an open question no when another is asked", async () => {
    const first = askLargeImage("30MB");
    const second = askLargeImage("40MB");
    await expect(first).resolves.toBe(false);
    expect(largeImageStore.getState().sizeText).toBe("40MB");
    answerLargeImage(false);
    await expect(second).resolves.toBe(false);
  });
});

describe("inserting images", () => {
  it.each([
    ["in an empty line, before it", [""], 1, [line(1), line(2), ""], "text"],
    ["at the start of a line, before it", ["제목", "가나"], 5, ["제목", line(1), line(2), "가나"], "text"],
    ["in the middle of a line, splitting it", ["제목", "가나"], 6, ["제목", "가", line(1), line(2), "나"], "text"],
    ["at the start of the title line, below it", ["제목", "가나"], 1, ["제목", line(1), line(2), "가나"], "text"],
    ["in the middle of the title line, below it", ["# 제목", "가나"], 4, ["# 제목", line(1), line(2), "가나"], "text"],
    ["in a blank line above the title, below the title", ["", "  ", "제목"], 1, ["", "  ", "제목", line(1), line(2)], "gap"],
    ["at the end of a line, after it", ["가나", "다"], 3, ["가나", line(1), line(2), "다"], "text"],
    ["at the end of the last line, with a gap cursor after", ["가나"], 3, ["가나", line(1), line(2)], "gap"],
  ])("%s", (_name, lines, caret, expected, after) => {
    const editor = editorWith(lines);
    editor.view.dispatch(editor.state.tr.setSelection(TextSelection.create(editor.state.doc, caret)));
    insertImageBlocks(editor, [img(1), img(2)]);
    expect(linesOfDoc(editor.state.doc)).toEqual(expected);
    const sel = editor.state.selection;
    if (after === "gap") expect(sel).toBeInstanceOf(GapCursor);
    else {
      expect(sel).toBeInstanceOf(TextSelection);
      expect(sel.$from.parentOffset).toBe(0);
      expect(sel.$from.index(0)).toBe(expected.indexOf(line(2)) + 1);
    }
  });

  it("puts images after an image selected as a whole, in one undo step", () => {
    const editor = editorWith(["가", line(1), "나"]);
    editor.view.dispatch(editor.state.tr.setSelection(NodeSelection.create(editor.state.doc, 3)));
    insertImageBlocks(editor, [img(2), img(3)]);
    expect(linesOfDoc(editor.state.doc)).toEqual(["가", line(1), line(2), line(3), "나"]);
    editor.commands.undo();
    expect(linesOfDoc(editor.state.doc)).toEqual(["가", line(1), "나"]);
  });

  it("puts images below the title line, not after an image selected above it", () => {
    const editor = editorWith([line(1), "제목", "가"]);
    editor.view.dispatch(editor.state.tr.setSelection(NodeSelection.create(editor.state.doc, 0)));
    insertImageBlocks(editor, [img(2)]);
    expect(linesOfDoc(editor.state.doc)).toEqual([line(1), "제목", line(2), "가"]);
  });
});

describe("the image block", () => {
  function blocks(editor: Editor): HTMLElement[] {
    return Array.from(editor.view.dom.querySelectorAll<HTMLElement>(".memo-image"));
  }

  it("loads the preview, shows a failed one as missing and loads again on a retry", () => {
    const editor = editorWith([line(1), "![x](https://example.com/a.png)"]);
    const [stored, web] = blocks(editor);
    expect(stored.classList.contains("is-loading")).toBe(true);
    const picture = stored.querySelector("img")!;
    expect(picture.getAttribute("src")).toBe("memoimg://localhost/preview/1.png");
    picture.dispatchEvent(new Event("load"));
    expect(stored.classList.contains("is-loading")).toBe(false);

    // A web address has no stored name: missing, and saved unchanged.
    expect(web.classList.contains("is-missing")).toBe(true);
    expect(web.textContent).toBe(MISSING_IMAGE_TEXT);
    expect(linesOfDoc(editor.state.doc)[1]).toBe("![x](https://example.com/a.png)");

    picture.dispatchEvent(new Event("error"));
    expect(stored.classList.contains("is-missing")).toBe(true);
    retryMissingImages();
    expect(stored.classList.contains("is-loading")).toBe(true);
    expect(stored.querySelector("img")?.getAttribute("src")).toBe("memoimg://localhost/preview/1.png");
  });

  it("opens the viewer on a plain click only, and never for a missing image", () => {
    const editor = editorWith(["![](../.assets/a%20b.png)", "![](https://x.org/y.png)"]);
    const [stored, web] = blocks(editor);
    stored.dispatchEvent(new MouseEvent("click", { button: 0, ctrlKey: true, bubbles: true }));
    expect(viewerStore.getState().name).toBeNull();
    web.dispatchEvent(new MouseEvent("click", { button: 0, bubbles: true }));
    expect(viewerStore.getState().name).toBeNull();
    stored.dispatchEvent(new MouseEvent("click", { button: 0, bubbles: true }));
    expect(viewerStore.getState().name).toBe("a%20b.png");
  });

  it("forgets its retry once the memo is closed", () => {
    const editor = editorWith([line(1)]);
    const block = blocks(editor)[0];
    block.querySelector("img")!.dispatchEvent(new Event("error"));
    editor.destroy();
    expect(() => retryMissingImages()).not.toThrow();
    expect(block.classList.contains("is-missing")).toBe(true);
  });
});

describe("importing images", () => {
  let backend: FakeBackend;
  let counter = 0;

  beforeEach(() => {
    vi.useFakeTimers();
    resetPage();
    counter = 0;
    backend = installFakeBackend({
      read_memo_content: () => ({ lines: ["가"], title: "가" }),
      save_memo_content: () => ({ written: true, convertedToUtf8: false, imageLinkFixes: [] }),
      import_image_data: () => ({ fileName: `${++counter}.png`, link: `.assets/${counter}.png` }),
      import_image: ({ source }) => {
        if (source === "/bad.png") throw backendError("UNSUPPORTED_IMAGE", "지원하지 않는 이미지입니다");
        return { fileName: `${++counter}.png`, link: `.assets/${counter}.png` };
      },
    });
    connect({ path: "/s", id: "s1" });
  });

  afterEach(() => {
    resetPage();
    removeFakeBridge();
    vi.useRealTimers();
  });

  async function openWithEditor(path: string): Promise<Editor> {
    await openInStore(path);
    const editor = editorWith(memoStore.getState().lines ?? []);
    registerEditor(path, editor);
    editor.commands.setTextSelection(2);
    return editor;
  }

  const file = (size = 10) => new File([new Uint8Array(size)], "a.png", { type: "image/png" });

  it("inserts pastes in the order they came, with the memo's folder in each upload", async () => {
    const editor = await openWithEditor("일/메모.md");
    void importImageFiles([file()]);
    void importImageFiles([file(), file()]);
    await settle(vi);
    expect(linesOfDoc(editor.state.doc)).toEqual(["가", line(1), line(2), line(3)]);
    const body = backend.callsOf("import_image_data")[0] as unknown as Uint8Array;
    expect(Array.from(body.slice(0, 4))).toEqual([...new TextEncoder().encode("일"), 0]);
  });

  it("inserts nothing into another memo opened while the import ran", async () => {
    await openWithEditor("a.md");
    void importImageFiles([file()]);
    const other = await openWithEditor("b.md");
    await settle(vi);
    expect(backend.callsOf("import_image_data")).toHaveLength(1);
    expect(linesOfDoc(other.state.doc)).toEqual(["가"]);
  });

  it("leaves out a large image the user declined and goes on with the next", async () => {
    const editor = await openWithEditor("a.md");
    void importImageFiles([file(LARGE_IMAGE_BYTES + 1), file()]);
    await settle(vi);
    expect(largeImageStore.getState().sizeText).toBe("20MB");
    answerLargeImage(false);
    await settle(vi);
    expect(backend.callsOf("import_image_data")).toHaveLength(1);
    expect(linesOfDoc(editor.state.doc)).toEqual(["가", line(1)]);
  });

  it("picks files once at a time and reports a failing file while the others go in", async () => {
    const editor = await openWithEditor("a.md");
    let answerPick: (v: unknown) => void = () => undefined;
    backend.on("pick_image_files", () => new Promise((r) => (answerPick = r)));
    void pickAndInsertImages();
    void pickAndInsertImages();
    await settle(vi);
    expect(backend.callsOf("pick_image_files")).toHaveLength(1);
    answerPick([
      { path: "/bad.png", size: 5 },
      { path: "/good.png", size: 5 },
    ]);
    await settle(vi);
    expect(backend.callsOf("import_image").map((a) => a.source)).toEqual(["/bad.png", "/good.png"]);
    expect(statusStore.getState().notice?.text).toBe("지원하지 않는 이미지입니다");
    expect(linesOfDoc(editor.state.doc)).toEqual(["가", line(1)]);
  });
});

describe("missing images", () => {
  it.each([
    [
      { assetsMissing: true, count: 3, hasBackup: false },
      "이미지 폴더(.assets)가 없습니다. 메모에 넣은 이미지 3개를 표시할 수 없습니다. 시스템 휴지통에 있는지 확인하세요.",
    ],
    [
      { assetsMissing: false, count: 2, hasBackup: true },
      "메모에 넣은 이미지 2개가 없습니다. 시스템 휴지통에 있는지 확인하거나, 최근 백업에서 없어진 이미지만 되살릴 수 있습니다. 메모는 바뀌지 않습니다.",
    ],
  ])("say what is missing and what can be done: %j", (check, text) => {
    expect(missingImagesText(check)).toBe(text);
  });

  it.each([
    [2, 0, "백업에서 이미지 2개를 복원했습니다", "success"],
    [0, 0, "백업에서 이미지 0개를 복원했습니다", "danger"],
    [0, 3, "백업에서 이미지를 찾지 못했습니다 · 3개는 백업에도 없습니다", "danger"],
    [1, 2, "백업에서 이미지 1개를 복원했습니다 · 2개는 백업에도 없습니다", "normal"],
  ])("a restore of %d found and %d not found reports so", (restored, notFound, text, tone) => {
    expect(restoredImagesNotice(restored, notFound)).toEqual({ text, tone });
  });

  it("a restore makes the images shown as missing load again, and closing the dialog meanwhile does not stop it", async () => {
    vi.useFakeTimers();
    resetPage();
    let answer: (v: unknown) => void = () => undefined;
    installFakeBackend({ restore_missing_images: () => new Promise((r) => (answer = r)) });
    const editor = editorWith([line(1)]);
    const block = editor.view.dom.querySelector(".memo-image")!;
    block.querySelector("img")!.dispatchEvent(new Event("error"));
    showMissingImages({ assetsMissing: false, count: 1, hasBackup: true });
    void restoreImagesFromBackup();
    missingImagesStore.setState({ prompt: null });
    answer({ restored: 1, notFound: 0 });
    await settle(vi);
    expect(block.classList.contains("is-loading")).toBe(true);
    expect(statusStore.getState().notice).toMatchObject({ text: "백업에서 이미지 1개를 복원했습니다", tone: "success" });
    removeFakeBridge();
    vi.useRealTimers();
  });
});
