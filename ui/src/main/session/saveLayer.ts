// The page's side of saving: the save function with its rule for new memos,
// what each save's outcome means for the status line and the editor, the
// rename of a memo file after its title, the key-to-path bookkeeping and the
// close guard.
//
// Everything queued belongs to the storage it was made in. Keys in the queue
// and in the maps carry their storage id, so that a memo left unsaved in one
// storage is never written into another with the same relative path: its
// saves and renames wait while another storage is connected (the close guard
// stays on) and go ahead when its own storage is back.

import { createMemo, readMemoContent, renameMemoByTitle, saveMemoContent, setCloseGuard } from "../../shared";
import { lookupEditor } from "./registry";
import { draftCreated, isDraftKey, memoRenamed, memoStore } from "./memoStore";
import { connectionStore, currentStorageId, storageLost } from "../stores/connection";
import { onStorageWritesResumed, storageWritesHeld } from "./storageHold";
import { clearSave, setSaveFailed, setSaved, setSaving, setNewMemo, showDanger, showNotice, statusStore } from "../stores/status";
import { sameLines, sameTextAfterMove } from "../../shared/memo/lines";
import { forgetVersion, knownVersion, rememberVersion, resetMemoVersions, versionMoved } from "./memoVersions";
import { announce } from "./news";
import { type SaveResult, SaveQueue } from "./saveQueue";

const SCOPE = "\u0001";

/** A key as the queue and the maps hold it: the storage it belongs to, then the key. */
export function scoped(key: string, storage: string | null = currentStorageId()): string {
  return `${storage ?? ""}${SCOPE}${key}`;
}

export function unscoped(scopedKey: string): { storage: string; key: string } {
  const at = scopedKey.indexOf(SCOPE);
  return { storage: scopedKey.slice(0, at), key: scopedKey.slice(at + 1) };
}

function ofCurrentStorage(scopedKey: string): boolean {
  const storage = currentStorageId();
  return storage !== null && unscoped(scopedKey).storage === storage;
}

/** Editor key (or an old path) to the memo's current path, by storage. */
export const memoPathMap = new Map<string, string>();
/** Draft key to the folder its memo will be created in, by storage. */
export const newMemoFolderMap = new Map<string, string>();
const pendingTitleRenames = new Set<string>();
const titleTimers = new Map<string, ReturnType<typeof setTimeout>>();

export const TITLE_RENAME_DELAY_MS = 3_000;

export const CONVERTED_NOTICE = "다른 인코딩(UTF-16·CP949)으로 저장된 메모를 UTF-8로 바꿔 저장했습니다";
export const NO_PERMISSION_NOTICE = "저장 폴더에 쓸 권한이 없어 저장하지 못했습니다. 설정에서 저장 폴더를 바꿔 주세요";
export const imageFixNotice = (n: number) => `이동한 메모의 이미지 경로 ${n}개를 수정했습니다`;

let noPermissionShown = false;
let guardSent = false;

/** The path a scoped key writes to; null for a draft not written yet. */
function pathOfScoped(scopedKey: string): string | null {
  const mapped = memoPathMap.get(scopedKey);
  if (mapped !== undefined) return mapped;
  const { key } = unscoped(scopedKey);
  return isDraftKey(key) ? null : key;
}

/** The path of an editor key in the connected storage; null for an unwritten draft. */
export function pathOfKey(key: string): string | null {
  return pathOfScoped(scoped(key));
}

/** The current path of a memo known by a path that may have changed since. */
export function resolvePath(path: string): string {
  return memoPathMap.get(scoped(path)) ?? path;
}

/** The lines last written to each path, by storage: what the file holds unless another program changed it. */
const writtenLines = new Map<string, string[]>();

export function lastWrittenLines(path: string): string[] | null {
  return writtenLines.get(scoped(path)) ?? null;
}

