import { describe, expect, it } from "vitest";
import { displayStem } from "./interruptedSaves";

describe("a memo's name in a question", () => {
  it.each([
    ["일/회의록.md", "회의록"],
    ["메모.MD", "메모"],
    // "\" and ":" are characters of a name here.
    ["a\\b.md", "a\\b"],
    ["x\\y/회의: 4월.md", "회의: 4월"],
  ])("%j is %j", (path, stem) => {
    expect(displayStem(path)).toBe(stem);
  });
});
