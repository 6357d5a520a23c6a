import { type OpenedStorage, restoreStickies, showStorageLost, watchStorage } from "../../shared";
import { connect, connectionStore, disconnect } from "../stores/connection";
import { showOpenFlags } from "./openFlags";

/**
 * Makes an opened storage the page's: the main layout replaces the
 * connection screen and starts the storage's chain. The watcher and the
 * sticky notes start without being waited for; they report nothing here.
 */
export function connectStorage(answer: OpenedStorage): void {
  connect(answer);
  watchStorage().catch(() => undefined);
  restoreStickies().catch(() => undefined);
  showOpenFlags(answer);
}

/** The storage folder has gone: back to the connection screen, which explains it. */
export function storageLost(): void {
  if (connectionStore.getState().current === null) return;
  disconnect();
  showStorageLost().catch(() => undefined);
}
