// Test builds only: the end-to-end tests drive the real app through
// WebDriver and cannot import the page's modules (the bundle names are
// hashed), so the command client is handed to them on the window.
// `navigator.webdriver` is true only in a view that WebDriver controls, and
// only test builds let WebDriver control a view; the app as shipped never
// sets the global.
import { ApiError, callCommand, toApiError } from "../shared";

export const AUTOMATION_CLIENT_KEY = "__velloxClient";

export interface AutomationClient {
  callCommand: typeof callCommand;
  toApiError: typeof toApiError;
  ApiError: typeof ApiError;
}

interface AutomationTarget {
  navigator?: { webdriver?: boolean };
}

/** Puts the client on `target` when WebDriver drives the view; says whether it did. */
export function exposeClientForAutomation(target: AutomationTarget = globalThis): boolean {
  if (target.navigator?.webdriver !== true) return false;
  const client: AutomationClient = Object.freeze({ callCommand, toApiError, ApiError });
  Object.defineProperty(target, AUTOMATION_CLIENT_KEY, {
    value: client,
    writable: false,
    enumerable: false,
    configurable: false,
  });
  return true;
}
