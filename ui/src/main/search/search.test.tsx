// @vitest-environment jsdom
import { act, cleanup, fireEvent, render, screen } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import type { SearchHit } from "../../shared";
import { backendError, installFakeBackend, settle, type FakeBackend } from "../../test/fakeBackend";
import { removeFakeBridge } from "../../test/fakeBridge";
import { connect } from "../stores/connection";
import { statusStore } from "../stores/status";
import { resetPage } from "../test/reset";
import { treeStore } from "../tree/treeStore";
import { pushDialog, removeDialog } from "../ui/dialogStack";
import { clearSearch, installSearchKeys, SEARCH_DELAY_MS, setQuery } from "./search";
import { HITS_PER_PAGE, SearchBox, SearchResults } from "./SearchBox";
import { folderLabel, searchStore } from "../stores/search";

let backend: FakeBackend;
const hit = (path: string, word: string): SearchHit => ({
  path,
  title: [
    { text: "오늘 ", matched: false },
    { text: word, matched: true },
  ],
  snippet: [{ text: `…${word} 사기`, matched: false }],
});

beforeEach(() => {
  vi.useFakeTimers();
  resetPage();
  backend = installFakeBackend({ search_memos: ({ query }) => [hit("일/장보기.md", String(query))] });
  connect({ path: "/s", id: "s1" });
});

afterEach(() => {
  cleanup();
  resetPage();
  removeFakeBridge();
  vi.useRealTimers();
});

const searches = () => backend.callsOf("search_memos").map((a) => a.query);

describe("searching while typing", () => {
  it("runs one search per pause, with the trimmed text", async () => {
    for (const text of ["우", "우유", " 우유 "]) {
      setQuery(text);
      await settle(vi, 100);
    }
    await settle(vi, SEARCH_DELAY_MS);
    expect(searches()).toEqual(["우유"]);
    expect(searchStore.getState().results?.map((h) => h.path)).toEqual(["일/장보기.md"]);
  });

  it("a query of spaces shows no list", async () => {
    setQuery("우유");
    await settle(vi, SEARCH_DELAY_MS);
    setQuery("   ");
    await settle(vi, SEARCH_DELAY_MS);
    expect(searchStore.getState().results).toBeNull();
    expect(searches()).toEqual(["우유"]);
  });

  it("never shows the hits of an older text, nor its failure", async () => {
    let failOld: () => void = () => undefined;
    backend.on("search_memos", ({ query }) => {
      if (query === "우") return new Promise((_, reject) => (failOld = () => reject(backendError("IO", "찾지 못했습니다"))));
      return [hit("b.md", String(query))];
    });
    setQuery("우");
    await settle(vi, SEARCH_DELAY_MS);
    setQuery("우유");
    await settle(vi, SEARCH_DELAY_MS);
    failOld();
    await settle(vi);
    expect(searchStore.getState().results?.map((h) => h.path)).toEqual(["b.md"]);
    expect(statusStore.getState().notice).toBeNull();
  });

  it("a failure shows an empty list and the message", async () => {
    backend.on("search_memos", () => {
      throw backendError("IO", "찾지 못했습니다");
    });
    setQuery("우유");
    await settle(vi, SEARCH_DELAY_MS);
    expect(searchStore.getState().results).toEqual([]);
    expect(statusStore.getState().notice).toMatchObject({ text: "찾지 못했습니다", tone: "danger" });
  });

  it("runs again once the tree is loaded again while hits are shown", async () => {
    setQuery("우유");
    await settle(vi, SEARCH_DELAY_MS);
    treeStore.setState({ tree: { folders: [], memos: [] } });
    await settle(vi, SEARCH_DELAY_MS);
    expect(searches()).toEqual(["우유", "우유"]);
  });
});

