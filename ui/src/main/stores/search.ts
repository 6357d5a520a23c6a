// The sidebar search: the query as typed, the hits of the latest search and
// the number of matches the editor highlights in the open memo.
import { createStore, type SearchHit } from "../../shared";

export interface SearchState {
  query: string;
  /** null while no list is to be shown */
  results: SearchHit[] | null;
  matchCount: number | null;
}

export const searchStore = createStore<SearchState>({ query: "", results: null, matchCount: null });

export function isActiveQuery(query: string): boolean {
  return query.trim() !== "";
}

export function isSearching(): boolean {
  return isActiveQuery(searchStore.getState().query);
}

/** The folder part of a path for display: its segments joined by " › ", or "최상위". */
export function folderLabel(path: string): string {
  const segments = path.split("/").slice(0, -1);
  return segments.length === 0 ? "최상위" : segments.join(" › ");
}
