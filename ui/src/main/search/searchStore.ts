// The sidebar search as the editor and the status bar see it: the query and
// the number of matches in the open memo.
import { createStore } from "../../shared";

export const searchStore = createStore<{ query: string; matchCount: number | null }>({ query: "", matchCount: null });

export function isSearching(): boolean {
  return searchStore.getState().query.trim() !== "";
}
