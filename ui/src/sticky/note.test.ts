// @vitest-environment jsdom
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { flushPromises, installFakeBridge, removeFakeBridge, type FakeBridge } from "../test/fakeBridge";
import { mountSticky, TEXTS, type StickyNote } from "./note";

let bridge: FakeBridge;
let note: StickyNote;
let content: unknown;

const settle = flushPromises;
const q = <T extends Element = HTMLElement>(selector: string) => document.querySelector<T>(selector)!;
const pressed = () =>
  [...document.querySelectorAll<HTMLButtonElement>(".dot")].filter((d) => d.getAttribute("aria-pressed") === "true");
const calls = (command: string) => bridge.invoke.mock.calls.filter(([c]) => c === command).map(([, args]) => args);

async function mount(initial: unknown) {
  content = initial;
  document.body.innerHTML = '<div id="sticky"></div>';
  note = mountSticky(q("#sticky"));
  await settle();
}

beforeEach(() => {
  bridge = installFakeBridge();
  bridge.invoke.mockImplementation(async (command: string) => {
    if (command === "sticky_content") {
      if (content instanceof Error) throw { code: "NOT_FOUND", message: "파일을 찾을 수 없습니다" };
      return content;
    }
    return null;
  });
});

afterEach(() => {
  note.destroy();
  vi.restoreAllMocks();
  removeFakeBridge();
});

