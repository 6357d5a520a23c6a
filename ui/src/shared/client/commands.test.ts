import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { installFakeBridge, removeFakeBridge, type FakeBridge } from "../../test/fakeBridge";
import { COMMANDS } from "./commandMap.generated";
import * as commands from "./commands";
import type { AppConfig } from "./types";

let bridge: FakeBridge;
beforeEach(() => {
  bridge = installFakeBridge();
});
afterEach(removeFakeBridge);

const config: AppConfig = {
  currentStorage: "/home/u/Documents/Vellox",
  recentStorages: [{ path: "/home/u/Documents/Vellox", id: "s1" }],
  window: { width: 1200, height: 780 },
  sidebarWidth: 260,
  backup: { location: null, intervalDays: 30, keepCount: 4 },
  trashAutoEmptyDays: 30,
  backupPostponed: {},
  closeToTray: true,
  hideNoticeShown: false,
  autostart: "stickies",
};

// Every command with the arguments its function takes and the exact payload
// that must reach the shell: [command, function arguments, payload].
const table: [string, unknown[], Record<string, unknown>][] = [
  ["load_app_config", [], {}],
  ["save_app_config", [config], { config }],
  ["save_sidebar_width", [300], { width: 300 }],
  ["set_autostart", ["off"], { mode: "off" }],
  ["find_default_storage", [], {}],
  ["create_default_storage", [], {}],
  ["open_storage", ["/data/memo", true], { path: "/data/memo", createIfEmpty: true }],
  ["open_storage_in_subfolder", ["/data"], { parent: "/data" }],
  ["reconnect_last_storage", [], {}],
  ["list_recent_storages", [], {}],
  ["remove_recent_storage", ["/data/memo"], { path: "/data/memo" }],
  ["storage_stats", [], {}],
  ["load_tree", [], {}],
  ["save_sort_order", ["created"], { sort: "created" }],
  ["save_expanded_folders", [["a", "a/b"]], { folders: ["a", "a/b"] }],
  ["save_last_memo", ["a/메모.md"], { path: "a/메모.md" }],
  ["create_folder", ["a", "새 폴더"], { parent: "a", name: "새 폴더" }],
  ["rename_folder", ["a/b", "c"], { path: "a/b", newName: "c" }],
  ["move_folder", ["a/b", ""], { path: "a/b", target: "" }],
  ["find_deep_folders", [], {}],
  ["flatten_deep_folders", [], {}],
  ["read_memo_content", ["a.md"], { path: "a.md" }],
  ["save_memo_content", ["a.md", ["# 제목", ""]], { path: "a.md", lines: ["# 제목", ""] }],
  ["create_memo", ["a", ["첫 줄"]], { folder: "a", lines: ["첫 줄"] }],
  ["rename_memo_by_title", ["a.md"], { path: "a.md" }],
  ["rename_memo", ["a.md", "b"], { path: "a.md", newName: "b" }],
  ["move_memo", ["a.md", "f"], { path: "a.md", folder: "f" }],
  ["align_memo_names", [], {}],
  ["rename_memo_for_outside_edit", ["a.md"], { path: "a.md" }],
  ["sync_title_to_file_name", ["a.md"], { path: "a.md" }],
  ["find_interrupted_saves", [], {}],
  ["resolve_interrupted_save", ["a.md", false], { path: "a.md", recover: false }],
  ["save_conflict_copy", ["a.md", ["x"]], { path: "a.md", lines: ["x"] }],
  ["recreate_memo", ["a.md", ["x"]], { path: "a.md", lines: ["x"] }],
  ["memo_info", ["a.md"], { path: "a.md" }],
  ["show_memo_in_explorer", ["a.md"], { path: "a.md" }],
  ["set_memo_created", ["a.md", "2024-05-01 09:30"], { path: "a.md", created: "2024-05-01 09:30" }],
  ["set_close_guard", [true], { active: true }],
  ["close_main_window", [], {}],
  ["hide_main_window", [], {}],
  ["show_storage_lost", [], {}],
  ["session_saves_done", [], {}],
  ["startup_elapsed_ms", [], {}],
  ["open_folder_in_explorer", [""], { path: "" }],
  ["open_web_url", ["https://example.com/"], { url: "https://example.com/" }],
  ["app_version", [], {}],
  ["search_memos", ["검색"], { query: "검색" }],
  ["watch_storage", [], {}],
  ["process_returned_bundles", [], {}],
  ["move_to_trash", ["a.md"], { path: "a.md" }],
  ["list_trash", [], {}],
  ["restore_from_trash", ["20240501-1"], { entry: "20240501-1" }],
  ["read_trash_memo", ["20240501-1"], { entry: "20240501-1" }],
  ["search_trash", ["q"], { query: "q" }],
  ["empty_trash", [], {}],
  ["empty_expired_trash", [], {}],
  ["backup_start", [], {}],
  ["backup_cancel", [], {}],
  ["backup_check", [], {}],
  ["backup_info", [], {}],
  ["backup_inspect", ["/b/x.zip"], { path: "/b/x.zip" }],
  ["backup_postpone", [], {}],
  ["backup_restore", ["/b/x.zip"], { path: "/b/x.zip" }],
  ["set_backup_location", ["/b"], { path: "/b" }],
  ["check_missing_images", [], {}],
  ["restore_missing_images", [], {}],
  ["move_storage", ["/new", true], { path: "/new", inSubfolder: true }],
  ["finish_old_storage", [true], { recycle: true }],
  ["check_move_target", ["/new", false], { path: "/new", inSubfolder: false }],
  ["check_open_target", ["/other"], { path: "/other" }],
  ["pending_old_storage", [], {}],
  ["pick_image_files", [], {}],
  ["import_image", ["a", "/pics/p.png"], { folder: "a", source: "/pics/p.png" }],
  ["open_image_in_photos", ["0123456789abcdef.png"], { name: "0123456789abcdef.png" }],
  ["daily_image_cleanup", [], {}],
  ["print_memo_body", ["a.md"], { path: "a.md" }],
  ["export_memo_html", ["a.md"], { path: "a.md" }],
  ["pin_sticky", ["a.md"], { path: "a.md" }],
  ["restore_stickies", [], {}],
  ["sticky_content", [], {}],
  ["open_sticky_memo", [], {}],
  ["set_sticky_color", ["pink"], { color: "pink" }],
  ["set_sticky_always_on_top", [false], { on: false }],
  ["close_sticky", [], {}],
];

