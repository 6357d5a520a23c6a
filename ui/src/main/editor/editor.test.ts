// @vitest-environment jsdom
import { Editor } from "@tiptap/core";
import { TextSelection } from "@tiptap/pm/state";
import { afterEach, describe, expect, it } from "vitest";
import { linesToDoc } from "../../shared";
import { searchStore } from "../stores/search";
import { memoExtensions } from "./extensions";
import { buildMarkdownDecorations } from "./extensions/decorations";
import { textToSlice } from "./extensions/plainText";
import { foldText } from "./extensions/searchHighlight";
import { blocksOf, copiedText, linesOfDoc } from "./MemoEditor";

const editors: Editor[] = [];

function editorWith(lines: string[], composing: boolean[] = []): Editor {
  const editor = new Editor({
    extensions: memoExtensions((c) => composing.push(c)),
    content: linesToDoc(lines),
    enableInputRules: false,
    enablePasteRules: false,
  });
  editors.push(editor);
  return editor;
}

afterEach(() => {
  while (editors.length) editors.pop()!.destroy();
  searchStore.setState({ query: "", matchCount: null });
});

describe("the memo editor's document", () => {
  it.each([
    [[]],
    [["# 제목", "", "- 항목 **굵게**", "![](../.assets/0123456789abcdef.png)", "\t끝 "]],
    [["", ""]],
  ])("gives back the lines it was opened with: %j", (lines) => {
    expect(linesOfDoc(editorWith(lines).state.doc)).toEqual(lines);
  });

  it("keeps a typed image line a text paragraph until the memo is opened again", () => {
    const editor = editorWith(["a"]);
    editor.commands.setTextSelection(editor.state.doc.content.size - 1);
    editor.commands.insertContent("![](x.png)");
    const types = [...blocksOf(editor.state.doc)].map((b) => b.type.name);
    expect(types).toEqual(["paragraph"]);
  });

  it("splits the line when three lines of text are pasted into its middle", () => {
    const editor = editorWith(["앞뒤"]);
    const { state } = editor;
    const tr = state.tr.setSelection(TextSelection.create(state.doc, 2));
    editor.view.dispatch(tr.replaceSelection(textToSlice(state.schema, "하나\r\n둘\n셋")));
    expect(linesOfDoc(editor.state.doc)).toEqual(["앞하나", "둘", "셋뒤"]);
  });

  it("copies blocks as the file's lines, joined by one line feed", () => {
    const editor = editorWith(["제목", "![a](b.png)", "끝"]);
    const slice = editor.state.doc.slice(0, editor.state.doc.content.size);
    expect(copiedText(slice)).toBe("제목\n![a](b.png)\n끝");
  });
});

describe("decorations", () => {
  const classesOf = (lines: string[]) => {
    const editor = editorWith(lines);
    return buildMarkdownDecorations(editor.state.doc)
      .find()
      .map((d) => `${d.from}-${d.to}:${(d as unknown as { type: { attrs: { class: string } } }).type.attrs.class}`)
      .sort();
  };

  it("greys the markers; heading and list lines carry their class on the line itself, kept up to date as they change", () => {
    expect(classesOf(["# 제목", "## 둘", "- 셋"])).toEqual(["1-3:memo-md-marker", "13-15:memo-md-marker", "7-10:memo-md-marker"]);
    const editor = editorWith(["# 제목", "## 둘", "- 셋", "넷"]);
    const lineClasses = () => [...editor.view.dom.children].map((p) => p.className);
    expect(lineClasses()).toEqual(["memo-md-h1", "memo-md-h2", "memo-md-list", ""]);
    // A marker typed, changed and removed.
    const lineStart = (index: number) => editor.state.doc.resolve(0).posAtIndex(index, 0) + 1;
    editor.view.dispatch(editor.state.tr.insertText("- ", lineStart(3)));
    editor.view.dispatch(editor.state.tr.insertText("#", lineStart(1)));
    editor.view.dispatch(editor.state.tr.delete(lineStart(2), lineStart(2) + 2));
    expect(linesOfDoc(editor.state.doc)).toEqual(["# 제목", "### 둘", "셋", "- 넷"]);
    expect(lineClasses()).toEqual(["memo-md-h1", "memo-md-h3", "", "memo-md-list"]);
  });

  it("makes bold spans bold between greyed stars, and finds web links", () => {
    expect(classesOf(["**굵게** https://a.kr."])).toEqual([
      "1-3:memo-md-marker",
      "3-5:memo-md-bold",
      "5-7:memo-md-marker",
      "8-20:memo-web-link",
    ]);
  });

  it.each([["#### 넷"], ["#"], ["** 띄움 **"]])("leaves %j undecorated", (line) => {
    expect(classesOf([line])).toEqual([]);
  });
});

describe("search highlight", () => {
  it("counts matches of a query in any letter case, never overlapping", () => {
    const editor = editorWith(["Aaa 한글", "aa"]);
    searchStore.setState({ query: " AA " });
    expect(searchStore.getState().matchCount).toBe(2);
    searchStore.setState({ query: "   " });
    expect(searchStore.getState().matchCount).toBe(0);
    editor.destroy();
    expect(searchStore.getState().matchCount).toBeNull();
  });

  it("folds without moving positions", () => {
    expect(foldText("İSTANBUL Ärger")).toBe("İstanbul ärger");
  });
});

describe("composition", () => {
  it("reports the composition and its end, also when the editor goes", () => {
    const seen: boolean[] = [];
    const editor = editorWith(["a"], seen);
    editor.view.dom.dispatchEvent(new CompositionEvent("compositionstart"));
    editor.view.dom.dispatchEvent(new CompositionEvent("compositionend"));
    editor.view.dom.dispatchEvent(new CompositionEvent("compositionstart"));
    editor.destroy();
    expect(seen).toEqual([true, false, true, false]);
  });
});

describe("decorations kept up to date line by line", () => {
  const describeSet = (set: ReturnType<typeof buildMarkdownDecorations>) =>
    set
      .find()
      .map((d) => `${d.from}-${d.to}:${(d as unknown as { type: { attrs: { class: string } } }).type.attrs.class}`)
      .sort();

  it("match a full rebuild after every kind of edit", () => {
    const editor = editorWith(["# 제목", "- 항목 **굵게**", "보통 https://a.kr", "## 둘", "", "끝"]);
    const texts = ["# ", "**", "x", "- ", "https://b.kr ", "*", "\t", "## "];
    let seed = 7;
    const random = (n: number) => {
      seed = (seed * 1103515245 + 12345) % 2147483648;
      return seed % n;
    };
    for (let step = 0; step < 300; step++) {
      const { state } = editor;
      const size = state.doc.content.size;
      const a = 1 + random(Math.max(1, size - 1));
      const b = Math.min(size - 1, a + random(6));
      const tr = state.tr;
      const kind = random(4);
      try {
        if (kind === 0) tr.insertText(texts[random(texts.length)], a);
        else if (kind === 1 && b > a) tr.delete(a, b);
        else if (kind === 2) tr.split(a);
        else tr.insertText(texts[random(texts.length)], a, b > a ? b : a);
      } catch {
        continue;
      }
      editor.view.dispatch(tr);
      const plugin = editor.state.plugins.find((p) => (p as unknown as { key: string }).key.startsWith("markdownDecorations"));
      const live = plugin!.getState(editor.state) as { set: ReturnType<typeof buildMarkdownDecorations> };
      expect(describeSet(live.set)).toEqual(describeSet(buildMarkdownDecorations(editor.state.doc)));
    }
  });
});
