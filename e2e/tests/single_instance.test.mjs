// Started at login the window stays hidden; a second start hands over to the
// running copy and ends.
import assert from "node:assert/strict";
import { after, before, describe, test } from "node:test";

import { instanceRunning, runSecondCopy, startApp, startTrayHost, stopApp } from "../lib/app.mjs";
import { waitFor } from "../lib/webdriver.mjs";

describe("start at login and single instance", () => {
  let session;
  let stopTrayHost;
  const visibility = () => session.execute("return document.visibilityState");

  before(async () => {
    stopTrayHost = await startTrayHost();
    session = await startApp(["--autostart"]);
  });

  after(async () => {
    await stopApp(session);
    await stopTrayHost();
  });

  test("started with --autostart, the main window stays hidden", async () => {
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
