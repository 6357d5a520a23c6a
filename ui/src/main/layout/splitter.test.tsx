// @vitest-environment jsdom
import { act, cleanup, fireEvent, render, screen } from "@testing-library/react";
import { useState } from "react";
import { afterEach, beforeAll, beforeEach, describe, expect, it } from "vitest";
import { installFakeBackend, type FakeBackend } from "../../test/fakeBackend";
import { removeFakeBridge } from "../../test/fakeBridge";
import { configStore } from "../stores/config";
import { testConfig } from "../test/config";
import { resetPage } from "../test/reset";
import { Splitter } from "./MainLayout";

function Harness() {
  const [width, setWidth] = useState(260);
  return <Splitter width={width} setWidth={setWidth} />;
}

let backend: FakeBackend;
beforeAll(() => {
  // jsdom has no pointer capture.
  Element.prototype.setPointerCapture ??= () => {};
});
beforeEach(() => {
  resetPage();
  backend = installFakeBackend();
  configStore.setState({ config: testConfig });
});
afterEach(() => {
  cleanup();
  removeFakeBridge();
  resetPage();
});

async function drag(from: number, to: number): Promise<HTMLElement> {
  render(<Harness />);
  const splitter = screen.getByRole("separator");
  fireEvent.pointerDown(splitter, { pointerId: 1, button: 0, clientX: from });
  fireEvent.pointerMove(splitter, { pointerId: 1, clientX: to });
  await act(async () => {
    fireEvent.pointerUp(splitter, { pointerId: 1, clientX: to });
  });
  return splitter;
}

function pointer(type: string, clientX: number): Event {
  const event = new MouseEvent(type, { bubbles: true, cancelable: true, clientX });
  Object.defineProperty(event, "pointerId", { value: 1 });
  return event;
}

describe("dragging the sidebar divider", () => {
  // The answer goes into the copy that every later settings save sends whole;
  // a value of another type there makes each of those saves fail.
  it.each([
    ["the stored width", 300, 300],
    ["a width the back end brought into bounds", 480, 480],
    ["null", null, 340],
    ["text", "340", 340],
    ["a record", { width: 1 }, 340],
  ])("keeps a whole width in the configuration when the answer is %s", async (_, answer, kept) => {
    backend.on("save_sidebar_width", () => answer);
    await drag(100, 180);
    expect(backend.callsOf("save_sidebar_width")).toEqual([{ width: 340 }]);
    expect(configStore.getState().config?.sidebarWidth).toBe(kept);
  });

  it("stores the last width reached even when the release comes before the page has drawn the moves", async () => {
    render(<Harness />);
    const splitter = screen.getByRole("separator");
    fireEvent.pointerDown(splitter, { pointerId: 1, button: 0, clientX: 100 });
    // A busy machine: the moves' new widths are still waiting to be drawn
    // when the button comes up.
    const { IS_REACT_ACT_ENVIRONMENT: wasAct } = globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean };
    (globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = false;
    try {
      for (const x of [120, 140, 160, 180]) splitter.dispatchEvent(pointer("pointermove", x));
      splitter.dispatchEvent(pointer("pointerup", 180));
    } finally {
      (globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = wasAct;
    }
    await act(async () => {});
    expect(backend.callsOf("save_sidebar_width")).toEqual([{ width: 340 }]);
    expect(splitter.getAttribute("aria-valuenow")).toBe("340");
  });

  it("starts no text selection", () => {
    render(<Harness />);
    const splitter = screen.getByRole("separator");
    // false: the page prevented the press's default, the start of a selection.
    expect(fireEvent.pointerDown(splitter, { pointerId: 1, button: 0, clientX: 10 })).toBe(false);
    expect(fireEvent.mouseDown(splitter, { button: 0, clientX: 10 })).toBe(false);
  });
});
