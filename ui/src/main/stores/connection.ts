// The connected storage. Only connect and disconnect change it (storageLost
// disconnects), and storageMovedTo its folder.
import { createStore, showStorageLost } from "../../shared";

export interface ConnectedStorage {
  path: string;
  id: string;
  /** the folder's own name, for the sidebar header and the move dialog */
  name: string;
  /**
   * Which of the folders connected under this id while the app runs this
   * one is: 0 for the first. Another folder that took the id (one put where a
   * lost storage was, given its id again) has a higher round.
   */
  round: number;
}

export const connectionStore = createStore<{ current: ConnectedStorage | null }>({ current: null });

/**
 * Whether the connected storage's volume did not answer its last command (a
 * network share whose server went silent): STORAGE_MISSING with the reason
 * "notAnswering". The storage stays connected and the page stays as it is:
 * its text waits in the save queue, which asks again by itself, and every
 * way out (another storage, the recent list) is open. The next answer of
 * the storage ends it, and so does another storage.
 */
export const silenceStore = createStore<{ notAnswering: boolean }>({ notAnswering: false });

export function storageNotAnswering(): void {
  if (connectionStore.getState().current !== null && !silenceStore.getState().notAnswering)
    silenceStore.setState({ notAnswering: true });
}

export function storageAnswered(): void {
  if (silenceStore.getState().notAnswering) silenceStore.setState({ notAnswering: false });
}

/** The last component of a storage path ("/" separates; "\" is part of a name); the whole path when there is none. */
export function storageName(path: string): string {
  const trimmed = path.replace(/\/+$/, "");
  const cut = trimmed.lastIndexOf("/");
  const last = trimmed.slice(cut + 1);
  return last === "" ? path : last;
}

export function connect(storage: { path: string; id: string; folderRound?: number }): void {
  storageAnswered();
  connectionStore.setState({
    current: { path: storage.path, id: storage.id, name: storageName(storage.path), round: storage.folderRound ?? 0 },
  });
}

/**
 * The connected storage was found in another folder (another copy of the
 * program moved it): the page goes on with it, everything it keeps for it
 * included, under that folder's path and name. News of another storage
 * changes nothing.
 */
export function storageMovedTo(storage: { path: string; id: string }): void {
  const current = connectionStore.getState().current;
  if (current === null || current.id !== storage.id || current.path === storage.path) return;
  connectionStore.setState({ current: { ...current, path: storage.path, name: storageName(storage.path) } });
}

export function disconnect(): void {
  storageAnswered();
  connectionStore.setState({ current: null });
}

/** The storage folder has gone: back to the connection screen, which explains it. */
export function storageLost(): void {
  if (connectionStore.getState().current === null) return;
  disconnect();
  showStorageLost().catch(() => undefined);
}

/**
 * The storage as the page tells storages apart: its id, and after it the
 * round of a folder that took the id of one connected before while the app
 * runs. Such a folder is another storage to the page: nothing that the page
 * keeps for the first is written into it.
 */
export function storageKeyOf(storage: ConnectedStorage | null): string | null {
  if (storage === null) return null;
  return storage.round === 0 ? storage.id : `${storage.id}\u0000${storage.round}`;
}

/** The connected storage's key (storageKeyOf); null while none is connected. */
export function currentStorageId(): string | null {
  return storageKeyOf(connectionStore.getState().current);
}

/**
 * Calls `listener` with the new storage's key (null: none) and the one
 * before whenever the connected storage changes.
 */
export function onStorageSwitch(listener: (id: string | null, before: string | null) => void): () => void {
  let last = currentStorageId();
  return connectionStore.subscribe(({ current }) => {
    const id = storageKeyOf(current);
    if (id === last) return;
    const before = last;
    last = id;
    listener(id, before);
  });
}
