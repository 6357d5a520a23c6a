// A second window labelled like a sticky note: the permission table applies
// to it by its label, which the page cannot choose.
import assert from "node:assert/strict";
import { after, before, describe, test } from "node:test";

import { PAGE_ORIGIN, invoke, startApp, stopApp } from "../lib/app.mjs";
import { waitFor } from "../lib/webdriver.mjs";

describe("sticky-note window", () => {
  let session;
  let mainHandle;
  let stickyHandle;

  before(async () => {
    session = await startApp(["--automation-window=sticky-x:sticky.html"]);
    mainHandle = await session.windowHandle();
    stickyHandle = await waitFor(
      async () => (await session.windowHandles()).find((h) => h !== mainHandle),
      { what: "the second window" },
    );
    await session.switchToWindow(stickyHandle);
    await waitFor(
      async () => {
        const [url, state] = await session.execute("return [location.href, document.readyState]");
        return url === `${PAGE_ORIGIN}/sticky.html` && state === "complete";
      },
      { what: "the sticky page to load" },
    );
  });

  after(() => stopApp(session));

  test("pin_sticky is refused by the permission table", async () => {
    assert.deepEqual(await invoke(session, "pin_sticky", { path: "a.md" }), {
      ok: false,
      error: "Command pin_sticky not allowed by ACL",
    });
  });

  test("commands outside its grants are refused, its own are let through", async () => {
    for (const name of ["app_version", "save_memo_content", "dialog:open"]) {
      assert.deepEqual(await invoke(session, name), { ok: false, error: `Command ${name} not allowed by ACL` }, name);
    }
    // Granted: whatever the command answers, the refusal is not it.
    const own = await invoke(session, "sticky_content");
    assert.notEqual(own.error, "Command sticky_content not allowed by ACL");
  });

  test("a sticky window may start a window drag and listen to events", async () => {
    assert.equal(
      await session.execute(`return window.__velloxBridge.startDragging().then(() => "resolved", (e) => e);`),
      "resolved",
    );
    assert.equal(
      await session.execute(
        `return window.__velloxBridge.listen("vellox://sticky-reload", () => {})
           .then((unlisten) => typeof unlisten === "function" ? unlisten().then(() => "ok") : "no unlisten", (e) => e);`,
      ),
      "ok",
    );
  });

  test("an event addressed to the sticky window reaches its page only", async () => {
    const record = `window.__reloads = [];
       return window.__velloxBridge.listen("vellox://sticky-reload", (p) => window.__reloads.push(p)).then(() => true);`;
    assert.equal(await session.execute(record), true);
    await session.switchToWindow(mainHandle);
    assert.equal(await session.execute(record), true);
    // Losing the storage tells every sticky window to reload, by its label.
    assert.deepEqual(await invoke(session, "show_storage_lost"), { ok: true, value: null });
    await session.switchToWindow(stickyHandle);
    await waitFor(() => session.execute("return window.__reloads.length > 0"), { what: "the event in the sticky page" });
    assert.deepEqual(await session.execute("return window.__reloads"), [null]);
    // One more round trip in the main page: anything sent to it before
    // would have arrived by now.
    await session.switchToWindow(mainHandle);
    assert.deepEqual(await invoke(session, "app_version"), { ok: true, value: "1.1.0" });
    assert.deepEqual(await session.execute("return window.__reloads"), []);
    await session.switchToWindow(stickyHandle);
  });

  test("the main window is still told apart", async () => {
    await session.switchToWindow(mainHandle);
    assert.deepEqual(await invoke(session, "app_version"), { ok: true, value: "1.1.0" });
    const pin = await invoke(session, "pin_sticky", { path: "a.md" });
    assert.notEqual(pin.error, "Command pin_sticky not allowed by ACL");
  });
});
