// The storages the user connected before, as the settings dialog and the
// storage change show them.
import { createStore, listRecentStorages, type RecentStorageItem, toApiError } from "../../shared";
import { showDanger } from "../stores/status";

export const recentStore = createStore<{ items: RecentStorageItem[]; switching: boolean }>({
  items: [],
  switching: false,
});

/** A long path as its first name, "…" and its last two names; "/" stays in front. */
export function shortPath(path: string): string {
  const parts = path.split("/").filter((p) => p !== "");
  if (parts.length < 5) return path;
  const lead = path.startsWith("/") ? "/" : "";
  return `${lead}${parts[0]}/…/${parts[parts.length - 2]}/${parts[parts.length - 1]}`;
}

export async function loadRecentStorages(): Promise<void> {
  try {
    recentStore.setState({ items: await listRecentStorages() });
  } catch (error) {
    showDanger(toApiError(error, "list_recent_storages"));
  }
}