const camel = (name: string) => name.replace(/_([a-z0-9])/g, (_m, c: string) => c.toUpperCase());
type AnyCommand = (...args: unknown[]) => Promise<unknown>;
const fn = (command: string) => (commands as unknown as Record<string, AnyCommand>)[camel(command)];

describe("command functions", () => {
  it("exist for exactly the 85 commands, named in camelCase", () => {
    // import_image_data sends a raw body and has its own tests.
    const expected = [...table.map(([command]) => camel(command)), "importImageData"].sort();
    expect(expected).toHaveLength(85);
    expect(Object.keys(commands).sort()).toStrictEqual(expected);
  });

  it("cover every command of the back end's manifest", () => {
    const tested = [...table.map(([command]) => command), "import_image_data"].sort();
    expect(tested).toStrictEqual(Object.keys(COMMANDS).sort());
  });

  it.each(table)("%s sends its name and exactly its argument keys", async (command, args, payload) => {
    await fn(command)(...args);
    expect(bridge.invoke.mock.calls).toStrictEqual([[command, payload]]);
  });

  it.each(table)("%s labels its failure with the command name", async (command, args) => {
    bridge.invoke.mockRejectedValueOnce({ code: "IO", message: "m" });
    await expect(fn(command)(...args)).rejects.toMatchObject({ name: "ApiError", code: "IO", command });
  });

  it.each([
    [259.6, 260],
    [259.4, 259],
    [480, 480],
  ])("save_sidebar_width sends %d pixels as %d", async (width, sent) => {
    await commands.saveSidebarWidth(width);
    expect(bridge.invoke).toHaveBeenCalledWith("save_sidebar_width", { width: sent });
  });

  it("passes an answer through unchanged", async () => {
    const answer = { kind: "missing", path: "/gone" };
    bridge.invoke.mockResolvedValueOnce(answer);
    await expect(commands.reconnectLastStorage()).resolves.toBe(answer);
  });

  it("resolves commands without a used answer to nothing", async () => {
    bridge.invoke.mockResolvedValueOnce(null);
    await expect(commands.setCloseGuard(false)).resolves.toBeUndefined();
  });

  it("sends a null last memo as null", async () => {
    await commands.saveLastMemo(null);
    expect(bridge.invoke.mock.calls).toStrictEqual([["save_last_memo", { path: null }]]);
  });
});
