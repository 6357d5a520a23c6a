// The memo session of one storage: the key-to-path bookkeeping, the versions
// of the memos as the page last saw them, the lines last written, the save
// queue and the renames of memo files after their titles. Each connected
// storage has its own, made when it is first needed.
//
// A session keeps what was made in its storage, so that a memo left unsaved
// in one storage is never written into another with the same relative path:
// its saves and renames wait while another storage is connected (the close
// guard stays on) and go ahead when its own storage is back. A session with
// nothing left to do is dropped, its timers cleared, as soon as another
// storage is connected.
//
// Of the memos the user has left, a session keeps only those with work still
// to do (unsaved lines, a held save, a rename after the title): the text last
// written, the version last seen and the names known before (a draft's key,
// a path before a rename) of any other are let go of as soon as another memo
// is opened, a draft started or the editor closed, and when the save of one
// left unsaved goes through. The app stays open all day; kept,
// they grew with every memo ever opened. A memo opened again is read again,
// with its version.

import type { Node as PMNode } from "@tiptap/pm/model";
import {
  blocksToLines,
  createMemo,
  createStore,
  isNotAnswering,
  readMemoContent,
  renameMemoByTitle,
  saveMemoContent,
  setCloseGuard,
} from "../../shared";
import { lookupEditor } from "./registry";
import { closeMemo, draftCreated, isDraftKey, memoRenamed, memoStore } from "./memoStore";
import {
  currentStorageId,
  onStorageSwitch,
  storageAnswered,
  storageLost,
  storageNotAnswering,
} from "../stores/connection";
import { onStorageWritesResumed, storageWritesHeld } from "./storageHold";
import {
  clearSave,
  setSaveFailed,
  setSaveNotAnswering,
  setSaveWaiting,
  setSaved,
  setSaving,
  setNewMemo,
  showDanger,
  showNotice,
  statusStore,
} from "../stores/status";
import { sameLines, sameTextAfterMove } from "../../shared/memo/lines";
import { MemoVersions } from "./memoVersions";
import { announce } from "./news";
import { type SaveResult, SaveQueue } from "./saveQueue";

export const TITLE_RENAME_DELAY_MS = 3_000;

export const CONVERTED_NOTICE = "다른 인코딩(UTF-16·CP949)으로 저장된 메모를 UTF-8로 바꿔 저장했습니다";
export const NO_PERMISSION_NOTICE = "저장 폴더에 쓸 권한이 없어 저장하지 못했습니다. 설정에서 저장 폴더를 바꿔 주세요";
export const imageFixNotice = (n: number) => `이동한 메모의 이미지 경로 ${n}개를 수정했습니다`;

/**
 * A save refused because another program (another copy of the app moving or
 * restoring the storage) works on it, or because the storage's volume does
 * not answer (a network share gone silent), is tried again soon, then less
 * often: 1, 2, 4, 8 seconds, then every 10. Such work ends, and such a share
 * comes back, within seconds or minutes, and the text is written as soon
 * after as the next try.
 */
export const BUSY_RETRY_FIRST_MS = 1_000;
export const BUSY_RETRY_LONGEST_MS = 10_000;
export const busyRetryDelayMs = (inARow: number) =>
  Math.min(BUSY_RETRY_FIRST_MS * 2 ** Math.max(0, inARow - 1), BUSY_RETRY_LONGEST_MS);

const codeOf = (error: unknown) => (error as { code?: string } | null)?.code;

/** A failure the save queue tries again by itself, soon and then less often (busyRetryDelayMs). */
const triedAgainSoon = (error: unknown) => codeOf(error) === "FILE_IN_USE" || isNotAnswering(error);

/** The save states that say the text is kept and tried again by itself. */
const keptStates: readonly string[] = ["waiting", "notAnswering"];

/**
 * Called when a save found the file changed by another program since the
 * page last saw it; the page holds the key and lets the user choose.
 */
export type ConflictHandler = (key: string, storage: string) => void;