describe("the sticky note", () => {
  it("shows its memo as text on its note, with its colour and top setting", async () => {
    await mount({
      memo: "a.md",
      color: "green",
      alwaysOnTop: true,
      lines: ["# 제목", "<b>굵게</b> **진하게**", "", "## 소제목"],
    });
    expect(q(".note").className).toBe("note note-green");
    expect(pressed().map((d) => d.title)).toEqual(["연두"]);
    expect(q(".on-top").getAttribute("aria-pressed")).toBe("true");
    expect(q(".on-top").title).toBe("항상 위에 표시 끄기");
    const lines = [...document.querySelectorAll(".body .line")];
    expect(lines.map((l) => l.className)).toEqual(["line title", "line", "line", "line h2"]);
    // Markup in a memo is text.
    expect(lines[1].textContent).toBe("<b>굵게</b> **진하게**");
    expect(document.querySelector(".body b")).toBeNull();
    expect(lines[1].querySelector(".bold")!.textContent).toBe("진하게");
    expect([...lines[0].querySelectorAll(".marker")].map((m) => m.textContent)).toEqual(["# "]);
  });

  it("shows the unreadable text when the memo cannot be read or the note is unknown", async () => {
    await mount({ memo: "a.md", color: "pink", alwaysOnTop: false, lines: null });
    expect(q(".body").textContent).toBe(TEXTS.unreadable);
    expect(q(".note").className).toBe("note note-pink");
    content = new Error("gone");
    await note.reload();
    expect(q(".body").textContent).toBe(TEXTS.unreadable);
  });

  it("takes an unknown colour as yellow", async () => {
    await mount({ memo: "a.md", color: "red", alwaysOnTop: false, lines: [] });
    expect(q(".note").className).toBe("note note-yellow");
    expect(pressed().map((d) => d.title)).toEqual(["노랑"]);
  });

  it("switches colour at once and goes back when the change fails", async () => {
    await mount({ memo: "a.md", color: "yellow", alwaysOnTop: false, lines: [] });
    q<HTMLButtonElement>(".dot-pink").click();
    expect(q(".note").className).toBe("note note-pink");
    await settle();
    expect(calls("set_sticky_color")).toEqual([{ color: "pink" }]);

    bridge.invoke.mockImplementationOnce(async () => {
      throw { code: "IO", message: "x" };
    });
    q<HTMLButtonElement>(".dot-blue").click();
    expect(q(".note").className).toBe("note note-blue");
    await settle();
    expect(q(".note").className).toBe("note note-pink");
    expect(pressed().map((d) => d.title)).toEqual(["분홍"]);
  });

  it("switches staying on top and back when the change fails", async () => {
    await mount({ memo: "a.md", color: "yellow", alwaysOnTop: false, lines: [] });
    const top = q<HTMLButtonElement>(".on-top");
    expect(top.title).toBe("항상 위에 표시");
    bridge.invoke.mockImplementationOnce(async () => {
      throw { code: "IO", message: "x" };
    });
    top.click();
    expect(top.getAttribute("aria-pressed")).toBe("true");
    expect(top.getAttribute("aria-label")).toBe("항상 위에 표시 끄기");
    await settle();
    expect(calls("set_sticky_always_on_top")).toEqual([{ on: true }]);
    expect(top.getAttribute("aria-pressed")).toBe("false");
    expect(top.getAttribute("aria-label")).toBe("항상 위에 표시");
  });

  it("closes, opens the memo on a double click and drags from the bar only", async () => {
    await mount({ memo: "a.md", color: "yellow", alwaysOnTop: false, lines: ["a"] });
    expect(q(".close").title).toBe("스티커 닫기 (메모는 그대로)");
    q<HTMLButtonElement>(".close").click();
    q(".body").dispatchEvent(new MouseEvent("dblclick", { bubbles: true }));
    await settle();
    expect(calls("close_sticky")).toHaveLength(1);
    expect(calls("open_sticky_memo")).toHaveLength(1);

    q(".bar").dispatchEvent(new MouseEvent("mousedown", { bubbles: true, button: 0 }));
    q(".dot-pink").dispatchEvent(new MouseEvent("mousedown", { bubbles: true, button: 0 }));
    q(".bar").dispatchEvent(new MouseEvent("mousedown", { bubbles: true, button: 2 }));
    expect(bridge.startDragging).toHaveBeenCalledTimes(1);
    expect(q(".bar").hasAttribute("data-drag-region")).toBe(true);
  });

  it("opens a web link only on a click with Ctrl held, and never as a page link", async () => {
    await mount({ memo: "a.md", color: "yellow", alwaysOnTop: false, lines: ["t", "보기: https://example.com/a)."] });
    const link = q(".link");
    expect(link.tagName).toBe("SPAN");
    expect(link.textContent).toBe("https://example.com/a");
    expect(link.title).toBe("Ctrl+클릭하여 열기");
    expect(document.querySelector("a")).toBeNull();
    link.dispatchEvent(new MouseEvent("click", { bubbles: true }));
    link.dispatchEvent(new MouseEvent("click", { bubbles: true, ctrlKey: true }));
    await settle();
    expect(calls("open_web_url")).toEqual([{ url: "https://example.com/a" }]);

    window.dispatchEvent(new KeyboardEvent("keydown", { key: "Control", ctrlKey: true }));
    expect(q(".note").classList.contains("ctrl")).toBe(true);
    window.dispatchEvent(new Event("blur"));
    expect(q(".note").classList.contains("ctrl")).toBe(false);
  });

  it("keeps browser keys, print, find and save and the context menu from the web view", async () => {
    await mount({ memo: "a.md", color: "yellow", alwaysOnTop: false, lines: [] });
    const key = (init: KeyboardEventInit) => {
      const e = new KeyboardEvent("keydown", { cancelable: true, ...init });
      window.dispatchEvent(e);
      return e.defaultPrevented;
    };
    expect(key({ key: "F5", code: "F5" })).toBe(true);
    expect(key({ key: "p", code: "KeyP", ctrlKey: true })).toBe(true);
    expect(key({ key: "f", code: "KeyF", ctrlKey: true })).toBe(true);
    expect(key({ key: "s", code: "KeyS", ctrlKey: true })).toBe(true);
    expect(key({ key: "s", code: "KeyS", ctrlKey: true, altKey: true })).toBe(false);
    expect(key({ key: "c", code: "KeyC", ctrlKey: true })).toBe(false);
    const menu = new MouseEvent("contextmenu", { bubbles: true, cancelable: true });
    q(".body").dispatchEvent(menu);
    expect(menu.defaultPrevented).toBe(true);
  });

  it("draws images from their previews, a missing box otherwise, and only the first frame of an animation", async () => {
    const draw = vi.fn();
    vi.spyOn(HTMLCanvasElement.prototype, "getContext").mockReturnValue({ drawImage: draw } as never);
    await mount({
      memo: "a.md",
      color: "yellow",
      alwaysOnTop: false,
      lines: ["![](.assets/aaaaaaaaaaaaaaaa.png)", "![](https://x.example/b.png)", "![](.assets/cccccccccccccccc.gif)"],
    });
    const [still, moving] = [...document.querySelectorAll<HTMLImageElement>(".body img")];
    expect(still.getAttribute("src")).toBe("memoimg://localhost/preview/aaaaaaaaaaaaaaaa.png");
    expect(still.draggable).toBe(false);
    expect(still.alt).toBe("");
    expect(document.querySelectorAll(".body .missing")).toHaveLength(1);
    expect(q(".body .missing").textContent).toBe("이미지를 찾을 수 없습니다");

    moving.dispatchEvent(new Event("load"));
    expect(document.querySelector(".body img[src*='cccc']")).toBeNull();
    expect(document.querySelectorAll(".body canvas")).toHaveLength(1);
    expect(draw).toHaveBeenCalledTimes(1);
    expect(moving.hasAttribute("src")).toBe(false);

    still.dispatchEvent(new Event("error"));
    expect(document.querySelectorAll(".body .missing")).toHaveLength(2);
  });

  it("reloads on the back end's word, keeping the reading place and the pictures it showed", async () => {
    await mount({ memo: "a.md", color: "yellow", alwaysOnTop: false, lines: ["![](.assets/aaaaaaaaaaaaaaaa.png)", "a"] });
    const picture = q<HTMLImageElement>(".body img");
    picture.dispatchEvent(new Event("load"));
    q(".body").scrollTop = 120;
    const next = { memo: "a.md", color: "blue", alwaysOnTop: false, lines: ["![](.assets/aaaaaaaaaaaaaaaa.png)", "b"] };
    // While the new content is built the view may lose its place, as a page
    // does when its content shrinks for a moment.
    content = {
      memo: next.memo,
      color: next.color,
      alwaysOnTop: next.alwaysOnTop,
      get lines() {
        q(".body").scrollTop = 0;
        return next.lines;
      },
    };
    expect(bridge.listenedEvents()).toContain("vellox://sticky-reload");
    bridge.emit("vellox://sticky-reload");
    await settle();
    expect(q(".note").className).toBe("note note-blue");
    expect(q(".body .line").textContent).toBe("b");
    expect(q(".body img")).toBe(picture);
    expect(q(".body").scrollTop).toBe(120);
  });
});
