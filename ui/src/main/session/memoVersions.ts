// The version of each memo file as the page last saw it: from the read that
// filled the editor, from every save's answer, and from the reads the
// conflict choices make. Each save sends it, and the back end writes only
// over that very text; another program's edit that the page has not taken
// in yet makes the save fail with CONFLICT instead of being overwritten.
//
// The commands that rewrite memos themselves (a created date, image links
// rebased by a folder move) answer the new versions, taken up here through
// rememberVersions. A memo the page creates or writes again after another
// program deleted it is read once right after (versionOfWritten in
// memoSession.ts).
//
// Each storage's memo session keeps its own versions, by path. A path
// without one saves without the check until a save's answer brings one.

import { currentSession } from "./memoSession";

export class MemoVersions {
  private readonly byPath = new Map<string, string>();

  known(path: string): string | null {
    return this.byPath.get(path) ?? null;
  }

  remember(path: string, version: string | undefined): void {
    // An answer without one (an older back end, a test double) tells nothing.
    if (typeof version === "string") this.byPath.set(path, version);
    else this.byPath.delete(path);
  }

  forget(path: string): void {
    this.byPath.delete(path);
  }

  /** Forgets every path but those kept. */
  keepOnly(kept: ReadonlySet<string>): void {
    for (const path of [...this.byPath.keys()]) if (!kept.has(path)) this.byPath.delete(path);
  }

  paths(): string[] {
    return [...this.byPath.keys()];
  }

  /** False when the answer carries no versions at all. */
  rememberAll(written: Readonly<Record<string, string>> | undefined): boolean {
    if (typeof written !== "object" || written === null) return false;
    for (const [path, version] of Object.entries(written)) {
      if (typeof version === "string") this.byPath.set(path, version);
    }
    return true;
  }

  moved(from: string, to: string): void {
    if (from === to) return;
    const version = this.byPath.get(from);
    this.byPath.delete(from);
    if (version !== undefined) this.byPath.set(to, version);
  }

  folderMoved(oldFolder: string, newFolder: string): void {
    const prefix = `${oldFolder}/`;
    const moved = [...this.byPath].filter(([path]) => path.startsWith(prefix));
    for (const [path] of moved) this.byPath.delete(path);
    for (const [path, version] of moved) this.byPath.set(`${newFolder}/${path.slice(prefix.length)}`, version);
  }

  forgetFolder(folder: string): void {
    const prefix = `${folder}/`;
    for (const path of [...this.byPath.keys()]) if (path.startsWith(prefix)) this.byPath.delete(path);
  }
}

// ---- the connected storage's versions, for the rest of the page ----

export function knownVersion(path: string): string | null {
  return currentSession()?.versions.known(path) ?? null;
}

export function rememberVersion(path: string, version: string | undefined): void {
  currentSession()?.versions.remember(path, version);
}

export function forgetVersion(path: string): void {
  currentSession()?.versions.forget(path);
}

/**
 * The app rewrote these memos, and its answer says what each file holds now
 * (path to version). False when the answer carries none (a test double, an
 * older back end): the caller then forgets what it can no longer trust.
 */
export function rememberVersions(written: Readonly<Record<string, string>> | undefined): boolean {
  const session = currentSession();
  return session !== null ? session.versions.rememberAll(written) : typeof written === "object" && written !== null;
}

/** The file moved without a change of its text: its version goes along. */
export function versionMoved(from: string, to: string): void {
  currentSession()?.versions.moved(from, to);
}

/** A folder moved or was renamed: the versions of the memos inside go along. */
export function folderVersionsMoved(oldFolder: string, newFolder: string): void {
  currentSession()?.versions.folderMoved(oldFolder, newFolder);
}

/** The app rewrote memos inside a folder without saying what they hold: their texts are not known until read again. */
export function forgetFolderVersions(folder: string): void {
  currentSession()?.versions.forgetFolder(folder);
}
