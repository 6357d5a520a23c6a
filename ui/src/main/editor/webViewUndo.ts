// The web view keeps an undo step of its own for every change typed into a
// contenteditable, each holding the nodes it touched, for as long as the
// page lives; the editor never uses them (its own history answers Ctrl+Z),
// so over a day in the tray they only grow. WebKit drops every undo step of
// the page when a frame loads in it, and an iframe's first, empty document
// counts: one put into the page and taken out again drops them all, with no
// address to load (the page's policy allows no frame to load anything).
//
// They are dropped once typing pauses, and when the editor closes. The
// price: Ctrl+Z in a text field of the page no longer reaches what was typed
// there before the editor's last pause.

export const WEB_VIEW_UNDO_PAUSE_MS = 1_000;

/** Drops every undo step the web view holds for this document. */
export function dropWebViewUndo(doc: Document = document): void {
  const frame = doc.createElement("iframe");
  frame.hidden = true;
  frame.setAttribute("aria-hidden", "true");
  frame.tabIndex = -1;
  doc.body.append(frame);
  frame.remove();
}

export interface WebViewUndoDropper {
  /** The editor changed: the steps go once it has been quiet for a while. */
  changed(): void;
  /** The editor closes: what it left goes now, and no timer stays. */
  close(): void;
}

/**
 * `isComposing`: while an input method composes, the page is left alone;
 * the drop waits for the next quiet moment.
 */
export function webViewUndoDropper(isComposing: () => boolean, doc: Document = document): WebViewUndoDropper {
  let timer: ReturnType<typeof setTimeout> | null = null;
  const clear = () => {
    if (timer !== null) clearTimeout(timer);
    timer = null;
  };
  const schedule = () => {
    clear();
    timer = setTimeout(() => {
      timer = null;
      if (isComposing()) schedule();
      else dropWebViewUndo(doc);
    }, WEB_VIEW_UNDO_PAUSE_MS);
  };
  return {
    changed: schedule,
    close() {
      const pending = timer !== null;
      clear();
      if (pending) dropWebViewUndo(doc);
    },
  };
}
