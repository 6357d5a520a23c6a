import { describe, expect, it } from "vitest";
import { isBrowserKey } from "./keys";

const key = (k: string, code = "", mods: { ctrl?: boolean; alt?: boolean } = {}) => ({
  key: k,
  code,
  ctrlKey: mods.ctrl ?? false,
  altKey: mods.alt ?? false,
});

describe("the browser-key filter", () => {
  it.each([
    [key("F5", "F5"), true],
    [key("F3", "F3"), true],
    [key("BrowserBack"), true],
    [key("BrowserForward"), true],
    [key("BrowserRefresh"), true],
    [key("ArrowLeft", "ArrowLeft", { alt: true }), true],
    [key("ArrowRight", "ArrowRight", { alt: true }), true],
    [key("ArrowLeft", "ArrowLeft", { alt: true, ctrl: true }), false],
    [key("ArrowLeft", "ArrowLeft"), false],
    [key("r", "KeyR", { ctrl: true }), true],
    [key("ㄱ", "KeyR", { ctrl: true }), true],
    [key("o", "KeyO", { ctrl: true }), true],
    [key("u", "KeyU", { ctrl: true }), true],
    [key("r", "KeyR", { ctrl: true, alt: true }), false],
    [key("r", "KeyR"), false],
    [key("s", "KeyS", { ctrl: true }), false],
    [key("n", "KeyN", { ctrl: true }), false],
    [key("F2", "F2"), false],
  ])("%j → %s", (event, expected) => {
    expect(isBrowserKey(event)).toBe(expected);
  });
});
