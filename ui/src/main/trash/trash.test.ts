import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import type { TrashEntry } from "../../shared";
import { backendError, installFakeBackend, settle, type FakeBackend } from "../../test/fakeBackend";
import { removeFakeBridge } from "../../test/fakeBridge";
import { openInStore } from "../session/memoStore";
import { noteChange } from "../session/saveLayer";
import { setQuery } from "../search/search";
import { searchStore } from "../stores/search";
import { connect } from "../stores/connection";
import { statusStore } from "../stores/status";
import { isTrashOpen } from "../stores/view";
import { resetPage } from "../test/reset";
import {
  askEmptyTrash,
  emptyTrashNow,
  emptyTrashPrompt,
  handleReturnedBundles,
  openTrash,
  previewTrashEntry,
  restoreSelectedEntry,
  returnedItemsText,
  secondDetail,
  setTrashQuery,
  TRASH_SEARCH_DELAY_MS,
  trashStore,
  visibleEntries,
  firstDetail,
} from "./trashStore";

const entry = (name: string, more: Partial<TrashEntry> = {}): TrashEntry => ({
  entry: `20260301-${name}`,
  type: "memo",
  name,
  originalPath: `일/${name}.md`,
  deletedAt: "2026-03-01T10:00:00+09:00",
  folders: 0,
  memos: 0,
  ...more,
});

let backend: FakeBackend;
let trash: TrashEntry[];

beforeEach(() => {
  vi.useFakeTimers();
  resetPage();
  trash = [entry("가"), entry("나"), entry("다"), entry("폴더", { type: "folder", originalPath: "폴더", folders: 1, memos: 3 })];
  backend = installFakeBackend({
    list_trash: () => [...trash],
    read_trash_memo: ({ entry: name }) => [`${String(name)} 본문`],
    restore_from_trash: ({ entry: name }) => {
      trash = trash.filter((e) => e.entry !== name);
      return { type: "memo", path: "x.md", movedToTop: false };
    },
    search_trash: () => ["20260301-가", "20260301-다"],
    save_memo_content: () => ({ written: true, convertedToUtf8: false, imageLinkFixes: [] }),
    read_memo_content: () => ({ lines: ["메모"], title: "메모" }),
    load_tree: () => ({ tree: { folders: [], memos: [] }, lastMemo: null, expandedFolders: [] }),
  });
  connect({ path: "/s", id: "s1" });
});

afterEach(() => {
  resetPage();
  removeFakeBridge();
  vi.useRealTimers();
});

const names = () => visibleEntries().map((e) => e.name);

describe("the entry's lines", () => {
  const today = new Date(2026, 2, 31, 23, 59);
  it.each([
    ["2026-03-01T10:00:00+09:00", 30, "03/01 삭제 · 오늘 비움"],
    ["2026-03-30T23:59:00+09:00", 30, "03/30 삭제 · 29일 후 비움"],
    ["2026-03-30T23:59:00+09:00", null, "03/30 삭제"],
    ["어제", 30, "삭제"],
  ])("deleted %s with %s days reads %s", (deletedAt, days, text) => {
    expect(secondDetail(entry("a", { deletedAt }), days, today)).toBe(text);
  });

  it("names the folder an item was in, and what a folder held", () => {
    expect(firstDetail(entry("가"))).toBe("원래 위치: 일");
    expect(firstDetail(trash[3])).toBe("원래 위치: 최상위 · 하위 폴더 1개, 메모 3개");
  });
});

