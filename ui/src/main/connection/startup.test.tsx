// @vitest-environment jsdom
// The page's start on a storage whose marker the back end wrote again and
// whose memo links an image that is gone: one connection, its notice once,
// and the missing images' question.
import { act, cleanup, render, screen } from "@testing-library/react";
import { type ReactNode, StrictMode } from "react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { backendError, type FakeBackend, installFakeBackend, settle } from "../../test/fakeBackend";
import { removeFakeBridge } from "../../test/fakeBridge";
import { App } from "../App";
import { storageChainsSettled } from "../layout/chain";
import { resetPage } from "../test/reset";
import { connectionStore } from "../stores/connection";
import { connectStorage } from "./connect";
import { dropFirstOpenFlag, startupNoticeQueue } from "./openFlags";

let backend: FakeBackend;

beforeEach(() => {
  vi.useFakeTimers();
  resetPage();
  startupNoticeQueue.setState({ items: [] });
  // Like the back end: only the opening that finds no marker writes one.
  let marker = false;
  backend = installFakeBackend({
    load_app_config: () => ({ config: { sidebarWidth: 260 }, status: "loaded", writeFailed: false }),
    reconnect_last_storage: () => {
      const regenerated = !marker;
      marker = true;
      return { kind: "opened", path: "/home/u/메모", id: "s1", regenerated, recovered: false, relocatedFrom: null, duplicateOf: null };
    },
    find_interrupted_saves: () => [],
    process_returned_bundles: () => ({ items: [], images: 0 }),
    load_tree: () => ({ tree: { folders: [], memos: [] }, lastMemo: null, expandedFolders: [] }),
    find_deep_folders: () => [],
    empty_expired_trash: () => ({ emptied: 0 }),
    check_missing_images: () => ({ count: 1, assetsMissing: false, hasBackup: false }),
  });
});

afterEach(() => {
  cleanup();
  removeFakeBridge();
  vi.useRealTimers();
});

describe("the start", () => {
  it.each([
    ["as built", (page: ReactNode) => page],
    ["with the development checks, which mount the page twice", (page: ReactNode) => <StrictMode>{page}</StrictMode>],
  ])("connects the storage once, tells of the marker once and asks about the missing image (%s)", async (_, wrap) => {
    render(wrap(<App />));
    await act(() => settle(vi, 1000));
    expect(backend.callsOf("reconnect_last_storage")).toHaveLength(1);
    expect(backend.callsOf("watch_storage")).toHaveLength(1);
    expect(startupNoticeQueue.getState().items.map((i) => i.title)).toEqual(["저장소 정보 파일을 다시 만들었습니다"]);
    expect(backend.callsOf("check_missing_images")).toHaveLength(1);
    act(() => dropFirstOpenFlag());
    expect(screen.getByText("이미지를 찾을 수 없습니다")).toBeTruthy();
  });

  // The dialog on top of the page, and its first button, where the user's
  // click lands as a dialog comes up under the pointer.
  const topDialog = () =>
    [...document.querySelectorAll<HTMLElement>(".backdrop:not(.backdrop-covered) [role='dialog']")].at(-1) ?? null;
  const titleOnTop = () => topDialog()?.querySelector(".dialog-title")?.textContent ?? null;

  it("asks about the missing image only once the marker's notice is read, so the click that answers the notice cannot take the question away", async () => {
    render(<App />);
    await act(() => settle(vi, 1000));
    expect(backend.callsOf("check_missing_images")).toHaveLength(1);
    // The question came a moment after the notice, while the user reads it.
    expect(titleOnTop()).toBe("저장소 정보 파일을 다시 만들었습니다");
    act(() => topDialog()?.querySelector<HTMLElement>(".dialog-footer button")?.click());
    await act(() => settle(vi, 0));
    expect(titleOnTop()).toBe("이미지를 찾을 수 없습니다");
    expect(startupNoticeQueue.getState().items).toEqual([]);
  });
});

