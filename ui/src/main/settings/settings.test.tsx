// @vitest-environment jsdom
import { cleanup, fireEvent, render, screen, waitFor, within } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import type { AppConfig } from "../../shared";
import { backendError, installFakeBackend, type FakeBackend } from "../../test/fakeBackend";
import { removeFakeBridge } from "../../test/fakeBridge";
import { backupStore } from "../backup/backupStore";
import { configStore } from "../stores/config";
import { connect } from "../stores/connection";
import { statusStore } from "../stores/status";
import { testConfig } from "../test/config";
import { resetPage } from "../test/reset";
import { SettingsDialog } from "./SettingsDialog";
import { openSettings } from "../stores/settingsOpen";
import {
  backupLocationText,
  chooseAutostart,
  chooseInterval,
  chooseTrashDays,
  infoLine,
  intervalChoice,
  loadStats,
  shortPath,
  sizeText,
  statsStore,
  trashChoice,
} from "./settingsStore";

const config = testConfig;

let backend: FakeBackend;

beforeEach(() => {
  resetPage();
  backend = installFakeBackend({
    save_app_config: ({ config: sent }) => sent,
    app_version: () => "1.1.0",
    storage_stats: () => ({ memoCount: 12_345, usedBytes: 5_000_000 }),
    backup_info: () => ({ location: "/home/u/문서/Vellox 백업", isDefault: true, keepCount: 4, lastBackup: null, lastBackupUnknown: false }),
    list_recent_storages: () => [
      { path: "/home/u/메모", id: "a", current: true, connected: true },
      { path: "/media/u/USB/메모", id: "b", current: false, connected: true },
      { path: "/media/u/옛날/아주/깊은/곳/메모", id: "c", current: false, connected: false },
    ],
  });
  connect({ path: "/home/u/메모", id: "a" });
  configStore.setState({ config });
});

afterEach(() => {
  cleanup();
  resetPage();
  removeFakeBridge();
});

describe("texts", () => {
  it.each([
    [0, "0KB"],
    [300, "1KB"],
    [1_048_575, "1024KB"],
    [1_048_576, "1MB"],
    [5_000_000, "5MB"],
    [1_073_217_536, "1.0GB"],
    [3_221_225_472, "3.0GB"],
  ])("%d bytes read %s", (bytes, text) => {
    expect(sizeText(bytes)).toBe(text);
  });

  it.each([
    ["/home/kim/Documents/Vellox/메모", "/home/…/Vellox/메모"],
    ["/home/kim/메모", "/home/kim/메모"],
    ["/media/u/USB/백업/메모/", "/media/…/백업/메모"],
    ["/media/u/USB/메모/", "/media/u/USB/메모/"],
  ])("%s is shown as %s", (path, short) => {
    expect(shortPath(path)).toBe(short);
  });

  it("the backup folder", () => {
    expect(backupLocationText({ location: "/x", isDefault: true })).toBe("문서/Vellox 백업/");
    expect(backupLocationText({ location: "/mnt/백업", isDefault: false })).toBe("/mnt/백업/");
    expect(backupLocationText({ location: "/mnt/백업/", isDefault: false })).toBe("/mnt/백업/");
  });

  it("the information line while loading, loaded and partly failed", async () => {
    expect(infoLine(statsStore.getState())).toBe("버전 … · 메모 …개 · 사용 용량 …");
    await loadStats();
    expect(infoLine(statsStore.getState())).toBe("버전 1.1.0 · 메모 12,345개 · 사용 용량 5MB");
    backend.on("storage_stats", () => ({ memoCount: 10, usedBytes: null }));
    await loadStats();
    expect(infoLine(statsStore.getState())).toBe("버전 1.1.0 · 메모 10개 · 사용 용량 확인할 수 없음");
    backend.on("app_version", () => {
      throw backendError("IO", "x");
    });
    backend.on("storage_stats", () => {
      throw backendError("IO", "x");
    });
    await loadStats();
    expect(infoLine(statsStore.getState())).toBe("버전 확인할 수 없음 · 메모 확인할 수 없음 · 사용 용량 확인할 수 없음");
  });
});

