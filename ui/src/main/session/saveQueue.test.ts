import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { type SaveQueueDeps, SaveQueue } from "./saveQueue";

function makeQueue(overrides: Partial<SaveQueueDeps> = {}) {
  let composing = false;
  let runnable = true;
  const saved: { key: string; lines: string[] }[] = [];
  const failures: unknown[] = [];
  const unsaved: boolean[] = [];
  let fail: unknown = null;
  const queue = new SaveQueue({
    save: async (key, lines) => {
      if (fail) throw fail;
      saved.push({ key, lines });
      return { written: true, convertedToUtf8: false };
    },
    isComposing: () => composing,
    onSaving: () => undefined,
    onSaved: () => undefined,
    onFailed: (_key, error) => void failures.push(error),
    onUnsavedChange: (flag) => void unsaved.push(flag),
    canRun: () => runnable,
    ...overrides,
  });
  return {
    queue,
    saved,
    failures,
    unsaved,
    compose: (on: boolean) => void (composing = on),
    setRunnable: (on: boolean) => void (runnable = on),
    failWith: (error: unknown) => void (fail = error),
  };
}

const text = (t: string) => () => [t];

describe("SaveQueue", () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  it("writes once per pause in typing, with the latest text", async () => {
    const q = makeQueue();
    for (let i = 0; i < 20; i++) {
      q.queue.change("a.md", text(`v${i}`));
      await vi.advanceTimersByTimeAsync(500);
    }
    expect(q.saved).toEqual([]);
    await vi.advanceTimersByTimeAsync(1000);
    expect(q.saved).toEqual([{ key: "a.md", lines: ["v19"] }]);
    expect(q.unsaved).toEqual([true, false]);
  });

  it("reads the lines when the save starts, not when it was scheduled", async () => {
    const q = makeQueue();
    let current = "first";
    q.queue.change("a.md", () => [current]);
    current = "later";
    await vi.advanceTimersByTimeAsync(1000);
    expect(q.saved[0].lines).toEqual(["later"]);
  });

  it.each([
    ["ends early: the save goes out when the composition ends", 1500, ["한"]],
    ["runs on: the save goes out 3,000 ms after the last change", null, ["한"]],
  ])("waits for an input-method composition that %s", async (_name, endAt, lines) => {
    const q = makeQueue();
    q.compose(true);
    q.queue.change("a.md", text("한"));
    await vi.advanceTimersByTimeAsync(1000);
    expect(q.saved).toEqual([]);
    if (endAt !== null) {
      await vi.advanceTimersByTimeAsync(endAt - 1000);
      q.compose(false);
      q.queue.compositionEnded();
      await vi.advanceTimersByTimeAsync(0);
      expect(q.saved).toEqual([{ key: "a.md", lines }]);
    } else {
      await vi.advanceTimersByTimeAsync(1999);
      expect(q.saved).toEqual([]);
      await vi.advanceTimersByTimeAsync(1);
      expect(q.saved).toEqual([{ key: "a.md", lines }]);
    }
  });

  it("retries a failed save every 10,000 ms until it succeeds, and a change replaces the retry", async () => {
    const q = makeQueue();
    q.failWith({ code: "DISK_FULL", message: "x" });
    q.queue.change("a.md", text("1"));
    await vi.advanceTimersByTimeAsync(1000);
    expect(q.failures).toHaveLength(1);
    await vi.advanceTimersByTimeAsync(10_000 + 1000);
    expect(q.failures).toHaveLength(2);
    expect(q.queue.failures()).toEqual([{ path: "a.md", error: { code: "DISK_FULL", message: "x" } }]);
    q.failWith(null);
    q.queue.change("a.md", text("2"));
    await vi.advanceTimersByTimeAsync(1000);
    expect(q.saved).toEqual([{ key: "a.md", lines: ["2"] }]);
    await vi.advanceTimersByTimeAsync(30_000);
    expect(q.saved).toHaveLength(1);
    expect(q.queue.hasUnsaved()).toBe(false);
  });

  it("waits before each retry as long as its owner says for the failure and how many ran in a row, counting afresh after one goes through", async () => {
    const asked: number[] = [];
    const q = makeQueue({
      retryDelayMs: (error, inARow) => {
        asked.push(inARow);
        return (error as { code: string }).code === "FILE_IN_USE" ? 500 * inARow : undefined;
      },
    });
    q.failWith({ code: "FILE_IN_USE", message: "x" });
    q.queue.change("a.md", text("1"));
    await vi.advanceTimersByTimeAsync(1000);
    // Tries at 1,000 ms after the change, then 500, 1,000 and 1,500 ms after each failure.
    for (const [wait, tries] of [
      [500, 2],
      [1000, 3],
      [1500, 4],
    ]) {
      await vi.advanceTimersByTimeAsync(wait - 1);
      expect(q.failures).toHaveLength(tries - 1);
      await vi.advanceTimersByTimeAsync(1);
      expect(q.failures).toHaveLength(tries);
    }
    q.failWith(null);
    await vi.advanceTimersByTimeAsync(2000);
    expect(q.saved).toEqual([{ key: "a.md", lines: ["1"] }]);
    expect(asked).toEqual([1, 2, 3, 4]);
    // A failure of another kind waits the queue's own interval, and the count starts again.
    q.failWith({ code: "DISK_FULL", message: "x" });
    q.queue.change("a.md", text("2"));
    await vi.advanceTimersByTimeAsync(1000);
    expect(asked).toEqual([1, 2, 3, 4, 1]);
    await vi.advanceTimersByTimeAsync(9_999);
    expect(q.failures).toHaveLength(5);
    await vi.advanceTimersByTimeAsync(1);
    expect(q.failures).toHaveLength(6);
  });

  it("keeps a change made while its save runs unsaved, with a save of its own", async () => {
    let release: () => void = () => undefined;
    const saved: string[][] = [];
    const queue = new SaveQueue({
      save: (_key, lines) =>
        new Promise((resolve) => {
          saved.push(lines);
          release = () => resolve({ written: true, convertedToUtf8: false });
        }),
      isComposing: () => false,
      onSaving: () => undefined,
      onSaved: () => undefined,
      onFailed: () => undefined,
      onUnsavedChange: () => undefined,
    });
    queue.change("a.md", text("1"));
    await vi.advanceTimersByTimeAsync(1000);
    queue.change("a.md", text("2"));
    release();
    await vi.advanceTimersByTimeAsync(0);
    expect(queue.hasUnsaved("a.md")).toBe(true);
    await vi.advanceTimersByTimeAsync(1000);
    release();
    await vi.advanceTimersByTimeAsync(0);
    expect(saved).toEqual([["1"], ["2"]]);
    expect(queue.hasUnsaved()).toBe(false);
  });

  it("holds a key until it is released, then writes at once", async () => {
    const q = makeQueue();
    q.queue.hold("a.md");
    q.queue.change("a.md", text("1"));
    await vi.advanceTimersByTimeAsync(5000);
    await q.queue.flush();
    expect(q.saved).toEqual([]);
    await q.queue.release("a.md");
    expect(q.saved).toEqual([{ key: "a.md", lines: ["1"] }]);
  });

  it("leaves a key that its failure handler held without a retry until it is released", async () => {
    let queue: SaveQueue | null = null;
    const q = makeQueue({ onFailed: (key) => queue?.hold(key) });
    queue = q.queue;
    q.failWith(new Error("바뀌었음"));
    q.queue.change("a.md", text("mine"));
    await vi.advanceTimersByTimeAsync(1000);
    expect(vi.getTimerCount()).toBe(0);
    q.failWith(null);
    await vi.advanceTimersByTimeAsync(60_000);
    expect(q.saved).toEqual([]);
    await q.queue.release("a.md");
    expect(q.saved).toEqual([{ key: "a.md", lines: ["mine"] }]);
  });

  it("forgets a discarded key", async () => {
    const q = makeQueue();
    q.queue.change("a.md", text("1"));
    q.queue.discard("a.md");
    await vi.advanceTimersByTimeAsync(5000);
    expect(q.saved).toEqual([]);
    expect(q.unsaved).toEqual([true, false]);
  });

  it("forgets every key and clears every timer when stopped: waiting, retrying, composing and held", async () => {
    const q = makeQueue();
    q.failWith(new Error("디스크 가득"));
    q.queue.change("retrying.md", text("1"));
    await vi.advanceTimersByTimeAsync(1000);
    q.failWith(null);
    q.compose(true);
    q.queue.change("composing.md", text("2"));
    await vi.advanceTimersByTimeAsync(1000);
    q.queue.change("waiting.md", text("3"));
    q.queue.change("held.md", text("4"));
    q.queue.hold("held.md");
    q.queue.stop();
    expect(vi.getTimerCount()).toBe(0);
    expect(q.queue.hasUnsaved()).toBe(false);
    expect(q.queue.isHeld("held.md")).toBe(false);
    q.compose(false);
    q.queue.compositionEnded();
    await vi.advanceTimersByTimeAsync(60_000);
    expect(q.saved).toEqual([]);
    expect(q.unsaved).toEqual([true, false]);
  });

  it("never writes a key whose storage is not connected; the text stays for later", async () => {
    const q = makeQueue();
    q.setRunnable(false);
    q.queue.change("a.md", text("1"));
    await vi.advanceTimersByTimeAsync(60_000);
    await q.queue.flush();
    expect(q.saved).toEqual([]);
    expect(q.queue.hasUnsaved()).toBe(true);
    expect(q.queue.pendingLines("a.md")).toEqual(["1"]);
    q.setRunnable(true);
    await q.queue.flush("a.md");
    expect(q.saved).toEqual([{ key: "a.md", lines: ["1"] }]);
  });

  it("runs exclusive operations in order with the saves queued before them", async () => {
    const q = makeQueue();
    const order: string[] = [];
    q.queue.change("a.md", () => {
      order.push("save");
      return ["1"];
    });
    const flushed = q.queue.flush();
    const op = q.queue.runExclusive(async () => {
      order.push("move");
      return 7;
    });
    await flushed;
    expect(await op).toBe(7);
    await expect(q.queue.runExclusive(async () => Promise.reject(new Error("no")))).rejects.toThrow("no");
    expect(await q.queue.runExclusive(() => "still going")).toBe("still going");
    expect(order).toEqual(["save", "move"]);
  });

  describe("rekey", () => {
    it("moves unsaved lines to the new key so that one file has one writer", async () => {
      const q = makeQueue();
      q.queue.change("old", text("typed"));
      q.queue.rekey("old", "new");
      expect(q.queue.hasUnsaved("old")).toBe(false);
      expect(q.queue.pendingLines("new")).toEqual(["typed"]);
      await vi.advanceTimersByTimeAsync(1000);
      expect(q.saved).toEqual([{ key: "new", lines: ["typed"] }]);
    });

    it("keeps the lines changed last when both keys hold some", () => {
      const q = makeQueue();
      q.queue.change("new", text("older"));
      q.queue.change("old", text("newer"));
      q.queue.rekey("old", "new");
      expect(q.queue.pendingLines("new")).toEqual(["newer"]);
      q.queue.change("old", text("stale"));
      q.queue.change("new", text("fresh"));
      q.queue.rekey("old", "new");
      expect(q.queue.pendingLines("new")).toEqual(["fresh"]);
    });

    it("carries a hold along", async () => {
      const q = makeQueue();
      q.queue.hold("old");
      q.queue.change("old", text("x"));
      q.queue.rekey("old", "new");
      await vi.advanceTimersByTimeAsync(5000);
      expect(q.saved).toEqual([]);
      await q.queue.release("new");
      expect(q.saved).toEqual([{ key: "new", lines: ["x"] }]);
    });
  });
});
