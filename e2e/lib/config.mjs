// The settings file of the test user's application data folder. The tests
// share one HOME, so a test that changes the settings puts the file back
// afterwards.
import assert from "node:assert/strict";
import { existsSync, readFileSync, renameSync, rmSync, writeFileSync } from "node:fs";

import { invoke } from "./app.mjs";

export function configPath() {
  return `${process.env.XDG_CONFIG_HOME}/Vellox/config.json`;
}

export function readConfig() {
  return JSON.parse(readFileSync(configPath(), "utf8"));
}

// Keeps the file's bytes as they are now; the returned function puts them
// back (or removes the file when there was none). Only while no copy of the
// application runs, since it writes the file too.
export function keepConfig() {
  const path = configPath();
  const before = existsSync(path) ? readFileSync(path) : null;
  return () => {
    if (before === null) {
      rmSync(path, { force: true });
      return;
    }
    writeFileSync(`${path}.e2e`, before);
    renameSync(`${path}.e2e`, path);
  };
}

// Changes settings the way the settings screen does: the stored record,
// changed, saved back through the commands. Answers the stored record.
export async function changeSettings(session, changes) {
  const loaded = await invoke(session, "load_app_config");
  if (!loaded.ok) throw new Error(`load_app_config failed: ${JSON.stringify(loaded.error)}`);
  const saved = await invoke(session, "save_app_config", { config: { ...loaded.value.config, ...changes } });
  if (!saved.ok) throw new Error(`save_app_config failed: ${JSON.stringify(saved.error)}`);
  return saved.value;
}

// A size of the main window that none of the defaults has.
export const NEW_SIZE = { width: 1000, height: 700 };

// Resizes the current window to NEW_SIZE, which the settings file must not
// hold yet: finding it there afterwards shows that it was saved.
export async function resizeToNewSize(session) {
  assert.notDeepEqual(readConfig().window, NEW_SIZE, "the settings already hold the new size");
  const rect = await session.setWindowRect(NEW_SIZE);
  assert.deepEqual({ width: rect.width, height: rect.height }, NEW_SIZE);
}
