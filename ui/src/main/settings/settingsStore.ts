// What the settings dialog shows besides the configuration: the recent
// storages, the program's version and the storage's statistics, and what
// each of its controls sends.
import {
  appVersion,
  type AppConfig,
  type AutostartMode,
  createStore,
  openFolderInExplorer,
  pickFolder,
  removeRecentStorage,
  setAutostart,
  setBackupLocation,
  storageStats,
  toApiError,
} from "../../shared";
import { loadBackupInfo, restoreStore } from "../backup/backupStore";
import { loadRecentStorages, recentStore } from "../storage/recentStorages";
import { configStore, loadConfig, storeConfigValue, updateConfig } from "../stores/config";
import { showDanger, showNotice } from "../stores/status";

export { loadRecentStorages, recentStore, shortPath } from "../storage/recentStorages";

export type Stat<T> = { kind: "loading" } | { kind: "failed" } | { kind: "done"; value: T };

export const statsStore = createStore<{ version: Stat<string>; memoCount: Stat<number>; usedBytes: Stat<number> }>({
  version: { kind: "loading" },
  memoCount: { kind: "loading" },
  usedBytes: { kind: "loading" },
});

// ---- texts ----

const KIB = 1_024;
const MIB = 1_048_576;
const GIB = 1_073_741_824;

export function sizeText(bytes: number): string {
  if (bytes < MIB) return `${bytes === 0 ? 0 : Math.max(1, Math.round(bytes / KIB))}KB`;
  const m = Math.round(bytes / MIB);
  if (bytes < GIB && m < 1_024) return `${m}MB`;
  return `${(bytes / GIB).toFixed(1)}GB`;
}

export function countText(n: number): string {
  return n.toLocaleString("en-US");
}

export function statText<T>(stat: Stat<T>, show: (value: T) => string, loadingSuffix = ""): string {
  if (stat.kind === "loading") return `…${loadingSuffix}`;
  if (stat.kind === "failed") return "확인할 수 없음";
  return show(stat.value);
}

export function infoLine(s: ReturnType<typeof statsStore.getState>): string {
  const version = statText(s.version, (v) => v);
  const count = statText(s.memoCount, (n) => `${countText(n)}개`, "개");
  const size = statText(s.usedBytes, sizeText);
  return `버전 ${version} · 메모 ${count} · 사용 용량 ${size}`;
}

/** The backup folder as the dialog shows it. */
export function backupLocationText(info: { location: string; isDefault: boolean }): string {
  if (info.isDefault) return "문서/Vellox 백업/";
  return info.location.endsWith("/") ? info.location : `${info.location}/`;
}

// ---- loading ----

export async function loadStats(): Promise<void> {
  statsStore.setState({ memoCount: { kind: "loading" }, usedBytes: { kind: "loading" } });
  const version = appVersion().then(
    (value) => statsStore.setState({ version: { kind: "done", value } }),
    () => statsStore.setState({ version: { kind: "failed" } }),
  );
  const stats = storageStats().then(
    (answer) =>
      statsStore.setState({
        memoCount: answer.memoCount === null ? { kind: "failed" } : { kind: "done", value: answer.memoCount },
        usedBytes: answer.usedBytes === null ? { kind: "failed" } : { kind: "done", value: answer.usedBytes },
      }),
    () => statsStore.setState({ memoCount: { kind: "failed" }, usedBytes: { kind: "failed" } }),
  );
  await Promise.all([version, stats]);
}

/** What the dialog loads each time it opens, without waiting for one another. */
export function loadSettingsDialog(): Promise<unknown> {
  return Promise.all([loadBackupInfo(), loadRecentStorages(), loadStats()]);
}

// ---- the controls ----

function changeConfig(change: Partial<AppConfig>): void {
  updateConfig(change).catch((error: unknown) => showDanger(toApiError(error, "save_app_config")));
}

export const TRASH_CHOICES = [
  { value: "7", label: "7일" },
  { value: "30", label: "30일" },
  { value: "90", label: "90일" },
  { value: "never", label: "안 함" },
];

export function trashChoice(days: number | null | undefined): string {
  const text = days === null || days === undefined ? "" : String(days);
  return TRASH_CHOICES.some((c) => c.value === text) ? text : "never";
}

export function chooseTrashDays(value: string): void {
  changeConfig({ trashAutoEmptyDays: value === "never" ? null : Number(value) });
}

export const INTERVAL_CHOICES = [7, 10, 30, 90].map((d) => ({ value: String(d), label: `${d}일` }));

export function intervalChoice(config: AppConfig | null): string {
  const days = config?.backup?.intervalDays ?? 30;
  return INTERVAL_CHOICES.some((c) => c.value === String(days)) ? String(days) : "30";
}

export function chooseInterval(value: string): void {
  const backup = configStore.getState().config?.backup;
  if (!backup) return;
  changeConfig({ backup: { ...backup, intervalDays: Number(value) } });
}

export function keepCountOf(config: AppConfig | null): number {
  return restoreStore.getState().info?.keepCount ?? config?.backup?.keepCount ?? 4;
}

export const CLOSE_CHOICES = [
  { value: "tray", label: "알림 영역으로" },
  { value: "quit", label: "완전 종료" },
];

export function chooseCloseButton(value: string): void {
  changeConfig({ closeToTray: value === "tray" });
}

export const AUTOSTART_CHOICES: { value: AutostartMode; label: string }[] = [
  { value: "on", label: "켬" },
  { value: "stickies", label: "스티커 있을 때" },
  { value: "off", label: "끔" },
];

export async function chooseAutostart(mode: AutostartMode): Promise<void> {
  try {
    const inEffect = await setAutostart(mode);
    storeConfigValue({ autostart: inEffect });
  } catch (error) {
    showNotice({ text: `자동 실행 설정을 바꾸지 못했습니다: ${toApiError(error, "set_autostart").message}`, tone: "danger" });
  }
}

export async function changeBackupLocation(): Promise<void> {
  try {
    const folder = await pickFolder(restoreStore.getState().info?.location ?? null);
    if (folder === null) return;
    const config = await setBackupLocation(folder);
    configStore.setState({ config });
  } catch (error) {
    showDanger(toApiError(error, "set_backup_location"));
    return;
  }
  await loadBackupInfo();
}

export function openStorageFolder(): void {
  openFolderInExplorer("").catch((error: unknown) => showDanger(toApiError(error, "open_folder_in_explorer")));
}

export async function forgetRecentStorage(path: string): Promise<void> {
  try {
    recentStore.setState({ items: await removeRecentStorage(path) });
  } catch (error) {
    showDanger(toApiError(error, "remove_recent_storage"));
    return;
  }
  await loadConfig().catch(() => undefined);
}
