// While a restore or a storage move rewrites the storage, the page sends no
// command that writes into it: queued saves, their retries, title renames and
// the handling of outside changes wait, and go ahead once the hold ends,
// against whichever storage is connected then. The hold is the page's, not
// one session's: a storage lost and another connected in the middle of a
// restore still writes nothing until the restore's command has answered.

import { createStore } from "../../shared";

/** How many restores and storage moves are running. */
export const storageHoldStore = createStore<{ holds: number }>({ holds: 0 });

export function storageWritesHeld(): boolean {
  return storageHoldStore.getState().holds > 0;
}

/** Runs `operation` with the writes held back; they resume when it ends, however it ends. */
export async function holdingStorageWrites<T>(operation: () => Promise<T>): Promise<T> {
  storageHoldStore.setState(({ holds }) => ({ holds: holds + 1 }));
  try {
    return await operation();
  } finally {
    storageHoldStore.setState(({ holds }) => ({ holds: holds - 1 }));
  }
}

/** `resume` runs each time the writes may go ahead again. */
export function onStorageWritesResumed(resume: () => void): () => void {
  return storageHoldStore.subscribe(({ holds }, before) => {
    if (holds === 0 && before.holds > 0) resume();
  });
}

/** Resolves once no restore or storage move holds the page's writes back. */
export async function storageWritesAllowed(): Promise<void> {
  while (storageWritesHeld()) {
    await new Promise<void>((resolve) => {
      const stop = onStorageWritesResumed(() => {
        stop();
        resolve();
      });
    });
  }
}