describe("the end of the start", () => {
  const opened = (id: string) => ({
    kind: "opened" as const,
    path: `/home/u/${id}`,
    id,
    regenerated: false,
    recovered: false,
    relocatedFrom: null,
    duplicateOf: null,
  });

  it("comes once every chain started has run out, its day jobs included", async () => {
    // The first storage's day job and the second storage's look-up answer
    // only when the test says so; every other call at once.
    let answerDayJob = () => undefined as void;
    let answerLookUp = () => undefined as void;
    const cleaned = { ran: false, cleaned: 0 };
    backend.on("daily_image_cleanup", () =>
      backend.callsOf("daily_image_cleanup").length > 1
        ? cleaned
        : new Promise((resolve) => (answerDayJob = () => resolve(cleaned))),
    );
    const missing = { count: 1, assetsMissing: false, hasBackup: false };
    backend.on("check_missing_images", () =>
      connectionStore.getState().current?.id === "s1"
        ? missing
        : new Promise((resolve) => (answerLookUp = () => resolve(missing))),
    );
    expect(storageChainsSettled()).toBe(false);
    render(<App />);
    await act(() => settle(vi, 1000));
    act(() => dropFirstOpenFlag());
    expect(screen.getByText("이미지를 찾을 수 없습니다")).toBeTruthy();
    expect(backend.callsOf("daily_image_cleanup")).toHaveLength(1);
    expect(storageChainsSettled()).toBe(false);

    // Another storage connected meanwhile: the first chain ends, the
    // second still looks for its missing images.
    act(() => connectStorage(opened("s2")));
    await act(() => settle(vi, 1000));
    answerDayJob();
    await act(() => settle(vi, 1000));
    expect(backend.callsOf("check_missing_images")).toHaveLength(2);
    expect(storageChainsSettled()).toBe(false);

    answerLookUp();
    await act(() => settle(vi, 1000));
    expect(backend.callsOf("daily_image_cleanup")).toHaveLength(2);
    expect(storageChainsSettled()).toBe(true);
  });
});

describe("the storage folder missing for a moment while a start's question is looked for", () => {
  const STORAGE_MISSING = backendError("STORAGE_MISSING", "저장 폴더를 찾을 수 없습니다");
  const questions = {
    "the missing images": {
      command: "check_missing_images",
      found: { count: 1, assetsMissing: false, hasBackup: false },
      title: "이미지를 찾을 수 없습니다",
      close: "닫기",
    },
    "the deep folders": {
      command: "find_deep_folders",
      found: [{ path: "가/나/다/라" }],
      title: "3단계보다 깊은 폴더가 있습니다",
      close: "나중에",
    },
  };

  // The watcher's first batch arrives while the question's look-up runs, and
  // the folder is gone for that moment: the tree's refresh meets
  // STORAGE_MISSING, the page goes back to the connection screen, and that
  // reconnects the storage. The look-up fails with it or answers late.
  function folderGoneDuringFirstLookUp(command: string, found: unknown, answer: "fails" | "answers late") {
    let gone = false;
    backend.on("load_tree", () => {
      if (gone) throw STORAGE_MISSING;
      return { tree: { folders: [], memos: [] }, lastMemo: null, expandedFolders: [] };
    });
    backend.on(command, async () => {
      if (backend.callsOf(command).length > 1) return found;
      gone = true;
      backend.bridge.emit("vellox://storage-changed", { changes: [{ kind: "created", path: "새 메모.md" }], rescan: false });
      await new Promise((resolve) => setTimeout(resolve, 50));
      gone = false;
      if (answer === "fails") throw STORAGE_MISSING;
      // By now the page has left the connection that asked.
      await new Promise((resolve) => setTimeout(resolve, 200));
      return found;
    });
  }

  it.each([
    ["the missing images", "fails", "stays"],
    ["the missing images", "answers late", "is lost again"],
    ["the deep folders", "fails", "is lost again"],
    ["the deep folders", "answers late", "stays"],
  ] as const)("%s: the look-up %s, the marker written at the first opening %s: the notice once, the question once", async (which, answer, marker) => {
    const question = questions[which];
    if (marker === "is lost again")
      backend.on("reconnect_last_storage", () => ({
        kind: "opened",
        path: "/home/u/메모",
        id: "s1",
        regenerated: true,
        recovered: false,
        relocatedFrom: null,
        duplicateOf: null,
      }));
    folderGoneDuringFirstLookUp(question.command, question.found, answer);
    render(<App />);
    await act(() => settle(vi, 1000));
    expect(backend.callsOf("reconnect_last_storage")).toHaveLength(2);

    expect(startupNoticeQueue.getState().items.map((i) => i.title)).toEqual(["저장소 정보 파일을 다시 만들었습니다"]);
    // The question waits until the notice is read.
    act(() => dropFirstOpenFlag());
    expect(screen.getAllByText(question.title)).toHaveLength(1);
    act(() => screen.getByText(question.close).click());
    await act(() => settle(vi, 1000));
    expect(screen.queryByText(question.title)).toBeNull();
    expect(startupNoticeQueue.getState().items).toEqual([]);
  });
});

