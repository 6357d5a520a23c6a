// @vitest-environment jsdom
import { act, cleanup, fireEvent, render, screen, waitFor } from "@testing-library/react";
import { afterEach, describe, expect, it, vi } from "vitest";
import type { FolderNode, MemoNode } from "../../shared";
import { resetPage } from "../test/reset";
import { MemoIcon } from "../ui/icons";
import { FolderTree } from "./FolderTree";
import { treeStore } from "./treeStore";

// Each memo row draws one memo icon: the icon's calls count the rows drawn.
vi.mock("../ui/icons", async (importOriginal) => {
  const icons = await importOriginal<typeof import("../ui/icons")>();
  return { ...icons, MemoIcon: vi.fn(icons.MemoIcon) };
});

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
    // A part in each frame: on a busy machine that takes a while.
    await waitFor(() => expect(screen.getAllByRole("treeitem")).toHaveLength(300), { timeout: 10000 });
    expect(screen.getAllByRole("treeitem").at(-1)!.textContent).toContain("메모 299");
  });
});

describe("drawing the rows again", () => {
  const memos = (renamed?: [number, string]) =>
    Array.from({ length: 20 }, (_, i) => memo(renamed?.[0] === i ? renamed[1] : `메모 ${String(i).padStart(2, "0")}`));

  it("draws only the rows whose names changed when the tree is loaded again", () => {
    treeStore.setState({ tree: { folders: [], memos: memos() }, sort: "title", expanded: [] });
    render(<FolderTree />);
    vi.mocked(MemoIcon).mockClear();

    // Loaded again: new objects, the same rows.
    act(() => treeStore.setState({ tree: { folders: [], memos: memos() } }));
    expect(MemoIcon).not.toHaveBeenCalled();

    act(() => treeStore.setState({ tree: { folders: [], memos: memos([5, "다른 이름"]) } }));
    expect(MemoIcon).toHaveBeenCalledTimes(1);
    expect(screen.getAllByRole("treeitem")[5].textContent).toContain("다른 이름");
  });
});

describe("the memo order under the pointer", () => {
  const at = (stem: string, modifiedMs: number): MemoNode => ({ stem, path: `${stem}.md`, created: null, modifiedMs });
  const shown = () => screen.getAllByRole("treeitem").map((row) => row.textContent);

  it("holds while the pointer is over the tree, and takes the newest-first order when it leaves", () => {
    treeStore.setState({ tree: { folders: [], memos: [at("가", 3), at("나", 2), at("다", 1)] }, sort: "modified", expanded: [] });
    render(<FolderTree />);
    expect(shown()).toEqual(["가", "나", "다"]);
    const tree = screen.getByRole("tree");

    fireEvent.pointerEnter(tree);
    // Another program changes the last memo and adds one; one of the others goes away.
    act(() => treeStore.setState({ tree: { folders: [], memos: [at("가", 3), at("다", 9), at("라", 8), at("마", 7)] } }));
    expect(shown()).toEqual(["가", "다", "라", "마"]);

    fireEvent.pointerLeave(tree);
    expect(shown()).toEqual(["다", "라", "마", "가"]);
  });

  it("holds while the pointer crosses the line between the folders and the memos", () => {
    const folder = { name: "일", path: "일", depth: 1, tooDeep: false, folders: [], memos: [] };
    treeStore.setState({ tree: { folders: [folder], memos: [at("가", 3), at("나", 2)] }, sort: "modified", expanded: [] });
    render(<FolderTree />);
    const tree = screen.getByRole("tree");
    const divider = screen.getByRole("separator");
    const [folderRow, firstMemo] = screen.getAllByRole("treeitem");

    fireEvent.pointerEnter(tree);
    fireEvent.pointerLeave(folderRow, { relatedTarget: divider });
    fireEvent.pointerEnter(divider, { relatedTarget: folderRow });
    fireEvent.pointerLeave(divider, { relatedTarget: firstMemo });
    act(() => treeStore.setState({ tree: { folders: [folder], memos: [at("가", 3), at("나", 9)] } }));
    expect(shown()).toEqual(["일", "가", "나"]);
  });

  it("does not hold a title order, nor across a change of order", () => {
    treeStore.setState({ tree: { folders: [], memos: [at("나", 1), at("가", 2)] }, sort: "modified", expanded: [] });
    render(<FolderTree />);
    fireEvent.pointerEnter(screen.getByRole("tree"));
    act(() => treeStore.setState({ sort: "title" }));
    expect(shown()).toEqual(["나", "가"]);
    act(() => treeStore.setState({ sort: "modified" }));
    expect(shown()).toEqual(["가", "나"]);
  });
});

describe("the indent of rows that come and go", () => {
  // A custom property set on each row made the web view keep memory for
  // every row drawn and dropped over the day; plain padding does not.
  const folder = (path: string, depth: number, folders: FolderNode[], memos: MemoNode[]): FolderNode => ({
    name: path.split("/").at(-1)!,
    path,
    depth,
    tooDeep: false,
    folders,
    memos,
  });
  const tree = {
    folders: [folder("일기", 1, [folder("일기/지난 달", 2, [], [memo("일기/지난 달/셋째")])], [memo("일기/둘째")])],
    memos: [memo("첫째")],
  };

  it.each([
    ["a folder at the top", "일기", "0px"],
    ["a folder inside it", "지난 달", "16px"],
    ["a memo at the top", "첫째", "0px"],
    ["a memo one folder down", "둘째", "16px"],
    ["a memo two folders down", "셋째", "32px"],
    ["the name field of a new folder two folders down", "새 폴더 이름", "32px"],
  ])("%s is indented by plain padding", (_, name, padding) => {
    treeStore.setState({ tree, sort: "title", expanded: ["일기", "일기/지난 달"], newFolderParent: "일기/지난 달" });
    render(<FolderTree />);
    const field = screen.queryByLabelText(name);
    const row = (field?.closest(".tree-row") ?? screen.getAllByRole("treeitem").find((r) => r.getAttribute("title")?.endsWith(name))) as HTMLElement;
    expect(row).toBeTruthy();
    expect(row.style.paddingLeft).toBe(padding);
    expect(row.getAttribute("style") ?? "").not.toContain("--");
  });
});
