// @vitest-environment jsdom
import { cleanup, render } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { installFakeBackend } from "../../test/fakeBackend";
import { removeFakeBridge } from "../../test/fakeBridge";
import { connect } from "../stores/connection";
import { resetPage } from "../test/reset";
import { MainLayout } from "./MainLayout";

beforeEach(() => {
  resetPage();
  // The storage's chain runs on mount; an empty storage keeps it quiet.
  installFakeBackend({
    find_interrupted_saves: () => [],
    load_tree: () => ({ tree: { folders: [], memos: [] }, lastMemo: null, expandedFolders: [] }),
  });
  connect({ path: "/home/u/Vellox", id: "s1" });
});

afterEach(() => {
  cleanup();
  removeFakeBridge();
});

describe("the sidebar's footer", () => {
  it("reads trash, sort, settings from left to right", () => {
    const { container } = render(<MainLayout />);
    const labels = [...container.querySelectorAll(".sidebar-footer button")].map((b) => b.textContent?.trim());
    expect(labels).toEqual(["휴지통", "정렬", "설정"]);
  });
});
