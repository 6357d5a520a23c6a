// The main window: its page from the embedded assets, the command channel,
// the page policy and what the view refuses.
import assert from "node:assert/strict";
import { writeFileSync } from "node:fs";
import { createServer } from "node:http";
import { after, before, describe, test } from "node:test";

import { PAGE_ORIGIN, invoke, outPath, startApp, stopApp } from "../lib/app.mjs";
import { waitFor } from "../lib/webdriver.mjs";

describe("main window", () => {
  let session;
  // A server of another origin: every request it gets is a failure of the
  // page's isolation, so the tests count them.
  let foreign;
  let foreignRequests = [];
  let foreignOrigin;

  before(async () => {
    foreign = createServer((req, res) => {
      foreignRequests.push(req.url);
      res.writeHead(200, { "content-type": req.url.endsWith(".js") ? "text/javascript" : "text/html" });
      res.end(req.url.endsWith(".js") ? "window.__foreignRan = true;" : "<p>elsewhere</p>");
    });
    await new Promise((resolve) => foreign.listen(0, "127.0.0.1", resolve));
    foreignOrigin = `http://127.0.0.1:${foreign.address().port}`;
    session = await startApp();
  });

  after(async () => {
    await stopApp(session);
    await new Promise((resolve) => foreign.close(resolve));
  });

  test("shows the main page from the embedded assets", async () => {
    assert.equal(await session.url(), `${PAGE_ORIGIN}/index.html`);
    assert.equal(await session.title(), "Vellox");
    const page = await session.execute(
      `return {
         visible: document.visibilityState,
         built: document.getElementById("root") !== null,
         missing: document.getElementById("vellox-front-end-missing") !== null,
         scripts: [...document.scripts].map((s) => s.src),
       };`,
    );
    assert.equal(page.visible, "visible");
    // Either the front end's page (with its module script from our origin)
    // or the built-in page that says the front end was not built.
    assert.ok(page.built || page.missing, JSON.stringify(page));
    if (page.built) {
      assert.ok(page.scripts.length > 0 && page.scripts.every((src) => src.startsWith(`${PAGE_ORIGIN}/assets/`)));
      // The module ran (it renders into #root) and the style sheets applied.
      await waitFor(
        () =>
          session.execute(
            `return document.getElementById("root").childElementCount > 0 &&
                    document.styleSheets.length > 0 &&
                    [...document.styleSheets].every((sheet) => sheet.cssRules.length > 0);`,
          ),
        { what: "the page's script and style sheets" },
      );
    }
  });

  test("answers app_version through the bridge", async () => {
    assert.deepEqual(await invoke(session, "app_version"), { ok: true, value: "1.1.0" });
  });

  test("a command without arguments answers the same for a raw byte body", async () => {
    assert.deepEqual(await invoke(session, "app_version", { bytes: [0, 1, 2, 255] }), { ok: true, value: "1.1.0" });
  });

  test("an unknown command is rejected as not found", async () => {
    for (const name of ["no_such_command", "App_version", "app_version "]) {
      assert.deepEqual(await invoke(session, name), { ok: false, error: `Command ${name} not found` });
    }
  });

  test("malformed calls are answered, never dropped", async () => {
    // Straight to the script message channel, past the bridge: the shell
    // checks these the same way.
    const raw = (text) =>
      session.execute(
        `const [text] = arguments;
         return window.webkit.messageHandlers.vellox.postMessage(text).then((answer) => JSON.parse(answer));`,
        [text],
      );
    const refused = { ok: false, value: "invalid call: not a message of the bridge" };
    const deep = "[".repeat(60000) + "]".repeat(60000);
    const cases = [
      ["not json", refused],
      [JSON.stringify({ id: 1, payload: {} }), refused],
      // Nesting deeper than any call needs, and a number beyond a double:
      // refused like any text that is not a call, and the shell goes on.
      [`{"id":1,"command":"app_version","payload":{"x":${deep},"y":1}}`, refused],
      [`{"id":1,"command":"app_version","payload":{"x":1e400}}`, refused],
      [JSON.stringify({ id: 1, command: "app_version", payload: {} }), { ok: true, value: "1.1.0" }],
      [
        JSON.stringify({ id: 1, command: "window:start_dragging", payload: {} }),
        { ok: false, value: "Command window:start_dragging not allowed by ACL" },
      ],
    ];
    for (const [text, answer] of cases) assert.deepEqual(await raw(text), answer, text.slice(0, 60));
    const badBytes = await raw(JSON.stringify({ id: 1, command: "app_version", payload: { $bytes: "@@@" } }));
    assert.equal(badBytes.ok, false);
    assert.match(badBytes.value, /^invalid payload for command `app_version`: /);
    // A payload that JSON cannot carry rejects with a text.
    assert.equal(
      await session.execute(
        `return window.__velloxBridge.invoke("app_version", { big: 1n }).then(() => "resolved", (e) => typeof e);`,
      ),
      "string",
    );
  });

  test("the main window may not start a window drag", async () => {
    const result = await session.execute(
      `return window.__velloxBridge.startDragging().then(() => "resolved", (e) => e);`,
    );
    assert.equal(result, "Command window:start_dragging not allowed by ACL");
  });

  test("the bridge cannot be replaced", async () => {
    const result = await session.execute(
      `const before = window.__velloxBridge;
       try { window.__velloxBridge = {}; } catch (e) {}
       try { window.__velloxBridge.invoke = () => "forged"; } catch (e) {}
       return window.__velloxBridge === before && Object.isFrozen(before) &&
              typeof window.__velloxBridge.invoke("app_version").then === "function";`,
    );
    assert.equal(result, true);
  });

  test("an inline script does not run", async () => {
    const result = await session.execute(
      `return new Promise((resolve) => {
         const violations = [];
         document.addEventListener("securitypolicyviolation", (e) => violations.push(e.violatedDirective));
         const s = document.createElement("script");
         s.textContent = "window.__inlineRan = true;";
         document.head.appendChild(s);
         setTimeout(() => resolve({ ran: window.__inlineRan === true, violations }), 200);
       });`,
    );
    assert.equal(result.ran, false);
    assert.ok(result.violations.some((d) => d.startsWith("script-src")), JSON.stringify(result));
  });

  test("a script from another origin does not load", async () => {
    foreignRequests = [];
    const result = await session.execute(
      `const [src] = arguments;
       return new Promise((resolve) => {
         const s = document.createElement("script");
         s.src = src;
         s.onload = () => resolve("loaded");
         s.onerror = () => resolve("refused");
         document.head.appendChild(s);
       }).then((outcome) => ({ outcome, ran: window.__foreignRan === true }));`,
      [`${foreignOrigin}/evil.js`],
    );
    assert.deepEqual(result, { outcome: "refused", ran: false });
    assert.deepEqual(foreignRequests, []);
  });

  test("a property assigned to Object.prototype does not stick", async () => {
    const result = await session.execute(
      `let threw = false;
       try { Object.prototype.polluted = 1; } catch (e) { threw = true; }
       return { frozen: Object.isFrozen(Object.prototype), seen: ({}).polluted === undefined ? "absent" : "present", threw };`,
    );
    assert.equal(result.frozen, true);
    assert.equal(result.seen, "absent");
  });

  test("the view refuses to leave its own pages and opens no windows", async () => {
    foreignRequests = [];
    const opened = await session.execute(
      `const [target] = arguments;
       const w = window.open(target);
       location.href = target;
       return w === null;`,
      [`${foreignOrigin}/page.html`],
    );
    assert.equal(opened, true);
    // The refused navigation leaves the page in place: it still answers
    // through its bridge, and the other origin never got a request.
    assert.deepEqual(await invoke(session, "app_version"), { ok: true, value: "1.1.0" });
    assert.equal(await session.url(), `${PAGE_ORIGIN}/index.html`);
    assert.deepEqual(foreignRequests, []);
  });

  test("unknown asset paths and stored images answer an empty 404", async () => {
    const load = (src) =>
      session.execute(
        `const [src] = arguments;
         const violations = [];
         const seen = (e) => violations.push(e.blockedURI);
         document.addEventListener("securitypolicyviolation", seen);
         return new Promise((resolve) => {
           const img = new Image();
           img.onload = () => resolve("loaded");
           img.onerror = () => resolve("failed");
           img.src = src;
         }).then((outcome) => {
           document.removeEventListener("securitypolicyviolation", seen);
           return { outcome, violations };
         });`,
        [src],
      );
    // The policy admits both addresses, so the failure is the missing file.
    assert.deepEqual(await load("/assets/no-such-file.png"), { outcome: "failed", violations: [] });
    assert.deepEqual(await load("memoimg://localhost/preview/a.png"), { outcome: "failed", violations: [] });
  });

  test("a screenshot of the main window is saved", async () => {
    // Give the page one painted frame before taking it.
    await waitFor(() => session.execute("return new Promise((r) => requestAnimationFrame(() => r(true)))"));
    const png = await session.screenshot();
    assert.deepEqual([...png.subarray(0, 8)], [0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]);
    writeFileSync(outPath("main-window.png"), png);
  });
});
