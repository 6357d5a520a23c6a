// A small W3C WebDriver client for WebKitWebDriver: only what the tests use.
// Node's own fetch carries the requests.
import { execFileSync } from "node:child_process";

import { slowdown } from "./machine.mjs";

export class WebDriverError extends Error {
  constructor(status, body) {
    const value = body && body.value ? body.value : {};
    super(`${value.error || "webdriver error"} (${status}): ${value.message || JSON.stringify(body)}`);
    this.name = "WebDriverError";
    this.code = value.error;
  }
}

async function request(base, method, path, body) {
  const response = await fetch(base + path, {
    method,
    headers: body === undefined ? {} : { "content-type": "application/json; charset=utf-8" },
    body: body === undefined ? undefined : JSON.stringify(body),
  });
  const text = await response.text();
  let json;
  try {
    json = text ? JSON.parse(text) : {};
  } catch {
    throw new Error(`webdriver answered ${response.status} with non-JSON text: ${text.slice(0, 200)}`);
  }
  if (!response.ok) throw new WebDriverError(response.status, json);
  return json.value;
}

// W3C names an element in a request by this key.
const ELEMENT_KEY = "element-6066-11e4-a52e-4f735466cecf";

// A pointer move to the middle of an element (an id from find).
function pointerOver(element) {
  return { type: "pointerMove", origin: { [ELEMENT_KEY]: element }, x: 0, y: 0 };
}

export class Session {
  constructor(base, id, capabilities) {
    this.base = base;
    this.id = id;
    this.capabilities = capabilities;
  }

  static async start(base, capabilities) {
    const value = await request(base, "POST", "/session", { capabilities: { alwaysMatch: capabilities } });
    return new Session(base, value.sessionId, value.capabilities);
  }

  cmd(method, path, body) {
    return request(this.base, method, `/session/${this.id}${path}`, body);
  }

  url() {
    return this.cmd("GET", "/url");
  }
  title() {
    return this.cmd("GET", "/title");
  }
  navigate(url) {
    return this.cmd("POST", "/url", { url });
  }
  // Runs a function body in the page; a returned promise is awaited.
  execute(script, args = []) {
    return this.cmd("POST", "/execute/sync", { script, args });
  }
  windowHandles() {
    return this.cmd("GET", "/window/handles");
  }
  windowHandle() {
    return this.cmd("GET", "/window");
  }
  switchToWindow(handle) {
    return this.cmd("POST", "/window", { handle });
  }
  // The current window's outer rectangle {x, y, width, height}.
  windowRect() {
    return this.cmd("GET", "/window/rect");
  }
  // Resizes or moves the current window; answers the rectangle it then has.
  setWindowRect(rect) {
    return this.cmd("POST", "/window/rect", rect);
  }
  // The first element that matches a CSS selector (a WebDriver error when none does).
  async find(css) {
    const found = await this.cmd("POST", "/element", { using: "css selector", value: css });
    return Object.values(found)[0];
  }
  click(element) {
    return this.cmd("POST", `/element/${element}/click`, {});
  }
  // Types text into an element as key presses.
  sendKeys(element, text) {
    return this.cmd("POST", `/element/${element}/value`, { text });
  }
  // Key presses to the focused element: WebDriver key codes such as "\uE007" (Enter).
  keys(keys) {
    const actions = [];
    for (const key of keys) actions.push({ type: "keyDown", value: key }, { type: "keyUp", value: key });
    return this.cmd("POST", "/actions", { actions: [{ type: "key", id: "keyboard", actions }] });
  }
  // Runs input actions (W3C "perform actions") and releases what they held.
  async actions(actions) {
    await this.cmd("POST", "/actions", { actions });
    await this.cmd("DELETE", "/actions");
  }
  // The mouse over the middle of an element (from find).
  hover(element) {
    return this.actions([
      { type: "pointer", id: "mouse", parameters: { pointerType: "mouse" }, actions: [pointerOver(element)] },
    ]);
  }
  doubleClick(element) {
    const click = [
      { type: "pointerDown", button: 0 },
      { type: "pointerUp", button: 0 },
    ];
    return this.actions([
      {
        type: "pointer",
        id: "mouse",
        parameters: { pointerType: "mouse" },
        actions: [pointerOver(element), ...click, ...click],
      },
    ]);
  }
  // What the display shows of the current window, as a PNG. The pages draw
  // without composited layers, and WebKitWebDriver's own screenshot then
  // answers only its first call on a page; the X server is asked instead.
  // A grab can land between two paints, so the window is read until two
  // grabs agree.
  async screenshot() {
    const { x, y, width, height } = await this.windowRect();
    const grab = () => execFileSync(process.env.VELLOX_X11_SHOT, [x, y, width, height].map((n) => String(Math.round(n))));
    let last = grab();
    for (let i = 0; i < 20; i++) {
      await new Promise((r) => setTimeout(r, 50));
      const next = grab();
      if (next.equals(last)) break;
      last = next;
    }
    return last;
  }
  async end() {
    try {
      await this.cmd("DELETE", "");
    } catch {
      // The application may already have gone; the session is over either way.
    }
  }
}

// Polls until fn returns a truthy value (returned) or the time runs out:
// timeout on a quiet machine, as many times longer as the machine is slower
// when it has passed (a loaded machine starts the app, and runs it, several
// times slower). The time is the monotonic clock's: a step of the wall
// clock (the machine's time set meanwhile) must not end the wait early.
export async function waitFor(fn, { timeout = 20000, interval = 100, what = "condition" } = {}) {
  const start = performance.now();
  let last;
  for (;;) {
    try {
      const value = await fn();
      if (value) return value;
      last = value;
    } catch (error) {
      last = error;
    }
    const waited = performance.now() - start;
    const factor = waited > timeout ? slowdown() : 1;
    if (waited > timeout * factor) {
      throw new Error(
        `timed out waiting for ${what} after ${Math.round(waited / 1000)} s (${timeout / 1000} s, the machine ` +
          `${factor.toFixed(1)} times slower than a quiet one); last: ${last instanceof Error ? last.message : JSON.stringify(last)}`,
      );
    }
    await new Promise((resolve) => setTimeout(resolve, interval));
  }
}
