// Test builds only: the end-to-end tests drive the real app through
// WebDriver and cannot import the page's modules (the bundle names are
// hashed), so the command client is handed to them on the window, with
// what tells them that a connection's start has run to its end (a test that
// asserts that something did not happen at start waits for that instead of
// a while), and what the connected storage's memo session holds (a test
// that checks what the page lets go of reads it).
// `navigator.webdriver` is true only in a view that WebDriver controls, and
// only test builds let WebDriver control a view; the app as shipped never
// sets the global.
import { ApiError, callCommand, toApiError } from "../shared";
import { storageChainsSettled } from "./layout/chain";
import { currentSession } from "./session/memoSession";

export const AUTOMATION_CLIENT_KEY = "__velloxClient";

export interface AutomationClient {
  callCommand: typeof callCommand;
  toApiError: typeof toApiError;
  ApiError: typeof ApiError;
  storageChainsSettled: typeof storageChainsSettled;
  sessionMemos: typeof sessionMemos;
}

/**
 * The paths whose last written text, and whose version, the connected
 * storage's session holds, and the names it still follows to a memo's path
 * (a draft's key, a path before a rename).
 */
export function sessionMemos(): { texts: string[]; versions: string[]; names: string[] } {
  const session = currentSession();
  return {
    texts: [...(session?.writtenLines.keys() ?? [])].sort(),
    versions: (session?.versions.paths() ?? []).sort(),
    names: [...new Set([...(session?.paths.keys() ?? []), ...(session?.newMemoFolders.keys() ?? [])])].sort(),
  };
}

interface AutomationTarget {
  navigator?: { webdriver?: boolean };
}

/** Puts the client on `target` when WebDriver drives the view; says whether it did. */
export function exposeClientForAutomation(target: AutomationTarget = globalThis): boolean {
  if (target.navigator?.webdriver !== true) return false;
  const client: AutomationClient = Object.freeze({ callCommand, toApiError, ApiError, storageChainsSettled, sessionMemos });
  Object.defineProperty(target, AUTOMATION_CLIENT_KEY, {
    value: client,
    writable: false,
    enumerable: false,
    configurable: false,
  });
  return true;
}
