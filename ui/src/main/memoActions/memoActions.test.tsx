// @vitest-environment jsdom
import { act, cleanup, fireEvent, render, screen } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { backendError, installFakeBackend, settle, type FakeBackend } from "../../test/fakeBackend";
import { removeFakeBridge } from "../../test/fakeBridge";
import { fakeMemoFiles } from "../../test/fakeMemoFiles";
import { openInStore } from "../session/memoStore";
import { knownVersion, rememberVersion } from "../session/memoVersions";
import { anyUnsaved, noteChange } from "../session/saveLayer";
import { connect } from "../stores/connection";
import { statusStore } from "../stores/status";
import { resetPage } from "../test/reset";
import { MemoInfoDialog, memoInfoStore, showMemoInfo } from "./memoInfo";
import { openAsSticky, STICKY_LIMIT_NOTICE, StickyLimitDialog, stickyLimitStore } from "./sticky";

let backend: FakeBackend;
const info = { created: "2026-03-01 09:30", modified: "2026-03-02 10:00", location: "/s/일" };

beforeEach(() => {
  vi.useFakeTimers();
  resetPage();
  backend = installFakeBackend({
    memo_info: () => info,
    load_tree: () => ({ tree: { folders: [], memos: [] }, lastMemo: null, expandedFolders: [] }),
  });
  connect({ path: "/s", id: "s1" });
});

afterEach(() => {
  cleanup();
  memoInfoStore.setState({ dialog: null });
  stickyLimitStore.setState({ open: false });
  resetPage();
  removeFakeBridge();
  vi.useRealTimers();
});

describe("the information dialog", () => {
  it("shows the memo's dates and location, and a failure as a notice without a dialog", async () => {
    render(<MemoInfoDialog />);
    await act(() => showMemoInfo("일/할 일.md"));
    expect(screen.getByRole("dialog").textContent).toContain("정보 — 할 일");
    expect(screen.getByText("2026-03-02 10:00")).toBeTruthy();
    expect(screen.getByText("/s/일")).toBeTruthy();
    act(() => memoInfoStore.setState({ dialog: null }));

    backend.on("memo_info", () => {
      throw backendError("NOT_FOUND", "메모를 찾을 수 없습니다");
    });
    await act(() => showMemoInfo("없음.md"));
    expect(screen.queryByRole("dialog")).toBeNull();
    expect(statusStore.getState().notice?.text).toBe("메모를 찾을 수 없습니다");
  });

  it.each([
    ["a date alone", "", "2026-04-05"],
    ["a date and a time", "08:15", "2026-04-05 08:15"],
  ])("applies %s as the created stamp and refreshes the tree", async (_name, time, sent) => {
    backend.on("set_memo_created", ({ created }) => ({
      info: { ...info, created: String(created) },
      convertedToUtf8: true,
    }));
    rememberVersion("a.md", "바꾸기 전 판");
    render(<MemoInfoDialog />);
    await act(() => showMemoInfo("a.md"));
    fireEvent.click(screen.getByText("변경"));
    expect((screen.getByLabelText("생성 날짜") as HTMLInputElement).value).toBe("2026-03-01");
    expect(screen.getByText("생성일을 바꾸면 정렬에 바로 반영됩니다. (기존: 2026-03-01 09:30)")).toBeTruthy();
    fireEvent.change(screen.getByLabelText("생성 날짜"), { target: { value: "2026-04-05" } });
    fireEvent.change(screen.getByLabelText("생성 시각"), { target: { value: time } });
    await act(async () => {
      fireEvent.click(screen.getByText("적용"));
      await settle(vi);
    });
    expect(backend.callsOf("set_memo_created")).toEqual([{ path: "a.md", created: sent }]);
    expect(screen.getByText(sent)).toBeTruthy();
    expect(screen.queryByLabelText("생성 날짜")).toBeNull();
    expect(statusStore.getState().notice?.text).toBe("메모장 형식으로 저장된 메모를 UTF-8로 바꿔 저장했습니다");
    expect(backend.callsOf("load_tree").length).toBeGreaterThan(0);
    // An answer without versions: the new stamp in the file is no conflict
    // for the next save, which runs unchecked.
    expect(knownVersion("a.md")).toBeNull();
  });

  it.each([
    ["goes over the new stamp with the version the command answered", false],
    ["meets CONFLICT when another program edits the memo after the stamp", true],
  ])("the next save %s", async (_name, editedOutside) => {
    const disk = fakeMemoFiles({ "a.md": ["a", "본문"] });
    for (const [command, handler] of Object.entries(disk.handlers)) backend.on(command, handler);
    backend.on("set_memo_created", ({ path, created }) => {
      const file = disk.files.get(String(path))!;
      const version = disk.rewrite(String(path), { ...file, stamp: String(created) });
      const versions = { [String(path)]: version };
      return { info: { ...info, created: String(created) }, convertedToUtf8: false, versions };
    });
    await openInStore("a.md");
    render(<MemoInfoDialog />);
    await act(() => showMemoInfo("a.md"));
    fireEvent.click(screen.getByText("변경"));
    fireEvent.change(screen.getByLabelText("생성 날짜"), { target: { value: "2026-04-05" } });
    await act(async () => {
      fireEvent.click(screen.getByText("적용"));
      await settle(vi);
    });
    const stamped = disk.versionNow("a.md");
    if (editedOutside) disk.files.set("a.md", { lines: ["a", "다른 프로그램"], stamp: "2026-04-05" });

    noteChange("a.md", () => ["a", "본문", "더"]);
    await settle(vi, 1000);
    expect(backend.callsOf("save_memo_content")).toEqual([
      { path: "a.md", lines: ["a", "본문", "더"], version: stamped },
    ]);
    expect(disk.files.get("a.md")!.lines).toEqual(editedOutside ? ["a", "다른 프로그램"] : ["a", "본문", "더"]);
    expect(anyUnsaved()).toBe(editedOutside);
  });

  it("keeps the fields open when the stamp is refused, and needs a date", async () => {
    backend.on("set_memo_created", () => {
      throw backendError("INVALID_INPUT", "날짜 형식이 올바르지 않습니다");
    });
    render(<MemoInfoDialog />);
    await act(() => showMemoInfo("a.md"));
    fireEvent.click(screen.getByText("변경"));
    fireEvent.change(screen.getByLabelText("생성 날짜"), { target: { value: "" } });
    expect((screen.getByText("적용") as HTMLButtonElement).disabled).toBe(true);
    fireEvent.change(screen.getByLabelText("생성 날짜"), { target: { value: "2026-01-01" } });
    await act(async () => {
      fireEvent.click(screen.getByText("적용"));
      await settle(vi);
    });
    expect(statusStore.getState().notice?.text).toBe("날짜 형식이 올바르지 않습니다");
    expect(screen.getByLabelText("생성 날짜")).toBeTruthy();
  });
});

describe("opening as a sticky note", () => {
  it.each([
    ["pinned", false],
    ["existing", false],
    ["limit", true],
  ])("%s", async (answer, limit) => {
    backend.on("pin_sticky", () => answer);
    render(<StickyLimitDialog />);
    await act(() => openAsSticky("a.md"));
    expect(statusStore.getState().notice?.text ?? null).toBe(limit ? STICKY_LIMIT_NOTICE : null);
    expect(screen.queryByText("열려 있는 스티커 메모를 하나 닫은 후 다시 시도해 주세요.") !== null).toBe(limit);
  });
});
