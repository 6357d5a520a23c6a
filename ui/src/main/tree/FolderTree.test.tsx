// @vitest-environment jsdom
import { cleanup, render, screen, waitFor } from "@testing-library/react";
import { afterEach, describe, expect, it } from "vitest";
import type { MemoNode } from "../../shared";
import { resetPage } from "../test/reset";
import { FolderTree } from "./FolderTree";
import { treeStore } from "./treeStore";

afterEach(() => {
  cleanup();
  resetPage();
});

const memo = (stem: string): MemoNode => ({ stem, path: `${stem}.md`, created: null, modifiedMs: null });

describe("the folder tree", () => {
  it("paints a large tree's first rows at once and the rest right after", async () => {
    const memos = Array.from({ length: 300 }, (_, i) => memo(`메모 ${String(i).padStart(3, "0")}`));
    treeStore.setState({ tree: { folders: [], memos }, sort: "title", expanded: [] });
    render(<FolderTree />);
    const first = screen.getAllByRole("treeitem");
    expect(first.length).toBeLessThan(300);
    expect(first[0].textContent).toContain("메모 000");
    await waitFor(() => expect(screen.getAllByRole("treeitem")).toHaveLength(300));
    expect(screen.getAllByRole("treeitem").at(-1)!.textContent).toContain("메모 299");
  });
});
