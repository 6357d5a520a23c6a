// @vitest-environment jsdom
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { installWindowDrop } from "./windowDrop";

function dragEvent(type: string, types: string[], target: Element): Event & { dataTransfer: { types: string[]; dropEffect: string; files: File[] } } {
  const event = new Event(type, { bubbles: true, cancelable: true }) as Event & {
    dataTransfer: { types: string[]; dropEffect: string; files: File[]; getData: () => string };
  };
  Object.defineProperty(event, "dataTransfer", { value: { types, dropEffect: "copy", files: [], getData: () => "" } });
  target.dispatchEvent(event);
  return event;
}

let remove: () => void;

beforeEach(() => {
  document.body.innerHTML = `
    <aside id="sidebar"><div id="row" draggable="true">메모</div></aside>
    <div data-file-drop-zone><div id="beside"></div><div class="ProseMirror" id="text"></div></div>`;
  remove = installWindowDrop(window);
});
afterEach(() => remove());

const at = (id: string) => document.getElementById(id)!;

describe("drags from outside the page", () => {
  it.each([
    ["files over the sidebar", ["Files"], "sidebar", "none"],
    ["files beside the editor's text", ["Files"], "beside", "copy"],
    ["a link over the sidebar", ["text/uri-list", "text/plain"], "sidebar", "none"],
    ["text over the editor's text", ["text/plain"], "text", "copy"],
  ])("%s: accepted only where they can go", (_name, types, id, effect) => {
    const over = dragEvent("dragover", types, at(id));
    expect(over.defaultPrevented).toBe(true);
    expect(over.dataTransfer.dropEffect).toBe(effect);
  });

  it.each([
    ["files on the sidebar", ["Files"], "sidebar"],
    ["a link on the sidebar", ["text/uri-list"], "sidebar"],
    ["files beside the editor's text", ["Files"], "beside"],
  ])("%s never load: the drop's default is cancelled", (_name, types, id) => {
    expect(dragEvent("drop", types, at(id)).defaultPrevented).toBe(true);
  });

  it("leaves drops on the editor's text to the editor", () => {
    expect(dragEvent("drop", ["text/plain"], at("text")).defaultPrevented).toBe(false);
  });
});

describe("drags that started in the page", () => {
  it("are left to the page's own handlers", () => {
    at("row").dispatchEvent(new Event("dragstart", { bubbles: true }));
    expect(dragEvent("dragover", ["application/x-vellox-tree"], at("sidebar")).defaultPrevented).toBe(false);
    at("row").dispatchEvent(new Event("dragend", { bubbles: true }));
    expect(dragEvent("dragover", ["text/plain"], at("sidebar")).defaultPrevented).toBe(true);
  });
});
