// The back end as the page sees it in tests: one handler per command, and a
// record of every call.
import { installFakeBridge, type FakeBridge } from "./fakeBridge";

export type Handler = (args: Record<string, unknown>) => unknown;

export interface FakeBackend {
  bridge: FakeBridge;
  calls: { command: string; args: Record<string, unknown> }[];
  on(command: string, handler: Handler): void;
  callsOf(command: string): Record<string, unknown>[];
}

/** Commands without a handler answer null; a handler that throws rejects with what it threw. */
export function installFakeBackend(handlers: Record<string, Handler> = {}): FakeBackend {
  const bridge = installFakeBridge();
  const table = new Map(Object.entries(handlers));
  const calls: FakeBackend["calls"] = [];
  bridge.invoke.mockImplementation(async (command: string, payload: unknown) => {
    const args = (payload ?? {}) as Record<string, unknown>;
    calls.push({ command, args });
    const handler = table.get(command);
    return handler ? handler(args) : null;
  });
  return {
    bridge,
    calls,
    on: (command, handler) => void table.set(command, handler),
    callsOf: (command) => calls.filter((c) => c.command === command).map((c) => c.args),
  };
}

export function backendError(code: string, message: string, detail?: string) {
  return detail === undefined ? { code, message } : { code, message, detail };
}

/** Runs pending timers and promise callbacks until nothing more is queued. */
export async function settle(vi: { advanceTimersByTimeAsync(ms: number): Promise<unknown> }, ms = 0): Promise<void> {
  await vi.advanceTimersByTimeAsync(ms);
  for (let i = 0; i < 10; i++) await Promise.resolve();
}
