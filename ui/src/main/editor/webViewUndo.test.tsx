// @vitest-environment jsdom
import { act, cleanup, render } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { linesOfDoc, MemoEditor } from "./MemoEditor";
import { lookupEditor } from "../session/registry";

// The web view keeps an undo step of its own for every change typed into a
// contenteditable, with the nodes it touched, though the editor keeps its
// own history: the page has it dropped by loading a frame, which the test
// sees as an iframe put into the page and taken out again.
let frames: number;
let observer: MutationObserver;

beforeEach(() => {
  vi.useFakeTimers();
  frames = 0;
  observer = new MutationObserver((records) => {
    for (const r of records) for (const n of r.addedNodes) if (n.nodeName === "IFRAME") frames += 1;
  });
  observer.observe(document.body, { childList: true, subtree: true });
});

afterEach(() => {
  observer.disconnect();
  cleanup();
  vi.useRealTimers();
});

/** MutationObserver records come in a microtask. */
async function dropsSoFar(): Promise<number> {
  await act(async () => {
    await Promise.resolve();
  });
  return frames;
}

function openEditor() {
  const view = render(<MemoEditor editorKey="a.md" initialLines={["제목", "본문"]} />);
  const editor = lookupEditor()!.editor;
  const type = (text: string) => act(() => void editor.commands.insertContentAt(editor.state.doc.content.size - 1, text));
  return { editor, type, view };
}

describe("the web view's own undo steps", () => {
  it("are dropped once typing pauses for a second, and not while it goes on", async () => {
    const { type } = openEditor();
    for (const word of ["하나", "둘", "셋"]) {
      type(word);
      await act(() => vi.advanceTimersByTimeAsync(600));
    }
    expect(await dropsSoFar()).toBe(0);
    await act(() => vi.advanceTimersByTimeAsync(400));
    expect(await dropsSoFar()).toBe(1);
    expect(document.querySelector("iframe")).toBeNull();
    // Nothing typed since: nothing more to drop.
    await act(() => vi.advanceTimersByTimeAsync(5000));
    expect(await dropsSoFar()).toBe(1);
  });

  it("leave the editor's own undo and redo working", async () => {
    const { editor, type } = openEditor();
    type("하나");
    await act(() => vi.advanceTimersByTimeAsync(1000));
    expect(await dropsSoFar()).toBe(1);
    expect(linesOfDoc(editor.state.doc)).toEqual(["제목", "본문하나"]);
    act(() => void editor.commands.undo());
    expect(linesOfDoc(editor.state.doc)).toEqual(["제목", "본문"]);
    act(() => void editor.commands.redo());
    expect(linesOfDoc(editor.state.doc)).toEqual(["제목", "본문하나"]);
  });

  it("are dropped when the editor closes with typing not yet paused, and no timer is left", async () => {
    const { type, view } = openEditor();
    type("하나");
    view.unmount();
    expect(await dropsSoFar()).toBe(1);
    await act(() => vi.advanceTimersByTimeAsync(5000));
    expect(await dropsSoFar()).toBe(1);
  });

  it("wait while an input method composes, and are dropped once it is done", async () => {
    const { editor, type } = openEditor();
    type("하");
    const composing = vi.spyOn(editor.view, "composing", "get").mockReturnValue(true);
    await act(() => vi.advanceTimersByTimeAsync(3000));
    expect(await dropsSoFar()).toBe(0);
    composing.mockReturnValue(false);
    await act(() => vi.advanceTimersByTimeAsync(1000));
    expect(await dropsSoFar()).toBe(1);
  });
});
