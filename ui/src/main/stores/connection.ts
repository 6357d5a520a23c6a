// The connected storage. Only connect and disconnect change it (storageLost
// disconnects).
import { createStore, showStorageLost } from "../../shared";

export interface ConnectedStorage {
  path: string;
  id: string;
  /** the folder's own name, for the sidebar header and the move dialog */
  name: string;
}

export const connectionStore = createStore<{ current: ConnectedStorage | null }>({ current: null });

/** The last component of a storage path ("/" separates; "\" is part of a name); the whole path when there is none. */
export function storageName(path: string): string {
  const trimmed = path.replace(/\/+$/, "");
  const cut = trimmed.lastIndexOf("/");
  const last = trimmed.slice(cut + 1);
  return last === "" ? path : last;
}

export function connect(storage: { path: string; id: string }): void {
  connectionStore.setState({ current: { path: storage.path, id: storage.id, name: storageName(storage.path) } });
}

export function disconnect(): void {
  connectionStore.setState({ current: null });
}

/** The storage folder has gone: back to the connection screen, which explains it. */
export function storageLost(): void {
  if (connectionStore.getState().current === null) return;
  disconnect();
  showStorageLost().catch(() => undefined);
}

export function currentStorageId(): string | null {
  return connectionStore.getState().current?.id ?? null;
}

/** Calls `listener` with the new id (null: none) whenever the connected storage changes. */
export function onStorageSwitch(listener: (id: string | null) => void): () => void {
  let last = currentStorageId();
  return connectionStore.subscribe(({ current }) => {
    const id = current?.id ?? null;
    if (id === last) return;
    last = id;
    listener(id);
  });
}
