// Starting and stopping the real application under WebKitWebDriver, and the
// calls the tests make through the page bridge. run.sh sets the environment.
import { execFile, spawn } from "node:child_process";
import { existsSync, mkdirSync, readFileSync } from "node:fs";
import { dirname } from "node:path";
import { fileURLToPath } from "node:url";
import { promisify } from "node:util";

import { scaled } from "./machine.mjs";
import { Session, waitFor } from "./webdriver.mjs";

const execFileAsync = promisify(execFile);

export const BIN = required("VELLOX_BIN");
export const WEBDRIVER = required("VELLOX_WEBDRIVER");
export const OUT = required("VELLOX_E2E_OUT");
export const X11_WINDOW = required("VELLOX_X11_WINDOW");
export const EXIT_DIR = required("VELLOX_EXIT_DIR");
export const TRAY_HOST = required("VELLOX_TRAY_HOST");
export const APP_ID = "com.dorvanet.memo";
export const PAGE_ORIGIN = "vellox-app://localhost";
export const MAIN_TITLE = "Vellox";
const RECORD_EXIT = fileURLToPath(new URL("./record-exit.sh", import.meta.url));
let starts = 0;

function required(name) {
  const value = process.env[name];
  if (!value) throw new Error(`${name} is not set: run the tests through e2e/run.sh`);
  return value;
}

export function outPath(name) {
  mkdirSync(OUT, { recursive: true });
  return `${OUT}/${name}`;
}

// Whether a copy of the application holds its name on the session bus.
export async function instanceRunning() {
  const { stdout } = await execFileAsync("gdbus", [
    "call", "--session", "--dest", "org.freedesktop.DBus", "--object-path", "/org/freedesktop/DBus",
    "--method", "org.freedesktop.DBus.NameHasOwner", APP_ID,
  ]);
  return stdout.includes("true");
}

// Starts the application through the driver and waits until its main page
// has loaded. Each start is a new process, the single running instance. The
// driver starts it through record-exit.sh, so that exitCode() can tell how
// it ended. `env`: variables set for this start only.
export async function startApp(args = [], { env = {} } = {}) {
  await waitFor(async () => !(await instanceRunning()), { what: "no running instance" });
  const exitFile = `${EXIT_DIR}/start-${process.pid}-${++starts}`;
  const assignments = Object.entries(env).map(([name, value]) => `${name}=${value}`);
  const program = assignments.length > 0 ? ["env", ...assignments, BIN] : [BIN];
  const session = await Session.start(WEBDRIVER, {
    "webkitgtk:browserOptions": { binary: RECORD_EXIT, args: [exitFile, ...program, "--automation", ...args] },
  });
  session.exitFile = exitFile;
  await waitFor(
    async () => {
      const [url, state] = await session.execute("return [location.href, document.readyState]");
      return url.startsWith(`${PAGE_ORIGIN}/`) && state === "complete";
    },
    { what: "the main page to load" },
  );
  return session;
}

// The exit status of the application that this session started, once it has
// ended on its own (a session that the driver ended was killed: no status).
export async function exitCode(session, { timeout = 20000 } = {}) {
  await waitFor(() => existsSync(session.exitFile), { timeout, what: "the application to exit" });
  return Number(readFileSync(session.exitFile, "utf8").trim());
}

export async function stopApp(session) {
  if (!session) return;
  await session.end();
  await waitFor(async () => !(await instanceRunning()), { what: "the application to end" });
}

// One call through window.__velloxBridge.invoke, settled either way:
// {ok: true, value} or {ok: false, error}. A Uint8Array payload is described
// as {bytes: [...]} because WebDriver arguments are JSON.
export function invoke(session, command, payload = {}) {
  return session.execute(
    `const [command, payload] = arguments;
     const body = payload && Array.isArray(payload.bytes) ? new Uint8Array(payload.bytes) : payload;
     return window.__velloxBridge.invoke(command, body).then(
       (value) => ({ ok: true, value }),
       (error) => ({ ok: false, error }));`,
    [command, payload],
  );
}

// vellox-invoke as another copy of the program, on the same user folders,
// with the environment's additions given: the child, and a promise of its
// exit code and output once it has ended. A copy that has not ended within
// the timeout (as many times longer as the machine is slower) is killed and
// the promise says which command hung.
export function runInvoke(args, env = {}, { timeout: quiet = 120000 } = {}) {
  const timeout = scaled(quiet);
  const child = spawn(`${dirname(BIN)}/vellox-invoke`, args, { env: { ...process.env, ...env }, stdio: ["ignore", "pipe", "pipe"] });
  let stdout = "";
  let stderr = "";
  child.stdout.on("data", (d) => (stdout += d));
  child.stderr.on("data", (d) => (stderr += d));
  const ended = new Promise((resolve, reject) => {
    const timer = setTimeout(() => {
      child.kill("SIGKILL");
      reject(new Error(`vellox-invoke ${args[0]} did not end within ${timeout} ms:\n${stdout}${stderr}`));
    }, timeout);
    child.on("error", (error) => {
      clearTimeout(timer);
      reject(error);
    });
    child.on("exit", (code) => {
      clearTimeout(timer);
      resolve({ code, stdout, stderr });
    });
  });
  return { child, ended };
}

