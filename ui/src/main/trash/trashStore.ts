// The trash view: the list of deleted memos and folders, its search, the
// read-only preview, restoring one entry and emptying the whole trash into
// the system trash; and the bundles the user brought back from there.
import {
  createStore,
  emptyTrash,
  listTrash,
  readTrashMemo,
  restoreFromTrash,
  type ReturnedBundles,
  searchTrash,
  type TrashEntry,
} from "../../shared";
import { returnedImagesNotice } from "../images/missingImages";
import { openMemo } from "../session/memoOps";
import { flushAll } from "../session/saveLayer";
import { folderLabel } from "../stores/search";
import { clearSearch } from "../search/search";
import { onStorageSwitch } from "../stores/connection";
import { hideNotice, showDanger, showNotice } from "../stores/status";
import { viewStore } from "../stores/view";
import { refreshTree, revealFolder, selectItem, parentFolder } from "../tree/treeStore";

export interface TrashPreview {
  entry: string;
  lines: string[] | null;
  message: string | null;
}

export interface TrashState {
  entries: TrashEntry[];
  selected: string | null;
  query: string;
  matches: string[] | null;
  preview: TrashPreview | null;
  restoring: boolean;
}

const INITIAL: TrashState = { entries: [], selected: null, query: "", matches: null, preview: null, restoring: false };

export const trashStore = createStore<TrashState>({ ...INITIAL });
export const emptyTrashPrompt = createStore<{ confirmCount: number | null; emptying: boolean }>({
  confirmCount: null,
  emptying: false,
});

export const TRASH_SEARCH_DELAY_MS = 150;

// The preview and the search asked for last; an answer to any earlier one
// is dropped. The search waits on its timer first.
const runs = createStore<{
  preview: object | null;
  search: object | null;
  searchTimer: ReturnType<typeof setTimeout> | null;
}>({ preview: null, search: null, searchTimer: null });

export function visibleEntries(s: TrashState = trashStore.getState()): TrashEntry[] {
  if (s.matches === null) return s.entries;
  const found = new Set(s.matches);
  return s.entries.filter((e) => found.has(e.entry));
}

// ---- labels ----

export function originText(entry: TrashEntry): string {
  return `원래 위치: ${folderLabel(entry.originalPath)}`;
}

export function firstDetail(entry: TrashEntry): string {
  const origin = originText(entry);
  return entry.type === "folder" ? `${origin} · 하위 폴더 ${entry.folders}개, 메모 ${entry.memos}개` : origin;
}

const DAY_MS = 86_400_000;

function deletionDate(deletedAt: string): { y: number; m: number; d: number } | null {
  const found = /^(\d{4})-(\d{2})-(\d{2})T/.exec(deletedAt);
  if (!found) return null;
  return { y: Number(found[1]), m: Number(found[2]), d: Number(found[3]) };
}

/** Whole calendar days left before the automatic emptying takes an entry. */
export function daysLeft(deletedAt: string, autoEmptyDays: number, today: Date = new Date()): number | null {
  const date = deletionDate(deletedAt);
  if (!date) return null;
  const deleted = Date.UTC(date.y, date.m - 1, date.d) / DAY_MS;
  const now = Date.UTC(today.getFullYear(), today.getMonth(), today.getDate()) / DAY_MS;
  return Math.max(autoEmptyDays - (now - deleted), 0);
}

export function secondDetail(entry: TrashEntry, autoEmptyDays: number | null, today: Date = new Date()): string {
  const date = /^\d{4}-(\d{2})-(\d{2})T/.exec(entry.deletedAt);
  if (!date) return "삭제";
  const label = `${date[1]}/${date[2]} 삭제`;
  if (autoEmptyDays === null) return label;
  const left = daysLeft(entry.deletedAt, autoEmptyDays, today);
  if (left === null) return label;
  return `${label} · ${left === 0 ? "오늘 비움" : `${left}일 후 비움`}`;
}

