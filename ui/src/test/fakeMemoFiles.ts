// Memo files behind the fake back end, each with the version of its whole
// text (created stamp included): reading, and saving with the version check
// the back end makes. Tests write to `files` directly for what another
// program does, and through `rewrite` for what a command of the app does.
import { backendError, type Handler } from "./fakeBackend";

export interface FakeMemoFile {
  lines: string[];
  stamp: string;
}

export const CONFLICT_TEXT = "다른 프로그램에서 이 메모가 바뀌었습니다";

/** Any function of the whole text does for a version. */
export const versionOf = (file: FakeMemoFile) => `v:${JSON.stringify([file.stamp, file.lines])}`;

export interface FakeMemoFiles {
  files: Map<string, FakeMemoFile>;
  handlers: Record<string, Handler>;
  /** The app's own write of a file; answers its new version. */
  rewrite(path: string, file: FakeMemoFile): string;
  /** The version of what the file holds now. */
  versionNow(path: string): string;
}

export function fakeMemoFiles(initial: Record<string, string[]>): FakeMemoFiles {
  const files = new Map<string, FakeMemoFile>(
    Object.entries(initial).map(([path, lines]) => [path, { lines, stamp: "2026-01-01" }]),
  );
  const held = (path: unknown) => {
    const file = files.get(String(path));
    if (!file) throw backendError("NOT_FOUND", "메모를 찾을 수 없습니다");
    return file;
  };
  const rewrite = (path: string, file: FakeMemoFile) => {
    files.set(path, file);
    return versionOf(file);
  };
  const handlers: Record<string, Handler> = {
    read_memo_content: ({ path }) => {
      const file = held(path);
      return { lines: [...file.lines], title: file.lines[0] ?? "", version: versionOf(file) };
    },
    save_memo_content: ({ path, lines, version }) => {
      const file = held(path);
      if (typeof version === "string" && version !== versionOf(file)) throw backendError("CONFLICT", CONFLICT_TEXT);
      const written = rewrite(String(path), { ...file, lines: lines as string[] });
      return { written: true, convertedToUtf8: false, imageLinkFixes: [], version: written };
    },
  };
  return { files, handlers, rewrite, versionNow: (path) => versionOf(held(path)) };
}
