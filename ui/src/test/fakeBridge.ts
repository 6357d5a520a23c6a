// A stand-in for the shell's injected bridge, installed on globalThis for one
// test at a time.

import { vi } from "vitest";
import type { OpenDialogOptions, Unlisten, VelloxBridge } from "../shared/client/bridge";

type Handler = (payload: unknown) => void;

interface PendingListen {
  resolve: (unlisten: Unlisten) => void;
  reject: (error: unknown) => void;
  register: () => Unlisten;
}

export interface FakeBridge extends VelloxBridge {
  invoke: ReturnType<typeof vi.fn<(command: string, payload: unknown) => Promise<unknown>>>;
  dialog: ReturnType<typeof vi.fn<(options: OpenDialogOptions) => Promise<unknown>>>;
  startDragging: ReturnType<typeof vi.fn<() => Promise<void>>>;
  /** How many times the shell was told to end a registration. */
  unlistenCalls: number;
  /** "now": registrations return the unlisten function at once; "later": a
   * promise that `confirmListens` or `failListens` settles. */
  listenMode: "now" | "later";
  /** When false the shell keeps delivering after unlisten, as a slow shell
   * would for payloads already on their way. */
  unlistenStopsDelivery: boolean;
  listenedEvents(): string[];
  emit(event: string, payload?: unknown): void;
  confirmListens(): void;
  failListens(error: unknown): void;
}

export function installFakeBridge(): FakeBridge {
  const handlers = new Map<string, Set<Handler>>();
  const listened: string[] = [];
  let pending: PendingListen[] = [];

  const bridge: FakeBridge = {
    invoke: vi.fn(async () => null),
    dialog: vi.fn(async () => null),
    startDragging: vi.fn(async () => undefined),
    unlistenCalls: 0,
    listenMode: "now",
    unlistenStopsDelivery: true,

    listen(event: string, handler: Handler) {
      listened.push(event);
      const register = (): Unlisten => {
        let set = handlers.get(event);
        if (!set) handlers.set(event, (set = new Set()));
        set.add(handler);
        return () => {
          bridge.unlistenCalls += 1;
          if (bridge.unlistenStopsDelivery) set.delete(handler);
        };
      };
      if (bridge.listenMode === "now") return register();
      return new Promise<Unlisten>((resolve, reject) => {
        pending.push({ resolve, reject, register });
      });
    },

    listenedEvents: () => [...listened],

    emit(event: string, payload: unknown = null) {
      for (const handler of handlers.get(event) ?? []) handler(payload);
    },

    confirmListens() {
      const now = pending;
      pending = [];
      for (const p of now) p.resolve(p.register());
    },

    failListens(error: unknown) {
      const now = pending;
      pending = [];
      for (const p of now) p.reject(error);
    },
  };

  globalThis.__velloxBridge = bridge;
  return bridge;
}

export function removeFakeBridge(): void {
  delete globalThis.__velloxBridge;
}

/** Lets every settled promise run its callbacks. */
export function flushPromises(): Promise<void> {
  return new Promise((resolve) => setTimeout(resolve, 0));
}
