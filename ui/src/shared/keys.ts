// Keys that would make the web view act as a browser (reload, history,
// find, open, view source ...) do nothing in the app: a reload would throw
// away unsaved text. The filter runs first, in the capture phase, and only
// cancels the default action; the page's own handlers still see the key.

const BROWSER_KEYS = new Set(["F5", "F3", "BrowserRefresh", "BrowserBack", "BrowserForward"]);
const CTRL_CODES = new Set(["KeyR", "KeyG", "KeyU", "KeyO", "KeyH", "KeyJ"]);

export function isBrowserKey(e: Pick<KeyboardEvent, "key" | "code" | "ctrlKey" | "altKey">): boolean {
  if (BROWSER_KEYS.has(e.key)) return true;
  if ((e.key === "ArrowLeft" || e.key === "ArrowRight") && e.altKey && !e.ctrlKey) return true;
  return e.ctrlKey && !e.altKey && CTRL_CODES.has(e.code);
}

/** Installs the filter on the window; returns its removal. */
export function installBrowserKeyFilter(target: Window = window): () => void {
  const onKeyDown = (e: KeyboardEvent) => {
    if (isBrowserKey(e)) e.preventDefault();
  };
  target.addEventListener("keydown", onKeyDown, true);
  return () => target.removeEventListener("keydown", onKeyDown, true);
}
