// The object that the shell injects into every page before the page's own
// scripts run. Only the client modules in this folder touch it; the rest of
// the pages go through the typed functions.

export type Unlisten = () => void;

export interface DialogFilter {
  name: string;
  extensions: string[];
}

export interface OpenDialogOptions {
  directory: boolean;
  multiple?: boolean;
  defaultPath?: string;
  title?: string;
  filters?: DialogFilter[];
}

export interface VelloxBridge {
  invoke(command: string, payload: unknown): Promise<unknown>;
  // The shell may confirm a registration at once or only after its own
  // permission check; the client accepts both forms.
  listen(event: string, handler: (payload: unknown) => void): Unlisten | Promise<Unlisten>;
  dialog(options: OpenDialogOptions): Promise<unknown>;
  startDragging(): Promise<void>;
}

declare global {
  var __velloxBridge: VelloxBridge | undefined;
}

export const MISSING_BRIDGE_TEXT = "window.__velloxBridge is not available";

// Read on every use rather than once at load: the shell's object is there
// before any page script, and tests swap it between cases.
export function getBridge(): VelloxBridge {
  const bridge = globalThis.__velloxBridge;
  if (bridge === undefined || bridge === null) {
    throw new Error(MISSING_BRIDGE_TEXT);
  }
  return bridge;
}