// Runs a second copy of the program (not through the driver) and resolves
// with its exit code and output once it has ended (within the timeout, as
// many times longer as the machine is slower).
export function runSecondCopy(args = [], { timeout: quiet = 30000 } = {}) {
  const timeout = scaled(quiet);
  return new Promise((resolve, reject) => {
    const child = spawn(BIN, args, { stdio: ["ignore", "pipe", "pipe"] });
    let stdout = "";
    let stderr = "";
    child.stdout.on("data", (d) => (stdout += d));
    child.stderr.on("data", (d) => (stderr += d));
    const timer = setTimeout(() => {
      child.kill("SIGKILL");
      reject(new Error(`the second copy did not end within ${timeout} ms:\n${stderr}`));
    }, timeout);
    child.on("error", reject);
    child.on("exit", (code, signal) => {
      clearTimeout(timer);
      resolve({ code, signal, stdout, stderr });
    });
  });
}

// The process id of the running copy, from its name on the session bus.
export async function instancePid() {
  const { stdout } = await execFileAsync("gdbus", [
    "call", "--session", "--dest", "org.freedesktop.DBus", "--object-path", "/org/freedesktop/DBus",
    "--method", "org.freedesktop.DBus.GetConnectionUnixProcessID", APP_ID,
  ]);
  const match = /uint32 (\d+)/.exec(stdout);
  if (!match) throw new Error(`no process id in ${stdout}`);
  return Number(match[1]);
}

// Asks the running copy's main window to close as the window manager's close
// button would; the application decides what a close means.
export async function requestMainWindowClose() {
  await requestWindowClose(MAIN_TITLE);
}

export async function requestWindowClose(title) {
  await execFileAsync(X11_WINDOW, ["close", String(await instancePid()), title]);
}

// The running copy's windows on screen with that title, as the X server has
// them: [{x, y, width, height, decorated, skipTaskbar, above}].
export async function describeWindows(title) {
  try {
    const { stdout } = await execFileAsync(X11_WINDOW, ["describe", String(await instancePid()), title]);
    return stdout.trim().split("\n").filter(Boolean).map((line) => JSON.parse(line));
  } catch (error) {
    if (error.code === 2) return [];
    throw error;
  }
}

// Starts recording the given events in the current window's page, afresh:
// the records are [name, payload] pairs in order of arrival. Each event is
// listened to once per page, however often this is called.
export function recordEvents(session, names) {
  return session.execute(
    `const [names] = arguments;
     window.__events = [];
     const heard = window.__eventsHeard || (window.__eventsHeard = new Set());
     return Promise.all(names.filter((name) => !heard.has(name)).map((name) => {
       heard.add(name);
       return window.__velloxBridge.listen(name, (payload) => window.__events.push([name, payload]));
     })).then(() => true);`,
    [names],
  );
}

// The events recorded so far. A command's answer comes after every event
// emitted before it, so one round trip first lets those arrive.
export async function recordedEvents(session) {
  await invoke(session, "app_version");
  return session.execute("return window.__events");
}

export function visibility(session) {
  return session.execute("return document.visibilityState");
}

// Runs a stand-in for a panel that shows tray icons; resolves, once it owns
// the watcher name, to the function that ends it. Without one the
// application never hides to the tray. The function's `lines` are what the
// panel saw of the icons so far ("registered <pid>", "status <pid> Active",
// "status <pid> Passive", "gone <pid>"; see tray-host.c).
export async function startTrayHost() {
  const child = spawn(TRAY_HOST, [], { stdio: ["ignore", "pipe", "inherit"] });
  const lines = [];
  let rest = "";
  await new Promise((resolve, reject) => {
    child.on("error", reject);
    child.stdout.on("data", (d) => {
      const parts = (rest + String(d)).split("\n");
      rest = parts.pop();
      for (const line of parts) {
        if (line === "ready") resolve();
        else lines.push(line);
      }
    });
  });
  const stop = () =>
    new Promise((resolve) => {
      if (child.exitCode !== null || child.signalCode !== null) return resolve();
      child.on("exit", resolve);
      child.kill("SIGTERM");
    });
  stop.lines = lines;
  return stop;
}

// Drives the test build's input method of the main window, as a user's
// input method would: "preedit" shows composing text, "commit" ends the
// composition with the final text, "cancel" drops it.
export async function inputMethod(op, text = "") {
  await execFileAsync("gdbus", [
    "call", "--session", "--dest", APP_ID, "--object-path", `/${APP_ID.replaceAll(".", "/")}`,
    "--method", "org.gtk.Actions.Activate", "test-input-method", `[<'${op}\t${text}'>]`, "{}",
  ]);
}

// Answers the next native open dialog (the page's own, or the image chooser
// behind the image button) with a path (the empty text: cancelled), as a
// person choosing in it would; the test build's shell takes the answer
// instead of showing its chooser.
export async function answerNextPicker(path) {
  await execFileAsync("gdbus", [
    "call", "--session", "--dest", APP_ID, "--object-path", `/${APP_ID.replaceAll(".", "/")}`,
    "--method", "org.gtk.Actions.Activate", "test-pick", `[<'${path.replaceAll("'", "\\'")}'>]`, "{}",
  ]);
}
