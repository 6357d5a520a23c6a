import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { installFakeBridge, removeFakeBridge, type FakeBridge } from "../../test/fakeBridge";
import manifestText from "../../../../src/commands/manifest.json?raw";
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

// Every command of the back end's manifest with the arguments its function
// takes and the exact payload that must reach the shell: [command, function
// arguments, payload]. The arguments are sample values of the manifest's
// types, in the manifest's order.
interface ManifestCommand {
  name: string;
  args: string[] | "bytes";
}
const manifest = JSON.parse(manifestText) as { commands: ManifestCommand[] };

const SAMPLES: Record<string, (key: string) => unknown> = {
  string: (key) => `${key}-값`,
  "string | null": (key) => `${key}-값`,
  "string[]": (key) => [`${key}-1`, `${key}-2`],
  number: () => 300,
  boolean: () => true,
  AppConfig: () => config,
  SortOrder: () => "created",
  StickyColor: () => "pink",
  AutostartMode: () => "off",
};

function sample(argument: string): [string, unknown] {
  const [key, type] = argument.split(": ");
  const make = SAMPLES[type];
  if (!make) throw new Error(`no sample value of ${type} (${argument}); add one`);
  return [key, make(key)];
}

// import_image_data sends a raw body and has its own tests.
const table: [string, unknown[], Record<string, unknown>][] = manifest.commands
  .filter((c): c is ManifestCommand & { args: string[] } => c.args !== "bytes")
  .map((c) => {
    const args = c.args.map(sample);
    return [c.name, args.map(([, value]) => value), Object.fromEntries(args)];
  });
const rawBody = manifest.commands.filter((c) => c.args === "bytes").map((c) => c.name);

const camel = (name: string) => name.replace(/_([a-z0-9])/g, (_m, c: string) => c.toUpperCase());
type AnyCommand = (...args: unknown[]) => Promise<unknown>;
const fn = (command: string) => (commands as unknown as Record<string, AnyCommand>)[camel(command)];

describe("command functions", () => {
  it("exist for exactly the manifest's commands, named in camelCase", () => {
    const expected = [...table.map(([command]) => command), ...rawBody].map(camel).sort();
    expect(expected).toHaveLength(manifest.commands.length);
    expect(Object.keys(commands).sort()).toStrictEqual(expected);
  });

  it("cover every command of the back end's manifest", () => {
    const tested = [...table.map(([command]) => command), ...rawBody].sort();
    expect(rawBody).toStrictEqual(["import_image_data"]);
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