/**
 * Learns the version of a file the page has just written from `lines` with a
 * command that answers none (a new memo, one written again after another
 * program deleted it), so that its next save is checked like any other. The
 * file is read once; what it holds counts as the page's own only while it
 * holds those very lines. Anything else (another program was quicker, the
 * read failed) leaves the version unknown, and the watch's news of that
 * change decides.
 */
export async function versionOfWritten(path: string, lines: readonly string[], storage: string): Promise<void> {
  forgetVersion(path, storage);
  try {
    const now = await readMemoContent(path);
    if (currentStorageId() === storage && sameLines(now.lines, lines)) rememberVersion(path, now.version, storage);
  } catch {
    // unknown it stays
  }
}

/**
 * Learns the version of a memo the page has just moved to another folder
 * (`from` to `to`). The move answers only the new path, and it may have
 * rewritten the file: relative image links are rebased to start from the new
 * folder. The file is read once; what it holds counts as the page's own only
 * while it is the text the page knew at `from` with at most those links
 * rebased. Anything else (another program wrote it before or after the move,
 * the read failed) keeps the version from before the move, so the next save
 * meets CONFLICT instead of going over text the page never showed.
 */
export async function versionOfMoved(from: string, to: string, storage: string | null = currentStorageId()): Promise<void> {
  const before = knownVersion(from, storage);
  const memo = memoStore.getState();
  const known = writtenLines.get(scoped(from, storage)) ?? (memo.openPath === from ? memo.lines : null);
  let now: { lines: string[]; version?: string } | null = null;
  try {
    now = await readMemoContent(to);
  } catch {
    // unknown what it holds: the old version stands
  }
  if (currentStorageId() !== storage) return;
  const ours =
    now !== null &&
    ((before !== null && now.version === before) || (known !== null && sameTextAfterMove(known, now.lines, from, to)));
  rememberVersion(to, ours ? now?.version : (before ?? undefined), storage);
}

async function saveLines(scopedKey: string, lines: string[]): Promise<SaveResult> {
  const path = pathOfScoped(scopedKey);
  const storage = unscoped(scopedKey).storage;
  if (path !== null) {
    const result = await saveMemoContent(path, lines, knownVersion(path, storage));
    writtenLines.set(scoped(path, storage), lines);
    rememberVersion(path, result.version, storage);
    return result;
  }
  if (lines.every((line) => line === "")) return { written: false, convertedToUtf8: false };
  const folder = newMemoFolderMap.get(scopedKey) ?? "";
  const created = await createMemo(folder, lines);
  writtenLines.set(scoped(created, storage), lines);
  memoPathMap.set(scopedKey, created);
  const { key } = unscoped(scopedKey);
  draftCreated(key, created);
  // In the chain of saves: the next one waits for it.
  await versionOfWritten(created, lines, storage);
  announce({ kind: "created", path: created });
  return { written: true, convertedToUtf8: false };
}

function isOpenKey(scopedKey: string): boolean {
  const { storage, key } = unscoped(scopedKey);
  return storage === currentStorageId() && memoStore.getState().editorKey === key;
}

function applyImageLinkFixes(scopedKey: string, fixes: { from: string; to: string }[]): void {
  const live = lookupEditor();
  if (!live || !isOpenKey(scopedKey) || live.key !== unscoped(scopedKey).key) return;
  const byFrom = new Map(fixes.map((f) => [f.from, f.to]));
  const { state } = live.editor;
  const tr = state.tr;
  state.doc.forEach((node, offset) => {
    if (node.type.name !== "memoImage") return;
    const src = typeof node.attrs.src === "string" ? node.attrs.src : "";
    const to = byFrom.get(src);
    if (to !== undefined) tr.setNodeMarkup(offset, undefined, { ...node.attrs, src: to });
  });
  if (!tr.docChanged) return;
  tr.setMeta("addToHistory", false);
  live.editor.view.dispatch(tr);
}

