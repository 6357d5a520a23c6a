// Which memo (or new-memo draft) the editor shows.
import { createStore, isNotAnswering, readMemoContent, saveLastMemo } from "../../shared";
import { rememberVersion } from "./memoVersions";
import { storageAnswered, storageNotAnswering } from "../stores/connection";
import { showDanger } from "../stores/status";

export interface Draft {
  key: string;
  /** storage-relative; "" for the top level */
  folder: string;
}

export interface MemoState {
  openPath: string | null;
  editorKey: string | null;
  draft: Draft | null;
  lines: string[] | null;
  unreadableMessage: string | null;
  composing: boolean;
  /** raised by every open, draft and close: a new value means a fresh editor */
  loadId: number;
}

const EMPTY: MemoState = {
  openPath: null,
  editorKey: null,
  draft: null,
  lines: null,
  unreadableMessage: null,
  composing: false,
  loadId: 0,
};

export const memoStore = createStore<MemoState>({ ...EMPTY });

/** Draft keys start with NUL, so none can equal a storage path. */
export const DRAFT_KEY_PREFIX = "\u0000new:";

/** The tree's row of the draft; NUL in front, as no storage path has one. */
export const DRAFT_ROW_PATH = "\u0000draft";

export function isDraftKey(key: string): boolean {
  return key.startsWith(DRAFT_KEY_PREFIX);
}

/** The next load's id: a load whose id is no longer the store's was overtaken by a newer one. */
function nextLoadId(): number {
  return memoStore.getState().loadId + 1;
}

export function rememberLastMemo(path: string): void {
  saveLastMemo(path).catch(showDanger);
}

export interface OpenOptions {
  /** record it as the storage's last memo (default true) */
  remember?: boolean;
  /** text to show instead of the file's */
  pendingLines?: readonly string[];
}

export async function openInStore(path: string, { remember = true, pendingLines }: OpenOptions = {}): Promise<void> {
  const mine = nextLoadId();
  memoStore.setState({ openPath: path, editorKey: path, draft: null, lines: null, unreadableMessage: null, loadId: mine });
  if (remember) rememberLastMemo(path);
  if (pendingLines) {
    memoStore.setState({ lines: [...pendingLines] });
    return;
  }
  try {
    const content = await readMemoContent(path);
    storageAnswered();
    if (mine !== memoStore.getState().loadId) return;
    rememberVersion(path, content.version);
    memoStore.setState({ lines: content.lines });
  } catch (error) {
    if (mine !== memoStore.getState().loadId) return;
    const e = error as { code: string; message: string };
    if (e.code === "UNREADABLE_FORMAT") {
      memoStore.setState({ unreadableMessage: e.message });
    } else {
      if (isNotAnswering(e)) storageNotAnswering();
      memoStore.setState({ openPath: null, editorKey: null });
      showDanger(e);
    }
  }
}

export function startDraft(folder: string): string {
  const loadId = nextLoadId();
  // Load ids only grow, so no two drafts of the page share a key.
  const key = `${DRAFT_KEY_PREFIX}${loadId}`;
  memoStore.setState({ openPath: null, editorKey: key, draft: { key, folder }, lines: [], unreadableMessage: null, loadId });
  return key;
}

export function draftCreated(key: string, path: string): void {
  if (memoStore.getState().draft?.key !== key) return;
  memoStore.setState({ openPath: path, draft: null });
  rememberLastMemo(path);
}

export function memoRenamed(key: string, path: string): void {
  const s = memoStore.getState();
  if (s.editorKey !== key || s.openPath === path) return;
  memoStore.setState({ openPath: path });
  rememberLastMemo(path);
}

export function closeMemo(): void {
  const loadId = nextLoadId();
  memoStore.setState({ openPath: null, editorKey: null, draft: null, lines: null, unreadableMessage: null, loadId });
}

export function setComposing(composing: boolean): void {
  if (memoStore.getState().composing !== composing) memoStore.setState({ composing });
}

export function parentFolderOf(path: string): string {
  const cut = path.lastIndexOf("/");
  return cut < 0 ? "" : path.slice(0, cut);
}

/** Where an image may go: the open memo's (or draft's) key and folder. */
export function insertTarget(s: MemoState = memoStore.getState()): { key: string; folder: string } | null {
  if (s.editorKey === null || s.lines === null || s.unreadableMessage !== null) return null;
  if (s.draft && s.draft.key === s.editorKey) return { key: s.editorKey, folder: s.draft.folder };
  if (s.openPath === null) return null;
  return { key: s.editorKey, folder: parentFolderOf(s.openPath) };
}
