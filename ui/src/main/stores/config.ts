// The page's copy of the configuration.
import { type AppConfig, loadAppConfig, saveAppConfig, toApiError } from "../../shared";
import { createStore } from "../../shared";

export const configStore = createStore<{ config: AppConfig | null }>({ config: null });

export const CONFIG_NOT_LOADED_TEXT = "설정을 읽기 전에는 바꿀 수 없습니다";

// The update that started last; only its stored record replaces the copy.
const updates = createStore<{ latest: object | null }>({ latest: null });

export async function loadConfig(): Promise<void> {
  const loaded = await loadAppConfig();
  configStore.setState({ config: loaded.config });
}

/**
 * Shows the change at once and stores it. The stored record replaces the
 * page's copy only when no later update has started meanwhile, so answers
 * that arrive out of order never bring back an older value. A failed save
 * leaves the change shown; the caller reports it.
 */
export async function updateConfig(change: Partial<AppConfig>): Promise<void> {
  const config = configStore.getState().config;
  if (config === null) throw toApiError(new Error(CONFIG_NOT_LOADED_TEXT), "save_app_config");
  const merged: AppConfig = { ...config, ...change };
  configStore.setState({ config: merged });
  const mine = {};
  updates.setState({ latest: mine });
  const stored = await saveAppConfig(merged);
  if (updates.getState().latest === mine) configStore.setState({ config: stored });
}

/** Puts a value that a command stored into the copy, without another save. */
export function storeConfigValue(change: Partial<AppConfig>): void {
  const config = configStore.getState().config;
  if (config !== null) configStore.setState({ config: { ...config, ...change } });
}