function onSaved(scopedKey: string, result: SaveResult): void {
  noPermissionShown = false;
  const fixes = result.imageLinkFixes ?? [];
  if (fixes.length > 0) {
    applyImageLinkFixes(scopedKey, fixes);
    if (result.written) showNotice({ text: imageFixNotice(fixes.length) });
  }
  if (isOpenKey(scopedKey)) {
    if (pathOfScoped(scopedKey) === null) setNewMemo();
    else {
      setSaved();
      if (result.convertedToUtf8) showNotice({ text: CONVERTED_NOTICE });
    }
  } else {
    if (statusStore.getState().save.kind === "failed" && !saveQueue.hasUnsaved()) clearSave();
    if (result.convertedToUtf8) showNotice({ text: CONVERTED_NOTICE });
  }
}

/**
 * Called when a save found the file changed by another program since the
 * page last saw it; the page holds the key and lets the user choose.
 */
type ConflictHandler = (key: string, storage: string) => void;
let conflictHandler: ConflictHandler | null = null;

export function onSaveConflict(handler: ConflictHandler): void {
  conflictHandler = handler;
}

function onFailed(scopedKey: string, error: unknown, retry: () => void): void {
  const code = (error as { code?: string }).code;
  if (code === "CONFLICT") {
    // Not a failure to retry: the text on disk is newer than what the
    // typing started from, and writing again would only be refused again.
    saveQueue.hold(scopedKey);
    if (isOpenKey(scopedKey)) clearSave();
    const { storage, key } = unscoped(scopedKey);
    conflictHandler?.(key, storage);
    return;
  }
  setSaveFailed(retry);
  if (code === "STORAGE_MISSING") {
    storageLost();
  } else if (code === "NO_PERMISSION" && !noPermissionShown) {
    noPermissionShown = true;
    showNotice({ text: NO_PERMISSION_NOTICE, tone: "danger" });
  }
}

export const saveQueue = new SaveQueue({
  save: saveLines,
  isComposing: () => memoStore.getState().composing,
  onSaving: (scopedKey) => {
    if (isOpenKey(scopedKey)) setSaving();
  },
  onSaved,
  onFailed,
  onUnsavedChange: () => updateCloseGuard(),
  canRun: (scopedKey) => ofCurrentStorage(scopedKey) && !storageWritesHeld(),
});

/** Active while anything is unsaved or a file is still to follow its title. */
export function updateCloseGuard(): void {
  const active = saveQueue.hasUnsaved() || pendingTitleRenames.size > 0;
  if (active === guardSent) return;
  guardSent = active;
  setCloseGuard(active).catch(showDanger);
}

// ---- operations for the rest of the page (keys are the connected storage's) ----

export function noteChange(key: string, read: () => string[]): void {
  saveQueue.change(scoped(key), read);
}

export function runExclusive<T>(operation: () => Promise<T> | T): Promise<T> {
  return saveQueue.runExclusive(operation);
}

export function hasUnsavedKey(key: string): boolean {
  return saveQueue.hasUnsaved(scoped(key));
}

export function pendingLinesOfKey(key: string): string[] | null {
  return saveQueue.pendingLines(scoped(key));
}

export function holdKey(key: string): void {
  saveQueue.hold(scoped(key));
}

export function releaseKey(key: string): Promise<void> {
  return saveQueue.release(scoped(key));
}

/** Waits for every save and then for every title rename of the connected storage. */
export async function flushAll(): Promise<void> {
  await saveQueue.flush();
  await runTitleRenames();
}

/** Whether nothing is left unsaved after flushing. */
export async function flushAllAndCheck(): Promise<boolean> {
  await flushAll();
  return !saveQueue.hasUnsaved();
}

// ---- renaming a memo file after its title ----

export function scheduleTitleRename(key: string): void {
  const k = scoped(key);
  pendingTitleRenames.add(k);
  updateCloseGuard();
  const before = titleTimers.get(k);
  if (before !== undefined) clearTimeout(before);
  startTitleTimer(k, key);
}

