// The end of the session (SIGTERM): the page is told, may still call
// commands while the shell waits for it, and the program then ends.
import assert from "node:assert/strict";
import { readFileSync } from "node:fs";
import { after, before, describe, test } from "node:test";

import { instancePid, instanceRunning, invoke, startApp, stopApp } from "../lib/app.mjs";
import { waitFor } from "../lib/webdriver.mjs";

describe("end of the session", () => {
  let session;

  before(async () => {
    session = await startApp();
  });

  after(() => stopApp(session));

  test("SIGTERM asks the page to save, serves its calls meanwhile and ends the program", async () => {
    const width = 321;
    // Unsaved work in the editor, as the page reports it.
    assert.deepEqual(await invoke(session, "set_close_guard", { active: true }), { ok: true, value: null });
    const listening = await session.execute(
      `const [width] = arguments;
       const bridge = window.__velloxBridge;
       return bridge.listen("vellox://session-ending", async () => {
         await bridge.invoke("save_sidebar_width", { width });
         await bridge.invoke("session_saves_done", {});
       }).then(() => true);`,
      [width],
    );
    assert.equal(listening, true);

    process.kill(await instancePid(), "SIGTERM");
    await waitFor(async () => !(await instanceRunning()), { what: "the program to end" });

    // The page's save went through while the shell was waiting for it.
    const config = JSON.parse(readFileSync(`${process.env.XDG_CONFIG_HOME}/Vellox/config.json`, "utf8"));
    assert.equal(config.sidebarWidth, width);
  });
});