describe("the choices", () => {
  it("a trash expiry outside the choices shows '안 함', and '안 함' stores null", async () => {
    expect(trashChoice(14)).toBe("never");
    expect(trashChoice(null)).toBe("never");
    expect(trashChoice(90)).toBe("90");
    chooseTrashDays("never");
    await waitFor(() => expect(backend.callsOf("save_app_config")).toHaveLength(1));
    expect(backend.callsOf("save_app_config")[0].config).toMatchObject({ trashAutoEmptyDays: null });
  });

  it("without a backup record the interval shows 30 days and a choice sends nothing", () => {
    const without = { ...config, backup: undefined } as unknown as AppConfig;
    configStore.setState({ config: without });
    expect(intervalChoice(without)).toBe("30");
    chooseInterval("7");
    expect(backend.callsOf("save_app_config")).toEqual([]);
  });

  it("a failed save keeps the chosen value shown and says why", async () => {
    backend.on("save_app_config", () => {
      throw backendError("IO", "설정을 저장하지 못했습니다");
    });
    chooseTrashDays("7");
    expect(configStore.getState().config?.trashAutoEmptyDays).toBe(7);
    await waitFor(() => expect(statusStore.getState().notice).toMatchObject({ text: "설정을 저장하지 못했습니다", tone: "danger" }));
    expect(configStore.getState().config?.trashAutoEmptyDays).toBe(7);
  });

  it("login start shows the mode the back end answered; a failure keeps the old one", async () => {
    backend.on("set_autostart", () => "off");
    await chooseAutostart("on");
    expect(configStore.getState().config?.autostart).toBe("off");
    backend.on("set_autostart", () => {
      throw backendError("NO_PERMISSION", "권한이 없습니다");
    });
    await chooseAutostart("stickies");
    expect(configStore.getState().config?.autostart).toBe("off");
    expect(statusStore.getState().notice?.text).toBe("자동 실행 설정을 바꾸지 못했습니다: 권한이 없습니다");
  });
});

describe("the dialog", () => {
  it("shows every section with what it loaded, and closes with Escape", async () => {
    openSettings();
    render(<SettingsDialog />);
    const dialog = screen.getByRole("dialog", { name: "설정" });
    await waitFor(() => expect(within(dialog).getByText("버전 1.1.0 · 메모 12,345개 · 사용 용량 5MB")).toBeTruthy());
    for (const title of ["저장 폴더", "휴지통", "백업", "실행", "정보"]) expect(within(dialog).getByRole("heading", { name: title })).toBeTruthy();
    expect(within(dialog).getByText("문서/Vellox 백업/")).toBeTruthy();
    expect(within(dialog).getByText("없음")).toBeTruthy();
    expect(within(dialog).getByText("최근 4개")).toBeTruthy();
    const list = within(dialog).getByRole("list", { name: "최근 저장소" });
    expect(within(list).getByText("현재")).toBeTruthy();
    expect(within(list).getByText("연결 안 됨")).toBeTruthy();
    expect(within(list).getByTitle("/media/u/옛날/아주/깊은/곳/메모").textContent).toBe("/media/…/곳/메모");
    expect(within(dialog).getByRole("radio", { name: "스티커 있을 때" }).getAttribute("aria-checked")).toBe("true");
    fireEvent.keyDown(window, { key: "Escape" });
    expect(screen.queryByRole("dialog")).toBeNull();
  });

  it("while a backup runs, the buttons that start one, restore, switch or move are off; opening the folder and forgetting stay on", async () => {
    backupStore.setState({ running: true });
    openSettings();
    render(<SettingsDialog />);
    await screen.findByText("목록에서 제거");
    const disabled = (name: string) => (screen.getByRole("button", { name }) as HTMLButtonElement).disabled;
    for (const name of ["지금 백업", "백업에서 복원…", "변경", "열기", "저장 폴더 변경…"]) expect(disabled(name)).toBe(true);
    for (const name of ["파일 관리자에서 열기", "목록에서 제거"]) expect(disabled(name)).toBe(false);
  });

  it("removing a storage from the list shows the new list and reads the configuration again", async () => {
    backend.on("remove_recent_storage", () => [{ path: "/home/u/메모", id: "a", current: true, connected: true }]);
    backend.on("load_app_config", () => ({ config, status: "loaded", writeFailed: false }));
    openSettings();
    render(<SettingsDialog />);
    fireEvent.click(await screen.findByText("목록에서 제거"));
    await waitFor(() => expect(screen.queryByText("연결 안 됨")).toBeNull());
    expect(backend.callsOf("remove_recent_storage")).toEqual([{ path: "/media/u/옛날/아주/깊은/곳/메모" }]);
    await waitFor(() => expect(backend.callsOf("load_app_config")).toHaveLength(1));
  });
});
