// @vitest-environment jsdom
import type { Editor } from "@tiptap/core";
import { act, cleanup, render } from "@testing-library/react";
import { afterEach, describe, expect, it, vi } from "vitest";
import { linesOfDoc, MemoEditor } from "./MemoEditor";
import { lookupEditor } from "../session/registry";

afterEach(() => {
  cleanup();
  vi.restoreAllMocks();
});

/** Renders the editor as the page does and counts the elements made meanwhile. */
function openCounting(lines: string[], onDocChange = vi.fn()) {
  const made = new Map<string, number>();
  const create = document.createElement.bind(document);
  const spy = vi.spyOn(document, "createElement").mockImplementation((tag: string, options?: ElementCreationOptions) => {
    made.set(tag, (made.get(tag) ?? 0) + 1);
    return create(tag, options);
  });
  const { container } = render(<MemoEditor editorKey="a.md" initialLines={lines} onDocChange={onDocChange} />);
  spy.mockRestore();
  expect(container.querySelector(".ProseMirror")).not.toBeNull();
  return { made, editor: lookupEditor()!.editor, onDocChange };
}

function lineElements(editor: Editor): Element[] {
  return [...editor.view.dom.children];
}

describe("opening a memo in the editor", () => {
  // Many lines, so that drawing them twice cannot hide among the few
  // elements an empty editor makes.
  const lines = Array.from({ length: 60 }, (_, i) =>
    i === 0 ? "# 제목" : i % 20 === 0 ? "![](../.assets/0123456789abcdef.png)" : i % 7 === 0 ? `- 항목 ${i} **굵게**` : `${i}번째 줄 https://a.kr`,
  );
  const images = lines.filter((l) => l.startsWith("![")).length;

  it("draws each line once, with its class, its decorations and its image", () => {
    const { made, editor } = openCounting(lines);
    expect(linesOfDoc(editor.state.doc)).toEqual(lines);
    const paragraphs = lines.length - images;
    // One more: the empty line the editor holds before the memo is put in.
    expect(made.get("p") ?? 0).toBeLessThanOrEqual(paragraphs + 1);
    expect(made.get("img") ?? 0).toBe(images);
    const shown = lineElements(editor);
    expect(shown).toHaveLength(lines.length);
    expect(shown[0].className).toBe("memo-md-h1");
    expect(shown[7].className).toBe("memo-md-list");
    expect(shown[20].className).toBe("memo-image is-loading");
    expect(shown[1].querySelector(".memo-web-link")?.textContent).toBe("https://a.kr");
  });

  it("is no edit: nothing to save and nothing to undo", () => {
    const { editor, onDocChange } = openCounting(lines);
    expect(onDocChange).not.toHaveBeenCalled();
    expect(editor.can().undo()).toBe(false);
    act(() => {
      editor.commands.setTextSelection(editor.state.doc.resolve(0).posAtIndex(1, 0) + 1);
      editor.commands.insertContent("## ");
    });
    expect(onDocChange).toHaveBeenCalled();
    expect(lineElements(editor)[1].className).toBe("memo-md-h2");
    act(() => {
      editor.commands.undo();
    });
    expect(linesOfDoc(editor.state.doc)).toEqual(lines);
    expect(lineElements(editor)[1].className).toBe("");
    expect(editor.can().undo()).toBe(false);
  });

  it("opens a memo without lines as one empty line", () => {
    const { editor } = openCounting([]);
    expect(linesOfDoc(editor.state.doc)).toEqual([]);
    expect(lineElements(editor)).toHaveLength(1);
  });
});
