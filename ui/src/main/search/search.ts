// Running the memo search as the user types, and opening a hit.
import { createStore, searchMemos } from "../../shared";
import { lookupEditor } from "../session/registry";
import { scrollToFirstMatch } from "../editor/extensions/searchHighlight";
import { memoStore } from "../session/memoStore";
import { openMemo } from "../session/memoOps";
import { onStorageSwitch } from "../stores/connection";
import { showDanger } from "../stores/status";
import { isTrashOpen } from "../stores/view";
import { isDialogOpen } from "../ui/dialogStack";
import { selectItem, treeStore } from "../tree/treeStore";
import { isActiveQuery, searchStore } from "../stores/search";

export const SEARCH_DELAY_MS = 150;

// The search asked for last, waiting on its timer or for its answer (an
// answer to any earlier one is dropped), and the field the keys act on,
// which the search box registers.
const runs = createStore<{
  timer: ReturnType<typeof setTimeout> | null;
  search: object | null;
  field: HTMLInputElement | null;
}>({ timer: null, search: null, field: null });

function cancelPending(): void {
  const { timer } = runs.getState();
  if (timer !== null) clearTimeout(timer);
  runs.setState({ timer: null, search: null });
}

async function runSearch(text: string, mine: object): Promise<void> {
  try {
    const hits = await searchMemos(text.trim());
    if (runs.getState().search === mine) searchStore.setState({ results: hits });
  } catch (error) {
    if (runs.getState().search !== mine) return;
    searchStore.setState({ results: [] });
    showDanger(error as { message: string });
  }
}

function schedule(text: string): void {
  cancelPending();
  if (!isActiveQuery(text)) return;
  const mine = {};
  const timer = setTimeout(() => {
    if (runs.getState().search !== mine) return;
    runs.setState({ timer: null });
    void runSearch(text, mine);
  }, SEARCH_DELAY_MS);
  runs.setState({ timer, search: mine });
}

export function setQuery(text: string): void {
  searchStore.setState(isActiveQuery(text) ? { query: text } : { query: text, results: null });
  schedule(text);
}

export function refreshSearch(): void {
  const { query } = searchStore.getState();
  if (isActiveQuery(query)) schedule(query);
}

export function clearSearch(): void {
  cancelPending();
  searchStore.setState({ query: "", results: null });
}

/** Checks once per frame, up to `frames` times, then gives up. */
function whenEditorReady(path: string, frames = 30): Promise<boolean> {
  return new Promise((resolve) => {
    let left = frames;
    const check = () => {
      const live = lookupEditor();
      if (live && memoStore.getState().openPath === path && live.key === memoStore.getState().editorKey) {
        requestAnimationFrame(() => resolve(true));
        return;
      }
      if (--left <= 0) resolve(false);
      else requestAnimationFrame(check);
    };
    requestAnimationFrame(check);
  });
}

export async function openSearchResult(path: string): Promise<void> {
  selectItem({ kind: "memo", path });
  await openMemo(path);
  if (memoStore.getState().openPath !== path) return;
  if (!(await whenEditorReady(path))) return;
  const live = lookupEditor();
  if (live) scrollToFirstMatch(live.editor.view);
}

export function setSearchField(input: HTMLInputElement | null): void {
  runs.setState({ field: input });
}

export function installSearchKeys(win: Window = window): () => void {
  const onKeyDown = (e: KeyboardEvent) => {
    if (e.isComposing || e.keyCode === 229 || e.defaultPrevented || isTrashOpen()) return;
    if (e.ctrlKey && !e.shiftKey && !e.altKey && e.code === "KeyF") {
      e.preventDefault();
      const { field } = runs.getState();
      if (isDialogOpen() || !field) return;
      field.focus();
      field.select();
    } else if (e.key === "Escape" && isActiveQuery(searchStore.getState().query)) {
      e.preventDefault();
      clearSearch();
    }
  };
  win.addEventListener("keydown", onKeyDown);
  return () => win.removeEventListener("keydown", onKeyDown);
}

// The hits follow the tree: a rename or a move shows in them once the tree
// has been loaded again. Another storage starts with no search.
treeStore.subscribe(({ tree }, before) => {
  if (tree === before.tree) return;
  if (searchStore.getState().results !== null) refreshSearch();
});
onStorageSwitch(() => clearSearch());
