// @vitest-environment jsdom
// Where a pasted image lands when its import ends after the memo has moved
// on: the caret went elsewhere, the memo was saved, read again from its
// file, left and opened again, or more images were pasted meanwhile. The
// editor is the page's own (the editor pane, reloads and all); each import
// ends when the test says so.
import type { Editor } from "@tiptap/core";
import { Slice } from "@tiptap/pm/model";
import { TextSelection } from "@tiptap/pm/state";
import { act, cleanup, render } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { installFakeBackend, settle } from "../../test/fakeBackend";
import { removeFakeBridge } from "../../test/fakeBridge";
import { fakeMemoFiles, type FakeMemoFiles } from "../../test/fakeMemoFiles";
import { EditorPane } from "../editor/EditorPane";
import { setImageImporter } from "../editor/extensions/drops";
import { linesOfDoc } from "../editor/MemoEditor";
import { discardAndReopen, openMemo, saveNow } from "../session/memoOps";
import { lookupEditor } from "../session/registry";
import { connect } from "../stores/connection";
import { resetPage } from "../test/reset";
import { answerLargeImage, LARGE_IMAGE_BYTES, largeImageStore } from "./imageStores";
import { importImageFiles } from "./importImages";

const MEMO = "장보기.md";
const OTHER = "다른 메모.md";
const img = (n: number) => `![](.assets/${n}.png)`;

let memos: FakeMemoFiles;
// The imports under way, oldest first: each ends when the test ends it.
let imports: (() => void)[];
let imported: number;

beforeEach(() => {
  vi.useFakeTimers();
  resetPage();
  memos = fakeMemoFiles({ [MEMO]: ["장보기", "우유", "계란"], [OTHER]: ["다른 메모"] });
  imports = [];
  imported = 0;
  installFakeBackend({
    ...memos.handlers,
    import_image_data: () =>
      new Promise((resolve) =>
        imports.push(() => {
          imported += 1;
          resolve({ fileName: `${imported}.png`, link: `.assets/${imported}.png` });
        }),
      ),
  });
  connect({ path: "/s", id: "s1" });
  setImageImporter((files) => void importImageFiles(files));
  render(<EditorPane />);
});

afterEach(async () => {
  cleanup();
  setImageImporter(() => undefined);
  answerLargeImage(false);
  resetPage();
  await settle(vi);
  removeFakeBridge();
  vi.useRealTimers();
});

function editor(): Editor {
  const live = lookupEditor();
  if (!live) throw new Error("no editor");
  return live.editor;
}

const shown = () => linesOfDoc(editor().state.doc);

async function open(path: string): Promise<void> {
  await act(() => openMemo(path));
  await act(() => settle(vi));
}

/** The reload the page makes after another program (or the watch's late news of a save) changed the file. */
async function reload(path = MEMO): Promise<void> {
  await act(() => discardAndReopen(path, path));
  await act(() => settle(vi));
}

/** Puts the caret on a line, at an offset or at its end. */
function caret(line: number, offset: number | "end" = "end"): void {
  const ed = editor();
  const start = ed.state.doc.resolve(0).posAtIndex(line, 0) + 1;
  const at = offset === "end" ? start + ed.state.doc.child(line).content.size : start + offset;
  act(() => {
    ed.view.dispatch(ed.state.tr.setSelection(TextSelection.create(ed.state.doc, at)));
  });
}

/** Where the caret is: its line and the offset in it. */
function caretNow(): [number, number] {
  const { $head } = editor().state.selection;
  return [$head.index(0), $head.parentOffset];
}

function type(text: string): void {
  act(() => {
    editor().commands.insertContent(text);
  });
}

/** A paste of image data, as the clipboard hands it to the editor. */
async function paste(size = 10): Promise<void> {
  const view = editor().view;
  const files = [new File([new Uint8Array(size)], "image.png", { type: "image/png" })];
  const event = { clipboardData: { getData: () => "", files } } as unknown as ClipboardEvent;
  act(() => {
    view.someProp("handlePaste", (handle) => handle(view, event, Slice.empty));
  });
  await act(() => settle(vi));
}