describe("the trash view", () => {
  it("saves the editor's text and clears the memo search before it opens, then previews the first entry", async () => {
    await openInStore("a.md");
    noteChange("a.md", () => ["메모", "고친 줄"]);
    setQuery("우유");
    await openTrash();
    await settle(vi);
    expect(backend.callsOf("save_memo_content")).toHaveLength(1);
    expect(searchStore.getState().query).toBe("");
    expect(isTrashOpen()).toBe(true);
    expect(trashStore.getState().preview).toEqual({ entry: "20260301-가", lines: ["20260301-가 본문"], message: null });
  });

  it("drops a late preview and shows an undecodable memo's message", async () => {
    await openTrash();
    let late: (v: unknown) => void = () => undefined;
    backend.on("read_trash_memo", ({ entry: name }) => {
      if (name === "20260301-나") return new Promise((r) => (late = r));
      throw backendError("UNREADABLE_FORMAT", "읽을 수 없는 형식입니다");
    });
    void previewTrashEntry("20260301-나");
    await previewTrashEntry("20260301-다");
    late(["늦은 본문"]);
    await settle(vi);
    expect(trashStore.getState().preview).toEqual({ entry: "20260301-다", lines: null, message: "읽을 수 없는 형식입니다" });
  });

  it("restoring the last entry of a filtered list selects the new last one; the only one leaves nothing", async () => {
    await openTrash();
    setTrashQuery("가");
    await settle(vi, TRASH_SEARCH_DELAY_MS);
    expect(names()).toEqual(["가", "다"]);
    await previewTrashEntry("20260301-다");
    await restoreSelectedEntry();
    expect(names()).toEqual(["가"]);
    expect(trashStore.getState().selected).toBe("20260301-가");
    expect(statusStore.getState().notice?.text).toBe("복원이 완료되었습니다");
    expect(backend.callsOf("load_tree")).toHaveLength(1);

    await restoreSelectedEntry();
    expect(names()).toEqual([]);
    expect(trashStore.getState()).toMatchObject({ selected: null, preview: null });
  });

  it("emptying asks first, and entries the system trash refused stay listed in the danger tone", async () => {
    await openTrash();
    backend.on("empty_trash", () => {
      trash = trash.slice(0, 2);
      return { emptied: 2, failed: ["a", "b"], cleanedImages: 0 };
    });
    askEmptyTrash();
    expect(emptyTrashPrompt.getState().confirmCount).toBe(4);
    await emptyTrashNow();
    expect(statusStore.getState().notice).toMatchObject({
      text: "시스템 휴지통으로 보내지 못한 항목 2개가 휴지통에 남아 있습니다",
      tone: "danger",
    });
    expect(names()).toEqual(["가", "나"]);
  });

  it("an emptied trash tells of the images cleaned with it", async () => {
    await openTrash();
    backend.on("empty_trash", () => {
      trash = [];
      return { emptied: 4, failed: [], cleanedImages: 2 };
    });
    await emptyTrashNow();
    expect(statusStore.getState().notice?.text).toBe("휴지통을 비웠습니다 · 사용하지 않는 이미지 2개를 정리했습니다");
  });
});

describe("bundles brought back from the system trash", () => {
  it.each([
    [[{ type: "memo", path: "일/a.md" }, { type: "memo", path: "일/b.md" }], "시스템 휴지통에서 복원된 메모 2개를 '일'에 되돌렸습니다"],
    [[{ type: "folder", path: "x" }], "시스템 휴지통에서 복원된 폴더 1개를 '최상위'에 되돌렸습니다"],
    [[{ type: "memo", path: "일/a.md" }, { type: "folder", path: "b" }], "시스템 휴지통에서 복원된 항목 2개를 되돌렸습니다"],
  ] as const)("%j", (items, text) => {
    expect(returnedItemsText([...items])).toBe(text);
  });

  it("the items' notice with its open action replaces the images' notice", async () => {
    await handleReturnedBundles({ items: [{ type: "memo", path: "일/a.md" }], images: 2 }, { fromEvent: true });
    const notice = statusStore.getState().notice;
    expect(notice?.text).toBe("시스템 휴지통에서 복원된 메모 1개를 '일'에 되돌렸습니다");
    expect(notice?.action?.label).toBe("열기");
    expect(backend.callsOf("load_tree")).toHaveLength(1);
  });
});
