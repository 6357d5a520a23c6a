// The end of the program (SIGTERM, as at logout) while the trash is being
// emptied: the program waits for the emptying before it exits, but its tray
// icon goes as the end begins, as its single-instance name does; no icon is
// left that looks like a running program and answers nothing.
import assert from "node:assert/strict";
import { existsSync, readdirSync, rmSync, writeFileSync } from "node:fs";
import { after, before, describe, test } from "node:test";

import { exitCode, instancePid, invoke, outPath, startTrayHost, stopApp } from "../lib/app.mjs";
import { keepConfig } from "../lib/config.mjs";
import { startOnStorage, storageAtStart } from "../lib/page.mjs";
import { waitFor } from "../lib/webdriver.mjs";

const STORAGE = `${process.env.XDG_DOCUMENTS_DIR}/비우는 중 저장소`;
const SYSTEM_TRASH = `${process.env.XDG_DATA_HOME}/Trash/files`;
// The test build holds the first hand-off to the system trash until this
// file exists (VELLOX_FAULT "hold:"): the emptying runs as long as the test
// needs.
const RELEASE = outPath("release-hand-off");

describe("the end while the trash is emptied", () => {
  let stopTrayHost;
  let restoreConfig;

  before(async () => {
    restoreConfig = keepConfig();
    stopTrayHost = await startTrayHost();
  });

  after(async () => {
    writeFileSync(RELEASE, "");
    await stopTrayHost();
    rmSync(STORAGE, { recursive: true, force: true });
    rmSync(RELEASE, { force: true });
    restoreConfig();
  });

  test("the tray icon goes when the end begins, while the emptying still runs; the program then exits 0", async () => {
    rmSync(STORAGE, { recursive: true, force: true });
    rmSync(RELEASE, { force: true });
    storageAtStart(STORAGE, { "남길 메모.md": ["남길 메모"], "버릴 메모.md": ["버릴 메모", "지울 내용"] });
    const session = await startOnStorage(STORAGE, [], { env: { VELLOX_FAULT: `hold:send_to_trash:${RELEASE}` } });
    try {
      const pid = await instancePid();
      const saw = (line) => stopTrayHost.lines.includes(line);
      await waitFor(() => saw(`status ${pid} Active`), { what: "the tray icon" });
      const moved = await invoke(session, "move_to_trash", { path: "버릴 메모.md" });
      assert.equal(moved.ok, true, JSON.stringify(moved));

      // Not waited for: it answers once the hand-off is let go.
      await session.execute(`window.__velloxBridge.invoke("empty_trash").catch(() => undefined); return true;`);
      const onItsWay = () => readdirSync(`${STORAGE}/.trash`).some((name) => name.startsWith("Vellox_"));
      await waitFor(onItsWay, { what: "the emptying to reach its hand-off" });
      process.kill(pid, "SIGTERM");

      await waitFor(() => saw(`status ${pid} Passive`) || saw(`gone ${pid}`), { what: "the tray icon to go" });
      // The emptying had not ended: the program still runs, the bundle still
      // waits for its hand-off.
      assert.equal(saw(`gone ${pid}`), false, "the program had already ended");
      assert.doesNotThrow(() => process.kill(pid, 0), "the program had already ended");
      assert.ok(onItsWay(), "the emptying had already ended");

      writeFileSync(RELEASE, "");
      assert.equal(await exitCode(session), 0);
      assert.ok(
        existsSync(SYSTEM_TRASH) && readdirSync(SYSTEM_TRASH).some((name) => name.startsWith("Vellox_버릴 메모_")),
        "the bundle in the system trash",
      );
      assert.ok(existsSync(`${STORAGE}/남길 메모.md`));
    } finally {
      writeFileSync(RELEASE, "");
      await stopApp(session);
    }
  });
});