function startTitleTimer(k: string, key: string): void {
  titleTimers.set(
    k,
    setTimeout(() => {
      titleTimers.delete(k);
      // A rename first writes the text, and no text is written in the middle
      // of a syllable: wait until the input method is done.
      if (memoStore.getState().composing) startTitleTimer(k, key);
      else void runTitleRenames(key);
    }, TITLE_RENAME_DELAY_MS),
  );
}

export function dropTitleRename(key: string): void {
  const k = scoped(key);
  pendingTitleRenames.delete(k);
  const t = titleTimers.get(k);
  if (t !== undefined) clearTimeout(t);
  titleTimers.delete(k);
}

/** Every entry that pointed at `from` now points at `to`. */
function followRename(scopedKey: string, from: string, to: string): void {
  const { storage } = unscoped(scopedKey);
  for (const [k, path] of memoPathMap) {
    if (path === from && unscoped(k).storage === storage) memoPathMap.set(k, to);
  }
  memoPathMap.set(scopedKey, to);
  versionMoved(from, to, storage);
  const old = scoped(from, storage);
  if (!memoPathMap.has(old)) memoPathMap.set(old, to);
}

export async function runTitleRenames(key?: string): Promise<void> {
  if (storageWritesHeld()) return;
  const candidates = key === undefined ? [...pendingTitleRenames] : [scoped(key)];
  const keys = candidates.filter((k) => pendingTitleRenames.has(k) && ofCurrentStorage(k));
  if (keys.length === 0) return;
  for (const k of keys) {
    const t = titleTimers.get(k);
    if (t !== undefined) clearTimeout(t);
    titleTimers.delete(k);
  }
  await saveQueue.flush();
  for (const k of keys) {
    if (!pendingTitleRenames.has(k) || saveQueue.hasUnsaved(k)) continue;
    if (pathOfScoped(k) === null) {
      pendingTitleRenames.delete(k);
      continue;
    }
    try {
      // The path is taken inside the run: an earlier rename or move in the
      // chain may have changed it since the rename was scheduled.
      const renamed = await saveQueue.runExclusive(async () => {
        if (!ofCurrentStorage(k)) return null;
        const path = pathOfScoped(k);
        if (path === null) return null;
        return { from: path, to: await renameMemoByTitle(path) };
      });
      pendingTitleRenames.delete(k);
      if (renamed === null || renamed.to === renamed.from) continue;
      followRename(k, renamed.from, renamed.to);
      const { key: editorKey } = unscoped(k);
      memoRenamed(editorKey, renamed.to);
      announce({ kind: "renamed", path: renamed.to });
    } catch (error) {
      pendingTitleRenames.delete(k);
      showDanger(error as { message: string });
    }
  }
  updateCloseGuard();
}

// When a storage comes back, or the storage may be written again after a
// restore or a move, whatever waited for it goes ahead.
function resumeWaitingWork(): void {
  const id = currentStorageId();
  if (id === null || storageWritesHeld()) return;
  for (const k of saveQueue.unsavedKeys()) if (unscoped(k).storage === id) void saveQueue.flush(k);
  if ([...pendingTitleRenames].some((k) => unscoped(k).storage === id)) void runTitleRenames();
}

let lastStorage: string | null = null;
connectionStore.subscribe(({ current }) => {
  const id = current?.id ?? null;
  if (id === lastStorage) return;
  lastStorage = id;
  resumeWaitingWork();
});
onStorageWritesResumed(resumeWaitingWork);

/** For tests: forget every map, rename and flag. */
export function resetSaveLayer(): void {
  memoPathMap.clear();
  newMemoFolderMap.clear();
  writtenLines.clear();
  resetMemoVersions();
  for (const t of titleTimers.values()) clearTimeout(t);
  titleTimers.clear();
  pendingTitleRenames.clear();
  for (const k of saveQueue.unsavedKeys()) saveQueue.discard(k);
  noPermissionShown = false;
  guardSent = false;
  lastStorage = currentStorageId();
}

export function hasPendingTitleRename(key: string): boolean {
  return pendingTitleRenames.has(scoped(key));
}