export class MemoSession {
  /** Editor key (or an old path) to the memo's current path. */
  readonly paths = new Map<string, string>();
  /** Draft key to the folder its memo will be created in. */
  readonly newMemoFolders = new Map<string, string>();
  /** The lines last written to each path: what the file holds unless another program changed it. */
  readonly writtenLines = new Map<string, string[]>();
  readonly versions = new MemoVersions();
  readonly saveQueue: SaveQueue;
  private readonly titleRenames = new Set<string>();
  private readonly titleTimers = new Map<string, ReturnType<typeof setTimeout>>();
  private dropped = false;

  constructor(readonly storage: string) {
    this.saveQueue = new SaveQueue({
      save: (key, lines) => this.saveLines(key, lines),
      isComposing: () => memoStore.getState().composing,
      onSaving: (key) => {
        // A try again while another program holds the storage, or while it
        // does not answer, keeps saying so, rather than flicker to "저장 중…"
        // every few seconds.
        if (this.isOpenKey(key) && !keptStates.includes(statusStore.getState().save.kind)) setSaving();
      },
      onSaved: (key, result) => this.onSaved(key, result),
      onFailed: (key, error, retry) => this.onFailed(key, error, retry),
      onUnsavedChange: () => updateCloseGuard(),
      canRun: () => this.isConnected() && !storageWritesHeld(),
      retryDelayMs: (error, inARow) => (triedAgainSoon(error) ? busyRetryDelayMs(inARow) : undefined),
    });
  }

  /** Whether its storage is the connected one, so that its work may go ahead. */
  isConnected(): boolean {
    return !this.dropped && currentStorageId() === this.storage;
  }

  /** Unsaved lines or a rename still to come: the session must outlive a switch to another storage. */
  hasWork(): boolean {
    return this.saveQueue.hasUnsaved() || this.titleRenames.size > 0;
  }

  /** The path a key writes to; null for a draft not written yet. */
  pathOf(key: string): string | null {
    const mapped = this.paths.get(key);
    if (mapped !== undefined) return mapped;
    return isDraftKey(key) ? null : key;
  }

  /** The current path of a memo known by a path that may have changed since. */
  resolvePath(path: string): string {
    return this.paths.get(path) ?? path;
  }

