// @vitest-environment jsdom
import { act, cleanup, fireEvent, render, screen } from "@testing-library/react";
import { useState } from "react";
import { afterEach, describe, expect, it, vi } from "vitest";
import { cycleIndex, isDialogOpen } from "./dialogStack";
import { Dialog } from "./Dialog";
import { SegmentedChoice } from "./SegmentedChoice";

afterEach(cleanup);

const escape = (init: KeyboardEventInit = {}) => fireEvent.keyDown(window, { key: "Escape", ...init });

describe("the cycling rule", () => {
  it.each([
    [0, 0, false, null],
    [-1, 3, false, 0],
    [-1, 3, true, 2],
    [2, 3, false, 0],
    [0, 3, true, 2],
    [1, 3, false, 2],
  ])("cycleIndex(%s, %s, backwards %s) = %s", (current, count, backwards, expected) => {
    expect(cycleIndex(current, count, backwards)).toBe(expected);
  });
});

describe("the dialog frame", () => {
  it("shows and answers Escape with the topmost dialog only; the one below comes back with the focus", () => {
    const lower = vi.fn();
    const upper = vi.fn();
    function Two() {
      const [showUpper, setShowUpper] = useState(true);
      const [showLower, setShowLower] = useState(true);
      return (
        <>
          {showLower && (
            <Dialog title="설정" primary={{ label: "닫기", onClick: () => undefined }} onDismiss={() => (lower(), setShowLower(false))} />
          )}
          {showUpper && (
            <Dialog title="알림" primary={{ label: "확인", onClick: () => undefined }} onDismiss={() => (upper(), setShowUpper(false))} />
          )}
        </>
      );
    }
    render(<Two />);
    const backdrop = (title: string) => screen.getByRole("dialog", { name: title }).parentElement!;
    expect(backdrop("설정").classList.contains("backdrop-covered")).toBe(true);
    expect(backdrop("알림").classList.contains("backdrop-covered")).toBe(false);
    escape();
    expect([upper.mock.calls.length, lower.mock.calls.length]).toEqual([1, 0]);
    // Uncovered, it shows again and has the focus back.
    expect(backdrop("설정").classList.contains("backdrop-covered")).toBe(false);
    expect(document.activeElement).toBe(screen.getByRole("dialog", { name: "설정" }));
    escape();
    expect([upper.mock.calls.length, lower.mock.calls.length]).toEqual([1, 1]);
    expect(isDialogOpen()).toBe(false);
  });

  it("without a dismiss action stays open and keeps Escape from the page", () => {
    const page = vi.fn();
    window.addEventListener("keydown", page);
    render(<Dialog title="저장이 중단된 메모가 있습니다" primary={{ label: "복구", onClick: () => undefined }} />);
    escape();
    window.removeEventListener("keydown", page);
    expect(screen.getByRole("dialog")).toBeTruthy();
    expect(page).not.toHaveBeenCalled();
  });

  it("leaves Escape that ends an input-method composition alone", () => {
    const dismiss = vi.fn();
    render(<Dialog title="t" primary={{ label: "확인", onClick: () => undefined }} onDismiss={dismiss} />);
    escape({ isComposing: true });
    escape({ keyCode: 229 });
    expect(dismiss).not.toHaveBeenCalled();
  });

  it("keeps Tab inside and gives the focus back on closing", () => {
    function Host() {
      const [open, setOpen] = useState(false);
      return (
        <>
          <button type="button" onClick={() => setOpen(true)}>
            열기
          </button>
          {open && (
            <Dialog
              title="t"
              primary={{ label: "첫째", onClick: () => undefined }}
              secondary={{ label: "둘째", onClick: () => setOpen(false) }}
            />
          )}
        </>
      );
    }
    render(<Host />);
    const opener = screen.getByText("열기");
    opener.focus();
    fireEvent.click(opener);
    const dialog = screen.getByRole("dialog");
    expect(document.activeElement).toBe(dialog);
    fireEvent.keyDown(dialog, { key: "Tab" });
    expect(document.activeElement).toBe(screen.getByText("첫째"));
    fireEvent.keyDown(dialog, { key: "Tab", shiftKey: true });
    expect(document.activeElement).toBe(screen.getByText("둘째"));
    fireEvent.keyDown(dialog, { key: "Tab" });
    expect(document.activeElement).toBe(screen.getByText("첫째"));
    act(() => screen.getByText("둘째").click());
    expect(document.activeElement).toBe(opener);
  });
});

describe("the segmented choice", () => {
  function Choice({ onChange }: { onChange: (v: string) => void }) {
    const [value, setValue] = useState("c");
    return (
      <SegmentedChoice
        label="닫기 버튼"
        value={value}
        onChange={(v) => {
          onChange(v);
          setValue(v);
        }}
        options={[
          { value: "a", label: "가" },
          { value: "b", label: "나" },
          { value: "c", label: "다" },
        ]}
      />
    );
  }

  it("wraps from the last option to the first with the arrow keys and moves the focus", () => {
    const changed = vi.fn();
    render(<Choice onChange={changed} />);
    const checked = screen.getByRole("radio", { checked: true });
    expect(checked.textContent).toBe("다");
    expect(checked.tabIndex).toBe(0);
    fireEvent.keyDown(checked, { key: "ArrowRight" });
    expect(changed).toHaveBeenLastCalledWith("a");
    expect(document.activeElement?.textContent).toBe("가");
    fireEvent.keyDown(document.activeElement!, { key: "ArrowUp" });
    expect(changed).toHaveBeenLastCalledWith("c");
  });
});