export function autoEmptyNote(days: number | null): string {
  return days === null ? "자동으로 비우지 않음" : `${days}일 지나면 자동 비움`;
}

// ---- opening, listing, previewing ----

export function isTrashViewOpen(): boolean {
  return viewStore.getState().trashOpen;
}

export async function reloadTrash(): Promise<void> {
  try {
    const entries = await listTrash();
    const { selected } = trashStore.getState();
    const stillThere = selected !== null && entries.some((e) => e.entry === selected);
    trashStore.setState(stillThere ? { entries } : { entries, selected: null, preview: null });
  } catch (error) {
    showDanger(error as { message: string });
  }
}

export async function previewTrashEntry(name: string): Promise<void> {
  const entry = trashStore.getState().entries.find((e) => e.entry === name);
  if (!entry) return;
  const mine = {};
  runs.setState({ preview: mine });
  trashStore.setState({ selected: name, preview: { entry: name, lines: null, message: null } });
  if (entry.type !== "memo") return;
  try {
    const lines = await readTrashMemo(name);
    if (runs.getState().preview === mine) trashStore.setState({ preview: { entry: name, lines, message: null } });
  } catch (error) {
    if (runs.getState().preview !== mine) return;
    const e = error as { code?: string; message: string };
    if (e.code === "UNREADABLE_FORMAT") trashStore.setState({ preview: { entry: name, lines: null, message: e.message } });
    else showDanger(e);
  }
}

function previewFirstIfNone(): Promise<void> | undefined {
  const s = trashStore.getState();
  const first = visibleEntries(s)[0];
  if (s.selected === null && first) return previewTrashEntry(first.entry);
  return undefined;
}

export async function openTrash(): Promise<void> {
  if (isTrashViewOpen()) return;
  await flushAll();
  clearSearch();
  cancelTrashSearch();
  runs.setState({ preview: null });
  trashStore.setState({ ...INITIAL });
  viewStore.setState({ trashOpen: true });
  await reloadTrash();
  await previewFirstIfNone();
}

function cancelTrashSearch(): void {
  const { searchTimer } = runs.getState();
  if (searchTimer !== null) clearTimeout(searchTimer);
  runs.setState({ search: null, searchTimer: null });
}

export function closeTrash(): void {
  cancelTrashSearch();
  runs.setState({ preview: null });
  trashStore.setState({ ...INITIAL });
  emptyTrashPrompt.setState({ confirmCount: null });
  if (isTrashViewOpen()) viewStore.setState({ trashOpen: false });
}

export function setTrashQuery(text: string): void {
  cancelTrashSearch();
  if (text.trim() === "") {
    trashStore.setState({ query: text, matches: null });
    return;
  }
  trashStore.setState({ query: text });
  const mine = {};
  const searchTimer = setTimeout(() => {
    if (runs.getState().search !== mine) return;
    runs.setState({ searchTimer: null });
    void (async () => {
      try {
        const matches = await searchTrash(text.trim());
        if (runs.getState().search === mine) trashStore.setState({ matches });
      } catch (error) {
        if (runs.getState().search !== mine) return;
        trashStore.setState({ matches: [] });
        showDanger(error as { message: string });
      }
    })();
  }, TRASH_SEARCH_DELAY_MS);
  runs.setState({ search: mine, searchTimer });
}

// ---- restoring and emptying ----

export const RESTORED_NOTICE = "복원이 완료되었습니다";

