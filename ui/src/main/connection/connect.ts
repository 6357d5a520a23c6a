import { type OpenedStorage, restoreStickies, watchStorage } from "../../shared";
import { connect } from "../stores/connection";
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

export { storageLost } from "../stores/connection";
