import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import type { AppConfig } from "../../shared";
import { installFakeBackend } from "../../test/fakeBackend";
import { removeFakeBridge } from "../../test/fakeBridge";
import { sidebarWidthRule } from "../layout/sidebarWidth";
import { resetPage } from "../test/reset";
import { CONFIG_NOT_LOADED_TEXT, configStore, updateConfig } from "./config";
import { connect, connectionStore, currentStorageId, onStorageSwitch, storageName } from "./connection";
import { checkDayChange, registerDayJob, runDayJobs } from "../session/dayJobs";
import { hideNotice, setProgress, showNotice, statusStore } from "./status";

beforeEach(() => {
  vi.useFakeTimers();
  resetPage();
});
afterEach(() => {
  removeFakeBridge();
  vi.useRealTimers();
});

describe("notices", () => {
  it("a notice without a duration replacing a timed one stays", async () => {
    showNotice({ text: "첫째" });
    await vi.advanceTimersByTimeAsync(5000);
    showNotice({ text: "둘째", durationMs: null });
    await vi.advanceTimersByTimeAsync(20_000);
    expect(statusStore.getState().notice?.text).toBe("둘째");
  });

  it("a timed notice goes after its time, and hiding by an old id leaves a newer one", async () => {
    const first = showNotice({ text: "첫째" });
    const second = showNotice({ text: "둘째", tone: "danger" });
    expect(second).toBe(first + 1);
    hideNotice(first);
    expect(statusStore.getState().notice).toMatchObject({ text: "둘째", tone: "danger" });
    await vi.advanceTimersByTimeAsync(10_000);
    expect(statusStore.getState().notice).toBeNull();
  });

  it.each([
    [42.4, 42],
    [-3, 0],
    [140, 100],
    [Number.NaN, 0],
  ])("progress %s is shown as %s%%", (value, percent) => {
    setProgress("백업", value);
    expect(statusStore.getState().progress).toEqual({ label: "백업", percent });
  });
});

describe("configuration", () => {
  const config = { sidebarWidth: 260, closeToTray: true } as unknown as AppConfig;

  it("refuses a change before the configuration is loaded", async () => {
    installFakeBackend();
    await expect(updateConfig({ closeToTray: false })).rejects.toMatchObject({
      code: "UNKNOWN",
      detail: CONFIG_NOT_LOADED_TEXT,
    });
    expect(configStore.getState().config).toBeNull();
  });

  it("ends with the later update's answer when answers arrive in reverse order", async () => {
    const backend = installFakeBackend();
    const answers: ((v: unknown) => void)[] = [];
    backend.on("save_app_config", ({ config: sent }) => new Promise((resolve) => answers.push(() => resolve(sent))));
    configStore.setState({ config });
    const first = updateConfig({ sidebarWidth: 300 });
    const second = updateConfig({ closeToTray: false });
    expect(configStore.getState().config).toMatchObject({ sidebarWidth: 300, closeToTray: false });
    answers[1](undefined);
    await second;
    answers[0](undefined);
    await first;
    expect(configStore.getState().config).toMatchObject({ sidebarWidth: 300, closeToTray: false });
  });
});

describe("the connected storage", () => {
  it.each([
    ["/home/u/메모/", "메모"],
    ["/home/u/Vellox", "Vellox"],
    // "\" is a character of a name here, not a separator.
    ["/home/u/메모\\사본", "메모\\사본"],
    ["/home/u/끝\\", "끝\\"],
    ["/", "/"],
  ])("%j is named %j", (path, name) => {
    expect(storageName(path)).toBe(name);
  });

  it("connects with the name", () => {
    connect({ path: "/a/b", id: "x" });
    expect(connectionStore.getState().current).toEqual({ path: "/a/b", id: "x", name: "b", round: 0 });
  });

  it("tells apart two folders that claimed one id while the app runs", () => {
    const seen: [string | null, string | null][] = [];
    const stop = onStorageSwitch((id, before) => seen.push([id, before]));
    connect({ path: "/a/b", id: "x" });
    expect(currentStorageId()).toBe("x");
    connect({ path: "/a/b", id: "x", folderRound: 1 });
    const other = currentStorageId();
    expect(other).not.toBe("x");
    connect({ path: "/a/b", id: "x", folderRound: 0 });
    stop();
    expect(seen).toEqual([
      ["x", null],
      [other, "x"],
      ["x", other],
    ]);
  });
});

describe("day jobs", () => {
  it("run in order once, again on a new day, and never two runs at once", async () => {
    const order: string[] = [];
    let release: () => void = () => undefined;
    registerDayJob(() => new Promise<void>((r) => {
      order.push("cleanup");
      release = r;
    }));
    registerDayJob(() => {
      order.push("reminder");
      throw new Error("ignored");
    });
    checkDayChange(new Date(2024, 0, 1, 23, 59));
    expect(order).toEqual([]);
    const run = runDayJobs(new Date(2024, 0, 1, 23, 59));
    checkDayChange(new Date(2024, 0, 1, 23, 59, 30));
    checkDayChange(new Date(2024, 0, 2, 0, 0, 5));
    await vi.advanceTimersByTimeAsync(0);
    expect(order).toEqual(["cleanup"]);
    release();
    await run;
    await vi.advanceTimersByTimeAsync(0);
    expect(order).toEqual(["cleanup", "reminder", "cleanup"]);
    release();
  });
});

describe("the sidebar width", () => {
  it.each([
    [100, 200],
    [1000, 480],
    [259.6, 260],
    [undefined, 260],
    [Number.POSITIVE_INFINITY, 260],
  ])("%s opens at %s px", (configured, width) => {
    expect(sidebarWidthRule(configured)).toBe(width);
  });
});