export async function restoreSelectedEntry(): Promise<void> {
  const s = trashStore.getState();
  // While this window empties the trash the entry may be on its way to the
  // system trash: the back end would keep the restore waiting and refuse it.
  if (s.selected === null || s.restoring || emptyTrashPrompt.getState().emptying) return;
  const name = s.selected;
  const position = visibleEntries(s).findIndex((e) => e.entry === name);
  trashStore.setState({ restoring: true });
  try {
    await restoreFromTrash(name);
  } catch (error) {
    trashStore.setState({ restoring: false });
    showDanger(error as { message: string });
    return;
  }
  const { matches } = trashStore.getState();
  trashStore.setState({ restoring: false, matches: matches === null ? null : matches.filter((m) => m !== name) });
  showNotice({ text: RESTORED_NOTICE, tone: "success" });
  await reloadTrash();
  await refreshTree();
  const visible = visibleEntries();
  const next = visible[Math.min(Math.max(position, 0), visible.length - 1)];
  if (next) await previewTrashEntry(next.entry);
  else {
    runs.setState({ preview: null });
    trashStore.setState({ selected: null, preview: null });
  }
}

export function askEmptyTrash(): void {
  const count = trashStore.getState().entries.length;
  if (count === 0 || emptyTrashPrompt.getState().emptying) return;
  emptyTrashPrompt.setState({ confirmCount: count });
}

export const EMPTYING_NOTICE = "휴지통을 비우는 중…";

export function emptiedNotice(failed: number, cleanedImages: number): { text: string; tone: "success" | "danger" } {
  if (failed > 0) return { text: `시스템 휴지통으로 보내지 못한 항목 ${failed}개가 휴지통에 남아 있습니다`, tone: "danger" };
  const images = cleanedImages > 0 ? ` · 사용하지 않는 이미지 ${cleanedImages}개를 정리했습니다` : "";
  return { text: `휴지통을 비웠습니다${images}`, tone: "success" };
}

export async function emptyTrashNow(): Promise<void> {
  emptyTrashPrompt.setState({ confirmCount: null, emptying: true });
  const progress = showNotice({ text: EMPTYING_NOTICE, durationMs: null });
  let result;
  try {
    result = await emptyTrash();
  } catch (error) {
    emptyTrashPrompt.setState({ emptying: false });
    hideNotice(progress);
    showDanger(error as { message: string });
    return;
  }
  emptyTrashPrompt.setState({ emptying: false });
  showNotice(emptiedNotice(result.failed.length, result.cleanedImages));
  if (!isTrashViewOpen()) return;
  await reloadTrash();
  await previewFirstIfNone();
}

/** After the storage's expired entries were emptied when it opened. */
export function expiredTrashEmptied(): void {
  if (isTrashViewOpen()) void reloadTrash();
}

// ---- bundles brought back from the system trash ----

export function returnedItemsText(items: ReturnedBundles["items"]): string {
  const n = items.length;
  const memos = items.filter((i) => i.type === "memo").length;
  const what = memos === n ? `메모 ${n}개` : memos === 0 ? `폴더 ${n}개` : `항목 ${n}개`;
  const locations = new Set(items.map((i) => folderLabel(i.path)));
  return locations.size === 1
    ? `시스템 휴지통에서 복원된 ${what}를 '${[...locations][0]}'에 되돌렸습니다`
    : `시스템 휴지통에서 복원된 ${what}를 되돌렸습니다`;
}

export async function openReturnedItem(item: ReturnedBundles["items"][number]): Promise<void> {
  closeTrash();
  if (item.type === "memo") {
    revealFolder(parentFolder(item.path));
    selectItem({ kind: "memo", path: item.path });
    await openMemo(item.path);
  } else {
    revealFolder(item.path);
    selectItem({ kind: "folder", path: item.path });
  }
}

export async function handleReturnedBundles(returned: ReturnedBundles, { fromEvent }: { fromEvent: boolean }): Promise<void> {
  if (returned.images > 0) showNotice({ text: returnedImagesNotice(returned.images) });
  if (returned.items.length > 0) {
    const first = returned.items[0];
    showNotice({ text: returnedItemsText(returned.items), action: { label: "열기", onClick: () => void openReturnedItem(first) } });
    if (fromEvent) await refreshTree();
  }
  if (isTrashViewOpen()) await reloadTrash();
}

// Another storage: its own trash, so the view closes.
onStorageSwitch(() => closeTrash());
