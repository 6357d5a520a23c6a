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
// saveLayer.ts).
//
// Versions are kept by storage and path. A path without one saves without
// the check until a save's answer brings one.

import { currentStorageId } from "../stores/connection";

const SCOPE = "\u0001";
const versions = new Map<string, string>();

const keyOf = (path: string, storage: string | null) => `${storage ?? ""}${SCOPE}${path}`;

export function knownVersion(path: string, storage: string | null = currentStorageId()): string | null {
  return versions.get(keyOf(path, storage)) ?? null;
}

export function rememberVersion(path: string, version: string | undefined, storage: string | null = currentStorageId()): void {
  // An answer without one (an older back end, a test double) tells nothing.
  if (typeof version === "string") versions.set(keyOf(path, storage), version);
  else versions.delete(keyOf(path, storage));
}

export function forgetVersion(path: string, storage: string | null = currentStorageId()): void {
  versions.delete(keyOf(path, storage));
}

/**
 * The app rewrote these memos, and its answer says what each file holds now
 * (path to version). False when the answer carries none (a test double, an
 * older back end): the caller then forgets what it can no longer trust.
 */
export function rememberVersions(
  written: Readonly<Record<string, string>> | undefined,
  storage: string | null = currentStorageId(),
): boolean {
  if (typeof written !== "object" || written === null) return false;
  for (const [path, version] of Object.entries(written)) {
    if (typeof version === "string") versions.set(keyOf(path, storage), version);
  }
  return true;
}

/** The file moved without a change of its text: its version goes along. */
export function versionMoved(from: string, to: string, storage: string | null = currentStorageId()): void {
  if (from === to) return;
  const version = versions.get(keyOf(from, storage));
  versions.delete(keyOf(from, storage));
  if (version !== undefined) versions.set(keyOf(to, storage), version);
}

/** A folder moved or was renamed: the versions of the memos inside go along. */
export function folderVersionsMoved(oldFolder: string, newFolder: string, storage: string | null = currentStorageId()): void {
  const prefix = keyOf(`${oldFolder}/`, storage);
  const moved: [string, string][] = [];
  for (const [k, version] of versions) {
    if (k.startsWith(prefix)) moved.push([k, version]);
  }
  for (const [k, version] of moved) {
    versions.delete(k);
    versions.set(keyOf(`${newFolder}/${k.slice(prefix.length)}`, storage), version);
  }
}

/** The app rewrote memos inside a folder without saying what they hold: their texts are not known until read again. */
export function forgetFolderVersions(folder: string, storage: string | null = currentStorageId()): void {
  const prefix = keyOf(`${folder}/`, storage);
  for (const k of [...versions.keys()]) if (k.startsWith(prefix)) versions.delete(k);
}

/** For tests. */
export function resetMemoVersions(): void {
  versions.clear();
}
