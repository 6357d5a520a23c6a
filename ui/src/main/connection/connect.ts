import { type OpenedStorage, type ReconnectResult, reconnectLastStorage, restoreStickies, watchStorage } from "../../shared";
import { flushAll } from "../session/saveLayer";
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

/**
 * Asks for the last storage again (the connection screen, the close warning's
 * "다시 시도"): an opened one is connected once the pending saves are flushed.
 */
export async function reconnectLast(): Promise<ReconnectResult> {
  const answer = await reconnectLastStorage();
  if (answer.kind === "opened") {
    await flushAll().catch(() => undefined);
    connectStorage(answer);
  }
  return answer;
}
