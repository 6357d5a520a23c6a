// @vitest-environment jsdom
import { act, cleanup, render } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { backendError, installFakeBackend, settle, type FakeBackend } from "../../test/fakeBackend";
import { removeFakeBridge } from "../../test/fakeBridge";
import { noteChange } from "../session/saveLayer";
import { connect } from "../stores/connection";
import { statusStore } from "../stores/status";
import { resetPage } from "../test/reset";
import { exportMemoHtml, printHooks, printMemo, printStore } from "./print";
import { PrintRoot } from "./PrintRoot";

let backend: FakeBackend;
const order: string[] = [];
const print = printHooks.print;

beforeEach(() => {
  vi.useFakeTimers();
  resetPage();
  order.length = 0;
  backend = installFakeBackend({
    save_memo_content: () => {
      order.push("save");
      return { written: true, convertedToUtf8: false, imageLinkFixes: [] };
    },
    print_memo_body: () => {
      order.push("body");
      return { title: "장보기", html: '<p>우유</p><figure class="image"><img src="data:image/png;base64,AA=="></figure>' };
    },
  });
  connect({ path: "/s", id: "s1" });
  vi.stubGlobal("requestAnimationFrame", (f: () => void) => setTimeout(f, 0));
  HTMLImageElement.prototype.decode = () => Promise.reject(new Error("no decoder"));
  document.title = "Vellox";
  render(<PrintRoot />);
});

afterEach(() => {
  cleanup();
  printHooks.print = print;
  vi.unstubAllGlobals();
  resetPage();
  removeFakeBridge();
  vi.useRealTimers();
});

describe("printing a memo", () => {
  it("writes what was typed first, prints the root under the memo's title and removes it after", async () => {
    const seen: { root: string | null; title: string }[] = [];
    printHooks.print = vi.fn(async () => {
      order.push("print");
      seen.push({ root: document.querySelector("[data-print-root]")?.innerHTML ?? null, title: document.title });
      await new Promise((r) => setTimeout(r, 5));
      seen.push({ root: document.querySelector("[data-print-root]")?.innerHTML ?? null, title: document.title });
      return true;
    });
    noteChange("장보기.md", () => ["장보기", "우유"]);
    await act(async () => {
      void printMemo("장보기.md");
      void printMemo("장보기.md");
      await settle(vi, 10);
    });
    expect(order).toEqual(["save", "body", "print"]);
    // The root and the title stay until the print has ended.
    const during = { root: expect.stringContaining("<p>우유</p>"), title: "장보기" };
    expect(seen).toEqual([during, during]);
    expect(document.querySelector("[data-print-root]")).toBeNull();
    expect(document.title).toBe("Vellox");
  });

  it("reports a body that cannot be made and prints nothing", async () => {
    printHooks.print = vi.fn(async () => true);
    backend.on("print_memo_body", () => {
      throw backendError("NOT_FOUND", "메모를 찾을 수 없습니다");
    });
    await act(async () => {
      await printMemo("없음.md");
    });
    expect(printHooks.print).not.toHaveBeenCalled();
    expect(statusStore.getState().notice).toMatchObject({ text: "메모를 찾을 수 없습니다", tone: "danger" });
    expect(printStore.getState().body).toBeNull();
    // The next print is not blocked.
    backend.on("print_memo_body", () => ({ title: "t", html: "<p>x</p>" }));
    await act(async () => {
      void printMemo("t.md");
      await settle(vi, 10);
    });
    expect(printHooks.print).toHaveBeenCalledTimes(1);
  });
});

describe("exporting a memo", () => {
  it.each([
    ["a cancelled save dialog says nothing", () => null, null],
    ["a written file is named", () => ({ fileName: "장보기.html" }), "HTML로 내보냈습니다: 장보기.html"],
    [
      "a failure is reported",
      () => {
        throw backendError("IO", "파일을 쓰지 못했습니다");
      },
      "파일을 쓰지 못했습니다",
    ],
  ])("%s", async (_name, answer, notice) => {
    backend.on("export_memo_html", answer);
    noteChange("장보기.md", () => ["장보기"]);
    await exportMemoHtml("장보기.md");
    expect(backend.calls.map((c) => c.command).filter((c) => c !== "set_close_guard")).toEqual(["save_memo_content", "export_memo_html"]);
    expect(statusStore.getState().notice?.text ?? null).toBe(notice);
  });
});