describe("the search keys", () => {
  let uninstall: () => void;
  beforeEach(() => {
    uninstall = installSearchKeys();
    render(<SearchBox />);
  });
  afterEach(() => uninstall());

  const press = (init: KeyboardEventInit) => {
    const e = new KeyboardEvent("keydown", { bubbles: true, cancelable: true, ...init });
    window.dispatchEvent(e);
    return e.defaultPrevented;
  };

  it("Ctrl+F focuses the field, but not while a dialog is open", () => {
    const token = pushDialog();
    expect(press({ code: "KeyF", key: "f", ctrlKey: true })).toBe(true);
    expect(document.activeElement).not.toBe(screen.getByLabelText("검색"));
    removeDialog(token);
    press({ code: "KeyF", key: "f", ctrlKey: true });
    expect(document.activeElement).toBe(screen.getByLabelText("검색"));
  });

  it("Escape clears an active query and is left alone otherwise", () => {
    expect(press({ key: "Escape" })).toBe(false);
    act(() => setQuery("  "));
    expect(press({ key: "Escape" })).toBe(false);
    expect(screen.getByLabelText("검색 해제")).toBeTruthy();
    act(() => setQuery("우유"));
    act(() => void press({ key: "Escape" }));
    expect(searchStore.getState().query).toBe("");
    expect(screen.getByText("Ctrl+F")).toBeTruthy();
  });
});

describe("the hit list", () => {
  it.each([
    ["장보기.md", "최상위"],
    ["일/회의/기록.md", "일 › 회의"],
  ])("names the folder of %s as %s", (path, label) => {
    expect(folderLabel(path)).toBe(label);
  });

  it("marks the matched runs and counts the hits", () => {
    searchStore.setState({ query: "우유", results: [hit("일/장보기.md", "우유"), hit("b.md", "우유")] });
    const { container } = render(<SearchResults />);
    expect(screen.getByText("검색 결과 2개")).toBeTruthy();
    const first = container.querySelector(".search-hit")!;
    expect(first.getAttribute("title")).toBe("일/장보기.md");
    expect(Array.from(first.querySelectorAll(".search-mark"), (m) => m.textContent)).toEqual(["우유"]);
    expect(first.querySelector(".search-hit-title")?.textContent).toBe("오늘 우유");
    expect(first.querySelector(".search-hit-folder")?.textContent).toBe("일");
  });

  it("draws a long list a page at a time as it is scrolled to its end", () => {
    let seen: (entries: { isIntersecting: boolean }[]) => void = () => undefined;
    vi.stubGlobal(
      "IntersectionObserver",
      class {
        constructor(callback: typeof seen) {
          seen = callback;
        }
        observe() {}
        disconnect() {}
      },
    );
    const many = Array.from({ length: 250 }, (_, i) => hit(`${i}.md`, "우유"));
    searchStore.setState({ query: "우유", results: many });
    const { container } = render(<SearchResults />);
    expect(screen.getByText("검색 결과 250개")).toBeTruthy();
    expect(container.querySelectorAll(".search-hit")).toHaveLength(HITS_PER_PAGE);
    act(() => seen([{ isIntersecting: true }]));
    expect(container.querySelectorAll(".search-hit")).toHaveLength(2 * HITS_PER_PAGE);
    for (let i = 0; i < 10; i++) act(() => seen([{ isIntersecting: true }]));
    expect(container.querySelectorAll(".search-hit")).toHaveLength(250);
    expect(container.querySelector(".search-more")).toBeNull();
    vi.unstubAllGlobals();
  });

  it("says when nothing was found", () => {
    searchStore.setState({ query: "없음", results: [] });
    render(<SearchResults />);
    expect(screen.getByText("검색 결과가 없습니다")).toBeTruthy();
    expect(screen.getByText("제목과 본문에서 찾습니다")).toBeTruthy();
    clearSearch();
  });

  it("clears with the button without taking the focus", () => {
    render(<SearchBox />);
    fireEvent.change(screen.getByLabelText("검색"), { target: { value: "우유" } });
    const button = screen.getByLabelText("검색 해제");
    const down = fireEvent.mouseDown(button);
    expect(down).toBe(false);
    fireEvent.click(button);
    expect(searchStore.getState()).toMatchObject({ query: "", results: null });
  });
});
