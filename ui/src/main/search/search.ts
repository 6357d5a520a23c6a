// Running the memo search as the user types, and opening a hit.
import { searchMemos } from "../../shared";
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

let timer: ReturnType<typeof setTimeout> | null = null;
let generation = 0;

function cancelPending(): void {
  if (timer !== null) clearTimeout(timer);
  timer = null;
  generation += 1;
}

async function runSearch(text: string): Promise<void> {
  const mine = ++generation;
  try {
    const hits = await searchMemos(text.trim());
    if (mine === generation) searchStore.setState({ results: hits });
  } catch (error) {
    if (mine !== generation) return;
    searchStore.setState({ results: [] });
    showDanger(error as { message: string });
  }
}

function schedule(text: string): void {
  cancelPending();
  if (!isActiveQuery(text)) return;
  timer = setTimeout(() => {
    timer = null;
    void runSearch(text);
  }, SEARCH_DELAY_MS);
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

/** The field the keys act on; the search box registers it. */
let field: HTMLInputElement | null = null;

export function setSearchField(input: HTMLInputElement | null): void {
  field = input;
}

export function installSearchKeys(win: Window = window): () => void {
  const onKeyDown = (e: KeyboardEvent) => {
    if (e.isComposing || e.keyCode === 229 || e.defaultPrevented || isTrashOpen()) return;
    if (e.ctrlKey && !e.shiftKey && !e.altKey && e.code === "KeyF") {
      e.preventDefault();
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
let lastTree = treeStore.getState().tree;
treeStore.subscribe(({ tree }) => {
  if (tree === lastTree) return;
  lastTree = tree;
  if (searchStore.getState().results !== null) refreshSearch();
});
onStorageSwitch(() => clearSearch());

/** For tests: no search pending. */
export function resetSearch(): void {
  clearSearch();
  searchStore.setState({ matchCount: null });
}