  /** Every entry that pointed at `from` now points at `to`. */
  remapPaths(from: string, to: string): void {
    for (const [k, path] of this.paths) if (path === from) this.paths.set(k, to);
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
  async versionOfWritten(path: string, lines: readonly string[]): Promise<void> {
    this.versions.forget(path);
    try {
      const now = await readMemoContent(path);
      if (this.isConnected() && sameLines(now.lines, lines)) this.versions.remember(path, now.version);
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
  async versionOfMoved(from: string, to: string): Promise<void> {
    const before = this.versions.known(from);
    const memo = memoStore.getState();
    const known = this.writtenLines.get(from) ?? (memo.openPath === from ? memo.lines : null);
    let now: { lines: string[]; version?: string } | null = null;
    try {
      now = await readMemoContent(to);
    } catch {
      // unknown what it holds: the old version stands
    }
    if (!this.isConnected()) return;
    const ours =
      now !== null &&
      ((before !== null && now.version === before) || (known !== null && sameTextAfterMove(known, now.lines, from, to)));
    this.versions.remember(to, ours ? now?.version : (before ?? undefined));
  }

  private async saveLines(key: string, lines: string[]): Promise<SaveResult> {
    const path = this.pathOf(key);
    if (path !== null) {
      const result = await saveMemoContent(path, lines, this.versions.known(path));
      this.writtenLines.set(path, lines);
      this.versions.remember(path, result.version);
      return result;
    }
    if (lines.every((line) => line === "")) return { written: false, convertedToUtf8: false };
    const folder = this.newMemoFolders.get(key) ?? "";
    const created = await createMemo(folder, lines);
    this.writtenLines.set(created, lines);
    this.paths.set(key, created);
    draftCreated(key, created);
    // In the chain of saves: the next one waits for it.
    await this.versionOfWritten(created, lines);
    announce({ kind: "created", path: created });
    return { written: true, convertedToUtf8: false };
  }

  private isOpenKey(key: string): boolean {
    return this.isConnected() && memoStore.getState().editorKey === key;
  }

  private applyImageLinkFixes(key: string, fixes: { from: string; to: string }[]): void {
    const live = lookupEditor();
    if (!live || !this.isOpenKey(key) || live.key !== key) return;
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

  private onSaved(key: string, result: SaveResult): void {
    sessionsStore.setState({ noPermissionShown: false });
    if (this.isConnected()) storageAnswered();
    const fixes = result.imageLinkFixes ?? [];
    if (fixes.length > 0) {
      this.applyImageLinkFixes(key, fixes);
      if (result.written) showNotice({ text: imageFixNotice(fixes.length) });
    }
    if (this.isOpenKey(key)) {
      if (this.pathOf(key) === null) setNewMemo();
      else {
        setSaved();
        if (result.convertedToUtf8) showNotice({ text: CONVERTED_NOTICE });
      }
    } else {
      const shown = statusStore.getState().save.kind;
      if ((shown === "failed" || keptStates.includes(shown)) && !anyUnsaved()) clearSave();
      if (result.convertedToUtf8) showNotice({ text: CONVERTED_NOTICE });
      // Left unsaved, now written: nothing of it is needed any more. After
      // the queue has taken the entry off, so that it no longer counts as work.
      queueMicrotask(() => {
        if (!this.dropped) this.forgetLeftMemos();
      });
    }
  }

  private onFailed(key: string, error: unknown, retry: () => void): void {
    const code = codeOf(error);
    // Any other refusal came from the storage: it answers.
    if (!isNotAnswering(error) && this.isConnected()) storageAnswered();
    if (code === "CONFLICT") {
      // Not a failure to retry: the text on disk is newer than what the
      // typing started from, and writing again would only be refused again.
      this.saveQueue.hold(key);
      if (this.isOpenKey(key)) clearSave();
      conflictHooks.handler?.(key, this.storage);
      return;
    }
    if (code === "FILE_IN_USE") {
      // Nothing the user can do but wait: the text is kept, and the queue
      // tries again by itself (busyRetryDelayMs).
      setSaveWaiting();
      return;
    }
    if (isNotAnswering(error)) {
      // The storage's volume does not answer (a share gone silent): nothing
      // was written. Unlike a drive taken away, it may answer again at any
      // moment, so the page stays with the storage, the text kept and tried
      // again by itself, and every way out open (another storage, the recent
      // list), as the line says.
      if (this.isConnected()) storageNotAnswering();
      setSaveNotAnswering();
      return;
    }
    setSaveFailed(retry);
    if (code === "STORAGE_MISSING") {
      storageLost();
    } else if (code === "NO_PERMISSION" && !sessionsStore.getState().noPermissionShown) {
      sessionsStore.setState({ noPermissionShown: true });
      showNotice({ text: NO_PERMISSION_NOTICE, tone: "danger" });
    }
  }

  // ---- renaming a memo file after its title ----

  hasTitleRename(key: string): boolean {
    return this.titleRenames.has(key);
  }

  scheduleTitleRename(key: string): void {
    this.titleRenames.add(key);
    updateCloseGuard();
    this.clearTitleTimer(key);
    this.startTitleTimer(key);
  }

  private startTitleTimer(key: string): void {
    this.titleTimers.set(
      key,
      setTimeout(() => {
        this.titleTimers.delete(key);
        // A rename first writes the text, and no text is written in the middle
        // of a syllable: wait until the input method is done.
        if (memoStore.getState().composing) this.startTitleTimer(key);
        else void this.runTitleRenames(key);
      }, TITLE_RENAME_DELAY_MS),
    );
  }

  private clearTitleTimer(key: string): void {
    const t = this.titleTimers.get(key);
    if (t !== undefined) clearTimeout(t);
    this.titleTimers.delete(key);
  }

  dropTitleRename(key: string): void {
    this.titleRenames.delete(key);
    this.clearTitleTimer(key);
  }

  /** The file of `key` took its title's name: every entry that pointed at `from` now points at `to`. */
  private followRename(key: string, from: string, to: string): void {
    this.remapPaths(from, to);
    this.paths.set(key, to);
    this.versions.moved(from, to);
    if (!this.paths.has(from)) this.paths.set(from, to);
  }

  async runTitleRenames(key?: string): Promise<void> {
    if (storageWritesHeld() || !this.isConnected()) return;
    const candidates = key === undefined ? [...this.titleRenames] : [key];
    const keys = candidates.filter((k) => this.titleRenames.has(k));
    if (keys.length === 0) return;
    for (const k of keys) this.clearTitleTimer(k);
    await this.saveQueue.flush();
    for (const k of keys) {
      if (!this.titleRenames.has(k) || this.saveQueue.hasUnsaved(k)) continue;
      if (this.pathOf(k) === null) {
        this.titleRenames.delete(k);
        continue;
      }
      try {
        // The path is taken inside the run: an earlier rename or move in the
        // chain may have changed it since the rename was scheduled.
        const renamed = await this.saveQueue.runExclusive(async () => {
          if (!this.isConnected()) return null;
          const path = this.pathOf(k);
          if (path === null) return null;
          return { from: path, to: await renameMemoByTitle(path) };
        });
        this.titleRenames.delete(k);
        if (renamed === null || renamed.to === renamed.from) continue;
        this.followRename(k, renamed.from, renamed.to);
        memoRenamed(k, renamed.to);
        announce({ kind: "renamed", path: renamed.to });
      } catch (error) {
        this.titleRenames.delete(k);
        showDanger(error as { message: string });
      }
    }
    updateCloseGuard();
  }

  /** Its storage is back, or may be written again after a restore or a move: whatever waited goes ahead. */
  resumeWaitingWork(): void {
    if (!this.isConnected() || storageWritesHeld()) return;
    for (const k of this.saveQueue.unsavedKeys()) void this.saveQueue.flush(k);
    if (this.titleRenames.size > 0) void this.runTitleRenames();
  }

  /**
   * Lets go of the text and version of every memo but the one in the editor
   * and those with work left to do, and of the names the others were known by
   * (a draft's key and folder, a path before a rename): only work still queued
   * under such a name looks it up, and its key is kept.
   */
  forgetLeftMemos(): void {
    const { openPath, editorKey } = memoStore.getState();
    const kept = new Set<string>();
    const keep = (key: string | null) => {
      if (key === null) return;
      kept.add(key);
      const path = this.pathOf(key);
      if (path !== null) kept.add(path);
    };
    keep(openPath);
    keep(editorKey);
    for (const key of [...this.saveQueue.unsavedKeys(), ...this.saveQueue.heldKeys(), ...this.titleRenames]) keep(key);
    for (const path of [...this.writtenLines.keys()]) if (!kept.has(path)) this.writtenLines.delete(path);
    this.versions.keepOnly(kept);
    for (const map of [this.paths, this.newMemoFolders]) for (const key of [...map.keys()]) if (!kept.has(key)) map.delete(key);
  }

  /** Ends the session: its timers are cleared and nothing of it runs any more. */
  dispose(): void {
    this.dropped = true;
    for (const k of [...this.titleTimers.keys()]) this.clearTitleTimer(k);
    this.titleRenames.clear();
    this.saveQueue.stop();
  }
}

// ---- the sessions of the page ----

interface SessionsState {
  /** The connected storage's session, and any other storage's left with work to do. */
  sessions: ReadonlyMap<string, MemoSession>;
  /** What the close guard was last set to. */
  guardSent: boolean;
  /** The no-permission notice was shown, and no save has succeeded since. */
  noPermissionShown: boolean;
  /** The storage lost last, while no storage is connected: the memo left in the editor is its. */
  lostStorage: string | null;
}

export const sessionsStore = createStore<SessionsState>({
  sessions: new Map(),
  guardSent: false,
  noPermissionShown: false,
  lostStorage: null,
});

// Handed over once, when the outside-changes feature loads: not session
// state, so a fresh set of sessions keeps it.
const conflictHooks: { handler: ConflictHandler | null } = { handler: null };

/** The connected storage's session, made when first needed; null while no storage is connected. */
export function currentSession(): MemoSession | null {
  const storage = currentStorageId();
  if (storage === null) return null;
  const { sessions } = sessionsStore.getState();
  const known = sessions.get(storage);
  if (known !== undefined) return known;
  const made = new MemoSession(storage);
  sessionsStore.setState({ sessions: new Map(sessions).set(storage, made) });
  return made;
}

export function allSessions(): MemoSession[] {
  return [...sessionsStore.getState().sessions.values()];
}

/** Whether any storage's session has lines not saved yet. */
export function anyUnsaved(): boolean {
  return allSessions().some((s) => s.saveQueue.hasUnsaved());
}

/** What a save of text waiting for a storage that is not connected would meet. */
const STORAGE_MISSING = { code: "STORAGE_MISSING", message: "저장 폴더를 찾을 수 없습니다" };

/**
 * Every failed save still waiting, in any storage, with the path it writes to
 * (null: a draft not created yet). Text waiting for a storage that is not
 * connected (lost, or left while another is used) is never tried, so nothing
 * failed; it cannot be saved all the same, since its storage is missing, and
 * counts as failed for that reason.
 */
export function saveFailures(): { path: string | null; error: unknown }[] {
  return allSessions().flatMap((s) => {
    const failed = s.saveQueue.failures();
    const waiting = s.isConnected()
      ? []
      : s.saveQueue
          .unsavedKeys()
          .filter((key) => !failed.some((f) => f.path === key))
          .map((key) => ({ path: key, error: STORAGE_MISSING as unknown }));
    return [...failed, ...waiting].map(({ path: key, error }) => ({ path: s.pathOf(key), error }));
  });
}

export function onSaveConflict(handler: ConflictHandler): void {
  conflictHooks.handler = handler;
}

/** Active while anything is unsaved or a file is still to follow its title, in any storage. */
export function updateCloseGuard(): void {
  const active = allSessions().some((s) => s.hasWork());
  if (active === sessionsStore.getState().guardSent) return;
  sessionsStore.setState({ guardSent: active });
  setCloseGuard(active).catch(showDanger);
}

/**
 * Drops the sessions of the storages other than the connected one that have
 * nothing left to do. Not while none is connected: a storage lost and found
 * again keeps its memo open in the editor without reading it again, and its
 * session must still know the version that memo was read at.
 */
function dropIdleSessions(): void {
  const storage = currentStorageId();
  if (storage === null) return;
  const { sessions } = sessionsStore.getState();
  const kept = new Map([...sessions].filter(([id, s]) => id === storage || s.hasWork()));
  if (kept.size === sessions.size) return;
  for (const [id, s] of sessions) if (!kept.has(id)) s.dispose();
  sessionsStore.setState({ sessions: kept });
}

/**
 * The storage was lost with its memo open: the editor goes with the main
 * layout, and shows the memo again when the storage is back. It must show the
 * text the editor showed (saved or still waiting in the save queue), not the
 * text it was opened with, or the next keystroke would save over what was
 * typed.
 */
function keepTypedText(lost: string | null): void {
  const { editorKey, openPath, lines } = memoStore.getState();
  const session = lost === null ? undefined : sessionsStore.getState().sessions.get(lost);
  if (editorKey === null || session === undefined) return;
  const live = lookupEditor();
  const shown =
    live?.key === editorKey
      ? blocksToLines(childrenOf(live.editor.state.doc))
      : session.saveQueue.pendingLines(editorKey);
  if (shown === null) return;
  // The text the memo was opened with stays known as what its file holds
  // (unless a save wrote since): what waits is told from it when the storage
  // is back, also when the file is gone by then and is written again.
  if (openPath !== null && lines !== null && !session.writtenLines.has(openPath)) session.writtenLines.set(openPath, lines);
  memoStore.setState({ lines: shown });
}

function childrenOf(doc: PMNode): PMNode[] {
  const blocks: PMNode[] = [];
  doc.forEach((block) => blocks.push(block));
  return blocks;
}

onStorageSwitch((storage, before) => {
  if (storage === null) {
    keepTypedText(before);
    sessionsStore.setState({ lostStorage: before });
  } else {
    // Another storage took the lost one's place: the memo in the editor is
    // not its. The lost storage's text stays in its session and waits.
    const { lostStorage } = sessionsStore.getState();
    if (lostStorage !== null && lostStorage !== storage) closeMemo();
    sessionsStore.setState({ lostStorage: null });
  }
  dropIdleSessions();
  currentSession()?.resumeWaitingWork();
});
onStorageWritesResumed(() => currentSession()?.resumeWaitingWork());
