import { describe, expect, it } from "vitest";
import { linesToBlocks, type Block, type Run } from "./blocks";

const plain = (text: string): Run => ({ text, marker: false, bold: false, url: null });
const mark = (text: string): Run => ({ text, marker: true, bold: false, url: null });
const bold = (text: string): Run => ({ text, marker: false, bold: true, url: null });
const link = (text: string, url = text): Run => ({ text, marker: false, bold: false, url });
const text = (runs: Run[], level: 0 | 1 | 2 | 3 = 0, title = false): Block => ({ kind: "text", title, level, runs });

describe("linesToBlocks", () => {
  it("makes the first line with text the title, past images and bare heading marks", () => {
    const blocks = linesToBlocks(["![](../.assets/0123456789abcdef.png)", "# ", "  ## 제목", "본문"]);
    expect(blocks).toEqual([
      { kind: "image", name: "0123456789abcdef.png", animated: false },
      text([mark("# ")], 1),
      text([plain("  ## 제목")], 0, true),
      text([plain("본문")]),
    ]);
  });

  it("lets up to six heading marks make the title but only one to three make a heading", () => {
    expect(linesToBlocks(["#### 넷", "#### 넷", "### 셋", "# 하나"])).toEqual([
      text([plain("#### 넷")], 0, true),
      text([plain("#### 넷")]),
      text([mark("### "), plain("셋")], 3),
      text([mark("# "), plain("하나")], 1),
    ]);
    // The title keeps its marks grey but not the heading's level.
    expect(linesToBlocks(["## 제목"])).toEqual([text([mark("## "), plain("제목")], 0, true)]);
  });

  it("greys list marks and the asterisks of bold text, also inside a heading", () => {
    expect(linesToBlocks(["제목", "- **굵게** 보통", "## 가 **나**", "**  안 굵음**", "a ** b ** c"])).toEqual([
      text([plain("제목")], 0, true),
      text([mark("- **"), bold("굵게"), mark("**"), plain(" 보통")]),
      text([mark("## "), plain("가 "), mark("**"), bold("나"), mark("**")], 2),
      text([plain("**  안 굵음**")]),
      text([plain("a ** b ** c")]),
    ]);
  });

  it("marks web links without the punctuation after them", () => {
    expect(linesToBlocks(["t", "(https://a.example/x). 끝", "https:// 아님", "HTTP://B.example,"])).toEqual([
      text([plain("t")], 0, true),
      text([plain("("), link("https://a.example/x"), plain("). 끝")]),
      text([plain("https:// 아님")]),
      text([link("HTTP://B.example"), plain(",")]),
    ]);
    // A created-stamp line holds no link.
    expect(linesToBlocks(["t", "<!-- vellox created: https://x.example -->"])[1]).toEqual(
      text([plain("<!-- vellox created: https://x.example -->")]),
    );
  });

  it("names images by the link's last segment and knows which may move", () => {
    expect(
      linesToBlocks([
        "![a](../../.assets/aaaaaaaaaaaaaaaa.GIF)",
        "![](.assets\\bbbbbbbbbbbbbbbb.webp)",
        "![](https://example.com/c.png)",
        "![](.assets/..)",
        " ![](x.png)",
      ]),
    ).toEqual([
      { kind: "image", name: "aaaaaaaaaaaaaaaa.GIF", animated: true },
      { kind: "image", name: "bbbbbbbbbbbbbbbb.webp", animated: true },
      { kind: "image", name: null, animated: false },
      { kind: "image", name: null, animated: false },
      text([plain(" ![](x.png)")], 0, true),
    ]);
  });

  it("keeps empty lines and counts in UTF-16 units", () => {
    expect(linesToBlocks(["", "😀 **😀**"])).toEqual([
      text([]),
      text([plain("😀 "), mark("**"), bold("😀"), mark("**")], 0, true),
    ]);
  });
});
