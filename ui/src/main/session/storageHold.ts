// While a restore or a storage move rewrites the storage, the page sends no
// command that writes into it: queued saves, their retries, title renames and
// the handling of outside changes wait, and go ahead once the hold ends,
// against whichever storage is connected then.

let holds = 0;
const resumers = new Set<() => void>();

export function storageWritesHeld(): boolean {
  return holds > 0;
}

/** Runs `operation` with the writes held back; they resume when it ends, however it ends. */
export async function holdingStorageWrites<T>(operation: () => Promise<T>): Promise<T> {
  holds += 1;
  try {
    return await operation();
  } finally {
    holds -= 1;
    if (holds === 0) for (const resume of [...resumers]) resume();
  }
}

/** `resume` runs each time the writes may go ahead again. */
export function onStorageWritesResumed(resume: () => void): () => void {
  resumers.add(resume);
  return () => {
    resumers.delete(resume);
  };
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

/** For tests. */
export function resetStorageHold(): void {
  holds = 0;
}