describe("the missing images' question left unanswered when another storage is connected", () => {
  it("is not put on the other storage's page, and is asked again when its storage comes back", async () => {
    const opened = (id: string) => ({
      kind: "opened" as const,
      path: `/home/u/${id}`,
      id,
      regenerated: false,
      recovered: false,
      relocatedFrom: null,
      duplicateOf: null,
    });
    backend.on("reconnect_last_storage", () => opened("s1"));
    backend.on("check_missing_images", () => ({
      count: connectionStore.getState().current?.id === "s1" ? 1 : 0,
      assetsMissing: false,
      hasBackup: true,
    }));
    render(<App />);
    await act(() => settle(vi, 1000));
    expect(screen.getAllByText("이미지를 찾을 수 없습니다")).toHaveLength(1);

    act(() => connectStorage(opened("s2")));
    await act(() => settle(vi, 1000));
    expect(backend.callsOf("check_missing_images")).toHaveLength(2);
    expect(screen.queryByText("이미지를 찾을 수 없습니다")).toBeNull();

    act(() => connectStorage(opened("s1")));
    await act(() => settle(vi, 1000));
    expect(backend.callsOf("check_missing_images")).toHaveLength(3);
    expect(screen.getAllByText("이미지를 찾을 수 없습니다")).toHaveLength(1);
  });
});

describe("the storage's first sight", () => {
  // Frames come only when a test says so; timers run as before.
  let frames: FrameRequestCallback[] = [];
  const drawFrame = () => {
    const now = frames;
    frames = [];
    for (const callback of now) callback(performance.now());
  };

  beforeEach(() => {
    vi.useRealTimers();
    vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout", "setInterval", "clearInterval", "Date"] });
    frames = [];
    vi.stubGlobal("requestAnimationFrame", (callback: FrameRequestCallback) => frames.push(callback));
    vi.stubGlobal("cancelAnimationFrame", () => undefined);
    backend.on("load_tree", () => ({
      tree: { folders: [], memos: [{ stem: "할 일", path: "할 일.md", created: null, modifiedMs: null }] },
      lastMemo: null,
      expandedFolders: [],
    }));
  });

  afterEach(() => {
    vi.unstubAllGlobals();
  });

  it("comes before the start's later commands and before the tree is loaded again for a change", async () => {
    render(<App />);
    await act(() => settle(vi, 0));
    expect(backend.callsOf("load_tree")).toHaveLength(1);
    expect(screen.getByRole("treeitem", { name: /할 일/ })).toBeTruthy();
    act(() => backend.bridge.emit("vellox://storage-changed", { changes: [], rescan: true }));
    await act(() => settle(vi, 100));
    expect(backend.callsOf("find_deep_folders")).toHaveLength(0);
    expect(backend.callsOf("load_tree")).toHaveLength(1);

    act(drawFrame);
    await act(() => settle(vi, 0));
    expect(backend.callsOf("find_deep_folders")).toHaveLength(1);
    expect(backend.callsOf("load_tree")).toHaveLength(2);
  });

  it("does not hold the start back in a window that draws no frames", async () => {
    render(<App />);
    await act(() => settle(vi, 1000));
    expect(backend.callsOf("find_deep_folders")).toHaveLength(1);
    expect(backend.callsOf("check_missing_images")).toHaveLength(1);
  });
});
