import { resolve } from "node:path";
import { describe, expect, it } from "vitest";
import { readDeclaredTypes } from "./declaredTypes.mjs";

const types = readDeclaredTypes(resolve(import.meta.dirname, "../src/shared/client/types.ts"));

const config = {
  currentStorage: null,
  recentStorages: [{ path: "/m", id: "s1" }],
  window: { width: 1200, height: 780 },
  sidebarWidth: 260,
  backup: { location: null, intervalDays: 30, keepCount: 4 },
  trashAutoEmptyDays: 30,
  backupPostponed: { s1: "2024-05-01" },
  closeToTray: true,
  hideNoticeShown: false,
  autostart: "stickies",
};
const saved = { written: true, convertedToUtf8: false, imageLinkFixes: [], version: "v1" };

describe("a JSON answer against the page's declared type", () => {
  it.each([
    ["number", 3, []],
    ["number", null, ["answer: null is no number"]],
    ["string", "x", []],
    ["boolean", 0, ["answer: 0 is no boolean"]],
    ["void", null, []],
    ["void", 300, ["answer: 300 is not null (void)"]],
    ["string[]", ["a", "b"], []],
    ["string[]", ["a", 1], ["answer[1]: 1 is no string"]],
    ["string | null", null, []],
    ["PendingOldStorage | null", { oldPath: "/a" }, ["answer: {\"oldPath\":\"/a\"} is none of PendingOldStorage | null (answer: lacks newPath; answer: {\"oldPath\":\"/a\"} is not null)"]],
    ["AutostartMode", "off", []],
    ["AutostartMode", "never", ['answer: "never" is none of "on" | "stickies" | "off" (answer: "never" is not "on"; answer: "never" is not "stickies"; answer: "never" is not "off")']],
    ["AppConfig", config, []],
    ["AppConfig", { ...config, sidebarWidth: null }, ["answer.sidebarWidth: null is no number"]],
    ["AppConfig", { ...config, backupPostponed: { s1: 5 } }, ["answer.backupPostponed.s1: 5 is no string"]],
    ["AppConfig", { ...config, extra: 1 }, ["answer: has extra, which is not declared"]],
    ["LoadedTree", { tree: { folders: [], memos: [] }, lastMemo: null, expandedFolders: [] }, []],
    ["LoadedTree", { tree: { folders: [], memos: [] }, sort: "size", lastMemo: null, expandedFolders: [] }, [
      'answer.sort: "size" is none of "title" | "created" | "modified" (answer.sort: "size" is not "title"; answer.sort: "size" is not "created"; answer.sort: "size" is not "modified")',
    ]],
    ["OpenResult", { kind: "empty" }, []],
    ["RenameMemoResult", { ...saved, path: "a.md", lines: [] }, []],
    ["RenameMemoResult", { path: "a.md", lines: [] }, ["answer: lacks written", "answer: lacks convertedToUtf8", "answer: lacks imageLinkFixes", "answer: lacks version"]],
    ["TrashEntry[]", "none", ['answer: "none" is no array']],
  ])("%s: %j", (type, value, found) => {
    expect(types.check(value, type)).toEqual(found);
  });

  it("refuses a type the page does not declare", () => {
    expect(() => types.check(1, "Nothing")).toThrow("declares no type Nothing");
  });
});