/** The oldest import under way ends. */
async function finishImport(): Promise<void> {
  const next = imports.shift();
  if (!next) throw new Error("no import under way");
  next();
  await act(() => settle(vi));
}

describe("an image whose import ends after the memo moved on", () => {
  beforeEach(async () => {
    await open(MEMO);
  });

  it("lands where it was pasted when the caret went elsewhere meanwhile, and the caret stays where the user is", async () => {
    caret(1);
    await paste();
    caret(2, 1);
    await finishImport();
    expect(shown()).toEqual(["장보기", "우유", img(1), "계란"]);
    expect(caretNow()).toEqual([3, 1]);
  });

  it("follows the line it was pasted on through what was typed meanwhile and a save", async () => {
    caret(1);
    await paste();
    type(" 두 통");
    caret(0, 0);
    type("오늘 ");
    await act(() => saveNow());
    await act(() => settle(vi));
    expect(memos.files.get(MEMO)?.lines).toEqual(["오늘 장보기", "우유 두 통", "계란"]);
    await finishImport();
    expect(shown()).toEqual(["오늘 장보기", "우유 두 통", img(1), "계란"]);
  });

  it("lands where it was pasted when the memo was read again from its file with the same text", async () => {
    caret(1);
    await paste();
    await reload();
    await finishImport();
    expect(shown()).toEqual(["장보기", "우유", img(1), "계란"]);
    expect(caretNow()).toEqual([3, 0]);
  });

  it("lands where it was pasted when the memo was left for another and opened again", async () => {
    caret(1);
    await paste();
    await open(OTHER);
    await open(MEMO);
    await finishImport();
    expect(shown()).toEqual(["장보기", "우유", img(1), "계란"]);
  });

  it("lands below the title line when another program changed the text, so that the pasted place means nothing now", async () => {
    caret(2);
    await paste();
    memos.files.set(MEMO, { lines: ["장보기", "빵", "우유"], stamp: "2026-01-01" });
    await reload();
    await finishImport();
    expect(shown()).toEqual(["장보기", img(1), "빵", "우유"]);
    expect(caretNow()).toEqual([2, 0]);
  });

  it("lands at the caret the user put into the changed text since", async () => {
    caret(2);
    await paste();
    memos.files.set(MEMO, { lines: ["장보기", "빵", "우유"], stamp: "2026-01-01" });
    await reload();
    caret(1);
    await finishImport();
    expect(shown()).toEqual(["장보기", "빵", img(1), "우유"]);
  });

  it("keeps the order of images pasted while a long import runs, the memo read again meanwhile", async () => {
    caret(1);
    await paste();
    await paste();
    await paste();
    await reload();
    await finishImport();
    await finishImport();
    await finishImport();
    expect(shown()).toEqual(["장보기", "우유", img(1), img(2), img(3), "계란"]);
    expect(caretNow()).toEqual([5, 0]);
  });

  it("keeps the order and the places of images pasted on different lines while a large one waits for the question", async () => {
    caret(1);
    await paste(LARGE_IMAGE_BYTES + 1);
    expect(largeImageStore.getState().sizeText).toBe("20MB");
    caret(2);
    await paste();
    await reload();
    answerLargeImage(true);
    await act(() => settle(vi));
    await finishImport();
    await finishImport();
    expect(shown()).toEqual(["장보기", "우유", img(1), "계란", img(2)]);
  });
});

describe("an image pasted into the title line", () => {
  beforeEach(async () => {
    await open(MEMO);
  });

  it.each([
    ["at its start", 0],
    ["in its middle", 1],
    ["at its end", "end" as const],
  ])("goes right below it, the title whole and still the first line: %s", async (_where, offset) => {
    caret(0, offset);
    await paste();
    await finishImport();
    expect(shown()).toEqual(["장보기", img(1), "우유", "계란"]);
    expect(caretNow()).toEqual([2, 0]);
  });

  it("goes below the title line also from a blank line above it", async () => {
    memos.files.set(MEMO, { lines: ["", "장보기", "우유"], stamp: "2026-01-01" });
    await reload();
    caret(0);
    await paste();
    await finishImport();
    expect(shown()).toEqual(["", "장보기", img(1), "우유"]);
  });
});
