import { describe, expect, it } from "vitest";
import { blocksToLines, docToLines, linesToDoc } from "./document";

describe("lines and documents", () => {
  it.each<[string, string[], string[]]>([
    ["an empty memo", [], []],
    ["one empty line", [""], []],
    ["two empty lines", ["", ""], ["", ""]],
    ["text as typed", ["# 제목", "\t들여쓰기 ", "- **굵게**", "  "], ["# 제목", "\t들여쓰기 ", "- **굵게**", "  "]],
    ["image lines", ["앞", "![](../.assets/a.png)", "![설명](b.jpg)"], ["앞", "![](../.assets/a.png)", "![설명](b.jpg)"]],
    ["an image-like line that is not one", [" ![a](b.png)", "![a]()"], [" ![a](b.png)", "![a]()"]],
  ])("%s round-trips", (_name, lines, back) => {
    expect(docToLines(linesToDoc(lines))).toEqual(back);
  });

  it("builds one block per line and an image block for an image line", () => {
    expect(linesToDoc(["제목", "", "![x](y.png)"])).toEqual({
      type: "doc",
      content: [
        { type: "paragraph", content: [{ type: "text", text: "제목" }] },
        { type: "paragraph" },
        { type: "memoImage", attrs: { alt: "x", src: "y.png" } },
      ],
    });
    expect(linesToDoc([])).toEqual({ type: "doc", content: [{ type: "paragraph" }] });
  });

  it("splits a paragraph that holds line breaks", () => {
    expect(blocksToLines([{ type: "paragraph", textContent: "a\r\nb\rc\nd" }])).toEqual(["a", "b", "c", "d"]);
  });

  it("writes an image block from its normalized attributes", () => {
    expect(blocksToLines([{ type: { name: "memoImage" }, attrs: { alt: null, src: "s.png" } }, { type: "paragraph" }])).toEqual([
      "![](s.png)",
      "",
    ]);
  });
});
