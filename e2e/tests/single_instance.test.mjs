// Started at login the window stays hidden when its storage is back; a
// second start hands over to the running copy and ends.
import assert from "node:assert/strict";
import { mkdirSync, rmSync, writeFileSync } from "node:fs";
import { after, before, describe, test } from "node:test";

import { configPath, keepConfig } from "../lib/config.mjs";

import { instanceRunning, runSecondCopy, startApp, startTrayHost, stopApp } from "../lib/app.mjs";
import { waitFor } from "../lib/webdriver.mjs";

const STORAGE = `${process.env.XDG_DOCUMENTS_DIR}/로그인 저장소`;

describe("start at login and single instance", () => {
  let session;
  let stopTrayHost;
  let restoreConfig;
  const visibility = () => session.execute("return document.visibilityState");

  before(async () => {
    restoreConfig = keepConfig();
    mkdirSync(STORAGE, { recursive: true });
    writeFileSync(`${STORAGE}/메모.md`, "메모\r\n<!-- vellox created: 2024-01-01 09:00 -->\r\n");
    mkdirSync(`${process.env.XDG_CONFIG_HOME}/Vellox`, { recursive: true });
    writeFileSync(configPath(), JSON.stringify({ currentStorage: STORAGE }));
    stopTrayHost = await startTrayHost();
    session = await startApp(["--autostart"]);
  });

  after(async () => {
    await stopApp(session);
    await stopTrayHost();
    rmSync(STORAGE, { recursive: true, force: true });
    restoreConfig();
  });

  test("started with --autostart, the main window stays hidden once its storage is back", async () => {
    await waitFor(() => session.execute(`return document.querySelector(".layout") !== null`), { what: "the storage" });
    assert.equal(await visibility(), "hidden");
    assert.equal(await instanceRunning(), true);
  });

  test("with a tray to reach it from, a second start with --autostart ends at once and changes nothing", async () => {
    const second = await runSecondCopy(["--autostart"]);
    assert.equal(second.code, 0, second.stderr);
    // The second copy ends only after the running one has handled its
    // arguments, so the window's state is already final here.
    assert.equal(await visibility(), "hidden");
  });

  test("without a tray, a second start with --autostart shows the hidden window", async () => {
    await stopTrayHost();
    stopTrayHost = async () => undefined;
    const second = await runSecondCopy(["--autostart"]);
    assert.equal(second.code, 0, second.stderr);
    assert.equal(await visibility(), "visible");
    await session.execute("return true");
  });

  test("a second start brings the running copy's window forward and exits 0", async () => {
    const second = await runSecondCopy([]);
    assert.equal(second.code, 0, second.stderr);
    await waitFor(async () => (await visibility()) === "visible", { what: "the main window to show" });
    assert.equal(await instanceRunning(), true);
  });
});

describe("start at login without a storage", () => {
  let session;
  let restoreConfig;

  before(async () => {
    restoreConfig = keepConfig();
    rmSync(configPath(), { force: true });
    session = await startApp(["--autostart"]);
  });

  after(async () => {
    await stopApp(session);
    restoreConfig();
  });

  test("shows the window, which asks for a storage", async () => {
    await waitFor(() => session.execute(`return document.querySelector(".start-card") !== null`), { what: "the start card" });
    await waitFor(async () => (await session.execute("return document.visibilityState")) === "visible", {
      what: "the window to show",
    });
  });
});
