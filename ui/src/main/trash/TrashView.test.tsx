// @vitest-environment jsdom
import { cleanup, fireEvent, render, screen, waitFor } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import type { TrashEntry } from "../../shared";
import { installFakeBackend, type FakeBackend } from "../../test/fakeBackend";
import { removeFakeBridge } from "../../test/fakeBridge";
import { connect } from "../stores/connection";
import { resetPage } from "../test/reset";
import { TrashPreviewPane } from "./TrashView";
import { emptyTrashNow, openTrash, restoreSelectedEntry, trashStore } from "./trashStore";

const entry: TrashEntry = {
  entry: "20260301-가",
  type: "memo",
  name: "가",
  originalPath: "일/가.md",
  deletedAt: "2026-03-01T10:00:00+09:00",
  folders: 0,
  memos: 0,
};

let backend: FakeBackend;
let emptied: (result: unknown) => void;

beforeEach(() => {
  resetPage();
  backend = installFakeBackend({
    list_trash: () => [entry],
    read_trash_memo: () => ["가 본문"],
    empty_trash: () => new Promise((resolve) => (emptied = resolve)),
    restore_from_trash: () => ({ type: "memo", path: "일/가.md", movedToTop: false }),
    load_tree: () => ({ tree: { folders: [], memos: [] }, lastMemo: null, expandedFolders: [] }),
  });
  connect({ path: "/s", id: "s1" });
});

afterEach(() => {
  cleanup();
  resetPage();
  removeFakeBridge();
});

describe("the restore button", () => {
  it("is off while this window empties the trash, and a restore asked meanwhile is not sent", async () => {
    await openTrash();
    render(<TrashPreviewPane />);
    const restore = () => screen.getByRole("button", { name: "복원" }) as HTMLButtonElement;
    expect(restore().disabled).toBe(false);

    const emptying = emptyTrashNow();
    await waitFor(() => expect(restore().disabled).toBe(true));
    fireEvent.click(restore());
    await restoreSelectedEntry();
    expect(backend.callsOf("restore_from_trash")).toHaveLength(0);
    expect(trashStore.getState().restoring).toBe(false);

    emptied({ emptied: 0, failed: [entry.entry], cleanedImages: 0 });
    await emptying;
    await waitFor(() => expect(restore().disabled).toBe(false));
    await restoreSelectedEntry();
    expect(backend.callsOf("restore_from_trash")).toEqual([{ entry: entry.entry }]);
  });
});
