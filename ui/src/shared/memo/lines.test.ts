import { describe, expect, it } from "vitest";
import {
  analyzeLine,
  findWebLinks,
  firstTitle,
  formatImageLine,
  imageNameOf,
  isTitleLine,
  normalizeImageAttrs,
  parseImageLine,
  sameTextAfterMove,
} from "./lines";

describe("image lines", () => {
  it.each([
    ["![](../.assets/ab.png)", { alt: "", src: "../.assets/ab.png" }],
    ["![고양이](.assets/c.jpg)", { alt: "고양이", src: ".assets/c.jpg" }],
    [" ![a](b.png)", null],
    ["![a]()", null],
    ["![a](b.png) 뒤", null],
    ["![a]](b.png)", null],
    ["![a](b).png)", null],
    ["", null],
  ])("%j", (line, expected) => {
    expect(parseImageLine(line)).toEqual(expected);
  });

  it("formats back to the same line", () => {
    const line = "![그림 1](../../.assets/0123456789abcdef.webp)";
    expect(formatImageLine(parseImageLine(line)!)).toBe(line);
  });

  it("normalizes attributes that are not text", () => {
    expect(normalizeImageAttrs({ alt: 3, src: null })).toEqual({ alt: "", src: "" });
    expect(normalizeImageAttrs(undefined)).toEqual({ alt: "", src: "" });
    expect(normalizeImageAttrs({ alt: "a", src: "b" })).toEqual({ alt: "a", src: "b" });
  });

  it.each([
    ["../.assets/0123456789abcdef.png", "0123456789abcdef.png"],
    ["a\\b\\c.gif", "c.gif"],
    ["plain.png", "plain.png"],
    ["https://example.com/x.png", null],
    ["Data:image/png;base64,xx", null],
    ["folder/", null],
    ["folder/..", null],
    ["folder/ . ", null],
  ])("the image name of %j", (src, expected) => {
    expect(imageNameOf(src)).toBe(expected);
  });
});

describe("sameTextAfterMove", () => {
  // A memo moved from "가/메모.md" to "나/다/메모.md".
  it.each([
    ["an unchanged text", ["제목", "본문"], ["제목", "본문"], true],
    ["a link rebased to the same image", ["![그림](../.assets/p.png)"], ["![그림](../../.assets/p.png)"], true],
    // "\" separates nothing in a path here: it is part of the name.
    ["a link through a folder with a backslash", ["![](그\\림/p.png)"], ["![](../../가/그\\림/p.png)"], true],
    ["a link read as a backslash name", ["![](.\\그림\\p.png)"], ["![](../../가/.\\그림\\p.png)"], true],
    ["a link rebased as if backslashes separated", ["![](.\\그림\\p.png)"], ["![](../../가/그림/p.png)"], false],
    ["a link to another image", ["![](../.assets/p.png)"], ["![](../../.assets/q.png)"], false],
    ["a link with another alt text", ["![a](../.assets/p.png)"], ["![b](../../.assets/p.png)"], false],
    ["a web address changed", ["![](https://a.kr/p.png)"], ["![](../https://a.kr/p.png)"], false],
    ["an absolute target changed", ["![](/p.png)"], ["![](../p.png)"], false],
    ["a target above the storage changed", ["![](../../p.png)"], ["![](../../../p.png)"], false],
    ["a text line changed", ["제목", "본문"], ["제목", "다른 본문"], false],
    ["a line more", ["제목"], ["제목", ""], false],
  ])("%s", (_name, before, after, expected) => {
    expect(sameTextAfterMove(before, after, "가/메모.md", "나/다/메모.md")).toBe(expected);
  });
});

describe("titles", () => {
  it.each([
    ["제목", true],
    ["  # 제목  ", true],
    ["###### 여섯", true],
    ["####### 일곱", true],
    ["# ", false],
    ["#", true],
    ["   ", false],
    ["", false],
    ["![a](b.png)", false],
  ])("%j is a title line: %s", (line, expected) => {
    expect(isTitleLine(line)).toBe(expected);
  });

  it("takes the first title line, trimmed, with its heading marks", () => {
    expect(firstTitle(["", "![a](b.png)", "#  ", "  ## 회의록 ", "다음"])).toBe("## 회의록");
    expect(firstTitle(["", " "])).toBeNull();
    expect(firstTitle([])).toBeNull();
  });
});

describe("analyzeLine", () => {
  it.each([
    ["# 제목", { kind: "heading", level: 1, length: 2 }],
    ["### 작은", { kind: "heading", level: 3, length: 4 }],
    ["#### 넷", null],
    ["#제목", null],
    ["- 할 일", { kind: "list", length: 2 }],
    ["-할 일", null],
    ["", null],
  ])("the marker of %j", (line, marker) => {
    expect(analyzeLine(line).marker).toEqual(marker);
  });

  it.each([
    ["**굵게** 보통 **또**", [{ from: 0, to: 6 }, { from: 10, to: 15 }]],
    ["** 띄움**", []],
    ["**띄움 **", []],
    ["****", []],
    ["a**b**c", [{ from: 1, to: 6 }]],
  ])("the bold spans of %j", (line, bold) => {
    expect(analyzeLine(line).bold).toEqual(bold);
  });

  it("gives nothing for an image line", () => {
    expect(analyzeLine("![**a**](b.png)")).toEqual({ marker: null, bold: [] });
  });
});

describe("findWebLinks", () => {
  it.each([
    ["보기 https://example.com/a.", [{ from: 3, to: 24, url: "https://example.com/a" }]],
    ["(http://x.kr/p?q=1)", [{ from: 1, to: 18, url: "http://x.kr/p?q=1" }]],
    ["「https://a.b」", [{ from: 1, to: 12, url: "https://a.b" }]],
    ["HTTPS://A.B/C", [{ from: 0, to: 13, url: "HTTPS://A.B/C" }]],
    ["https:// 빈", []],
    ["https://.", []],
    ["https:///path", []],
    ["<!-- vellox created: 2024-01-01 10:00 https://a.b -->", []],
    ["![a](https://a.b/c.png)", []],
    ["", []],
    ["a https://a.b b http://c.d", [{ from: 2, to: 13, url: "https://a.b" }, { from: 16, to: 26, url: "http://c.d" }]],
  ])("%j", (line, links) => {
    expect(findWebLinks(line)).toEqual(links);
  });
});
