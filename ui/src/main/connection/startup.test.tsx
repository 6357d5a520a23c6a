// @vitest-environment jsdom
// The page's start on a storage whose marker the back end wrote again and
// whose memo links an image that is gone: one connection, its notice once,
// and the missing images' question.
import { act, cleanup, render, screen } from "@testing-library/react";
import { type ReactNode, StrictMode } from "react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { type FakeBackend, installFakeBackend, settle } from "../../test/fakeBackend";
import { removeFakeBridge } from "../../test/fakeBridge";
import { App } from "../App";
import { resetPage } from "../test/reset";
import { startupNoticeQueue } from "./openFlags";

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
    expect(screen.getByText("이미지를 찾을 수 없습니다")).toBeTruthy();
  });
});
