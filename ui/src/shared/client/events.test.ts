import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { flushPromises, installFakeBridge, removeFakeBridge, type FakeBridge } from "../../test/fakeBridge";
import { ApiError } from "./apiError";
import {
  EVENTS,
  holdSubscription,
  onBackupProgress,
  onCloseRequested,
  onHideRequested,
  onOpenMemo,
  onSessionEnding,
  onStickiesClosed,
  onStickyReload,
  onStorageChanged,
  onStorageMoveProgress,
  onTrashReturned,
  type Unsubscribe,
} from "./events";

let bridge: FakeBridge;
beforeEach(() => {
  bridge = installFakeBridge();
});
afterEach(removeFakeBridge);

// Handlers differ in what they take; the table checks that at run time.
type Subscribe = (handler: (...args: any[]) => void) => Promise<Unsubscribe>;

const batch = { changes: [{ kind: "renamed", from: "b.md", to: "c/b.md" }], rescan: false };
const returned = { items: [{ type: "memo", path: "a.md" }], images: 2 };
const moveProgress = { stage: "copy", done: 3, total: 10, backupName: null };

// [subscription, event, payload sent, arguments the handler receives]
const table: [string, Subscribe, string, unknown, unknown[]][] = [
  ["onStorageChanged", onStorageChanged, "vellox://storage-changed", batch, [batch]],
  ["onTrashReturned", onTrashReturned, "vellox://trash-returned", returned, [returned]],
  ["onStickiesClosed", onStickiesClosed, "vellox://stickies-closed", "메모 2개가 삭제되어 스티커 2개를 닫았습니다", ["메모 2개가 삭제되어 스티커 2개를 닫았습니다"]],
  ["onStickyReload", onStickyReload, "vellox://sticky-reload", null, []],
  ["onOpenMemo", onOpenMemo, "vellox://open-memo", { path: "a/b.md" }, ["a/b.md"]],
  ["onBackupProgress", onBackupProgress, "vellox://backup-progress", 42, [42]],
  ["onStorageMoveProgress", onStorageMoveProgress, "vellox://storage-move-progress", moveProgress, [moveProgress]],
  ["onCloseRequested", onCloseRequested, "vellox://close-requested", null, []],
  ["onHideRequested", onHideRequested, "vellox://hide-requested", { notice: true }, [{ notice: true }]],
  ["onSessionEnding", onSessionEnding, "vellox://session-ending", null, []],
];

describe("subscriptions", () => {
  it("cover the ten events", () => {
    expect(table.map(([, , event]) => event).sort()).toStrictEqual(Object.values(EVENTS).sort());
  });

  it.each(table)("%s listens to %s and hands the handler its part", async (_name, subscribe, event, payload, args) => {
    const handler = vi.fn();
    await subscribe(handler);
    expect(bridge.listenedEvents()).toStrictEqual([event]);
    bridge.emit(event, payload);
    expect(handler.mock.calls).toStrictEqual([args]);
  });

  it.each(table)("%s stops at unsubscribe even while the shell still delivers", async (_name, subscribe, event, payload) => {
    bridge.unlistenStopsDelivery = false;
    const handler = vi.fn();
    const unsubscribe = await subscribe(handler);
    unsubscribe();
    bridge.emit(event, payload);
    expect(handler).not.toHaveBeenCalled();
    expect(bridge.unlistenCalls).toBe(1);
  });

  it("tells the shell once however often it is unsubscribed", async () => {
    const unsubscribe = await onCloseRequested(() => undefined);
    unsubscribe();
    unsubscribe();
    expect(bridge.unlistenCalls).toBe(1);
  });

  it("resolves only once the shell confirms the registration", async () => {
    bridge.listenMode = "later";
    let resolved = false;
    const pending = onSessionEnding(() => undefined).then((u) => {
      resolved = true;
      return u;
    });
    await flushPromises();
    expect(resolved).toBe(false);
    bridge.confirmListens();
    await pending;
    expect(resolved).toBe(true);
  });

  it("keeps other subscriptions of the same event", async () => {
    const first = vi.fn();
    const second = vi.fn();
    const unsubscribeFirst = await onBackupProgress(first);
    await onBackupProgress(second);
    unsubscribeFirst();
    bridge.emit("vellox://backup-progress", 7);
    expect(first).not.toHaveBeenCalled();
    expect(second).toHaveBeenCalledWith(7);
  });

  it("ignores an open-memo payload without a path", async () => {
    const handler = vi.fn();
    await onOpenMemo(handler);
    bridge.emit("vellox://open-memo", {});
    bridge.emit("vellox://open-memo", null);
    expect(handler).not.toHaveBeenCalled();
  });

  it.each([
    ["a plain-text refusal", "Command listen not allowed by ACL"],
    ["an exception", new Error("no view")],
  ])("rejects %s of the registration as an ApiError labelled listen", async (_what, rejection) => {
    bridge.listenMode = "later";
    const pending = onStorageChanged(() => undefined);
    bridge.failListens(rejection);
    const error = await pending.catch((e: unknown) => e);
    expect(error).toBeInstanceOf(ApiError);
    expect(error).toMatchObject({ code: "UNKNOWN", command: "listen" });
  });

  it("rejects with an ApiError labelled listen when the page has no bridge", async () => {
    removeFakeBridge();
    await expect(onStorageChanged(() => undefined)).rejects.toMatchObject({ code: "UNKNOWN", command: "listen" });
  });
});

describe("holdSubscription", () => {
  it("cancelled before the registration resolves: ends it on arrival, handler never runs", async () => {
    bridge.listenMode = "later";
    const handler = vi.fn();
    const cancel = holdSubscription(onOpenMemo(handler));
    cancel();
    bridge.confirmListens();
    await flushPromises();
    expect(bridge.unlistenCalls).toBe(1);
    bridge.emit("vellox://open-memo", { path: "a.md" });
    expect(handler).not.toHaveBeenCalled();
  });

  it("cancelled afterwards: ends it at once", async () => {
    const handler = vi.fn();
    const cancel = holdSubscription(onOpenMemo(handler));
    await flushPromises();
    bridge.emit("vellox://open-memo", { path: "a.md" });
    expect(handler).toHaveBeenCalledTimes(1);
    cancel();
    expect(bridge.unlistenCalls).toBe(1);
    bridge.emit("vellox://open-memo", { path: "b.md" });
    expect(handler).toHaveBeenCalledTimes(1);
  });

  it("cancelling twice ends the subscription once", async () => {
    const cancel = holdSubscription(onCloseRequested(() => undefined));
    await flushPromises();
    cancel();
    cancel();
    expect(bridge.unlistenCalls).toBe(1);
  });

  it("reports a failed registration as an ApiError labelled listen", async () => {
    bridge.listenMode = "later";
    const onError = vi.fn();
    holdSubscription(onStorageChanged(() => undefined), onError);
    bridge.failListens("Command listen not allowed by ACL");
    await flushPromises();
    expect(onError).toHaveBeenCalledTimes(1);
    expect(onError.mock.calls[0]![0]).toMatchObject({ code: "UNKNOWN", command: "listen" });
  });

  it("stays silent about a failure after it was cancelled", async () => {
    bridge.listenMode = "later";
    const onError = vi.fn();
    const cancel = holdSubscription(onStorageChanged(() => undefined), onError);
    cancel();
    bridge.failListens("gone");
    await flushPromises();
    expect(onError).not.toHaveBeenCalled();
  });
});
