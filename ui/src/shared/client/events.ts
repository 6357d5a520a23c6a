// The back end's events and one subscription function for each.

import { ApiError, toApiError } from "./apiError";
import { getBridge, type Unlisten } from "./bridge";
import { EVENTS, type EventName, type EventPayloads } from "./events.generated";
import type { ChangeBatch, HideRequest, ReturnedBundles, StorageMoveProgress } from "./types";

// The names and payload types come from the back end's list of events
// (src/events/events.json).
export { EVENTS, type EventName, type EventPayloads };

/** The label of failed registrations. */
export const LISTEN_LABEL = "listen";

/** Ends one subscription; calling it again does nothing. */
export type Unsubscribe = () => void;

/**
 * Registers `deliver` for `event` and resolves, once the shell has confirmed
 * the registration, to the function that ends it. That function drops the
 * handler here first, so no payload that is already on its way reaches it,
 * and then tells the shell.
 */
async function subscribe<E extends EventName>(
  event: E,
  deliver: (payload: EventPayloads[E]) => void,
): Promise<Unsubscribe> {
  let active = true;
  let unlisten: Unlisten;
  try {
    unlisten = await getBridge().listen(event, (payload) => {
      if (active) deliver(payload as EventPayloads[E]);
    });
  } catch (error) {
    throw toApiError(error, LISTEN_LABEL);
  }
  return () => {
    if (!active) return;
    active = false;
    try {
      // A shell that answers the unlisten asynchronously may reject; the
      // handler is already gone here, so there is nothing left to undo.
      const pending: unknown = unlisten();
      if (pending instanceof Promise) pending.catch(() => undefined);
    } catch {
      // as above
    }
  };
}

export const onStorageChanged = (handler: (batch: ChangeBatch) => void) =>
  subscribe(EVENTS.storageChanged, (payload) => handler(payload));

export const onTrashReturned = (handler: (returned: ReturnedBundles) => void) =>
  subscribe(EVENTS.trashReturned, (payload) => handler(payload));

/** The handler receives the notice text. */
export const onStickiesClosed = (handler: (notice: string) => void) =>
  subscribe(EVENTS.stickiesClosed, (payload) => handler(String(payload)));

// Addressed to one sticky window by its label; the shell delivers such events
// to that window's view only, so a plain subscription hears just its own.
export const onStickyReload = (handler: () => void) =>
  subscribe(EVENTS.stickyReload, () => handler());

/** The handler receives the memo path of the sticky note. */
export const onOpenMemo = (handler: (path: string) => void) =>
  subscribe(EVENTS.openMemo, (payload) => {
    const path = (payload as { path?: unknown } | null)?.path;
    if (typeof path === "string") handler(path);
  });

/** The handler receives the whole percent, 0 to 100. */
export const onBackupProgress = (handler: (percent: number) => void) =>
  subscribe(EVENTS.backupProgress, (payload) => handler(Number(payload)));

export const onStorageMoveProgress = (handler: (progress: StorageMoveProgress) => void) =>
  subscribe(EVENTS.storageMoveProgress, (payload) => handler(payload));

export const onCloseRequested = (handler: () => void) =>
  subscribe(EVENTS.closeRequested, () => handler());

export const onHideRequested = (handler: (request: HideRequest) => void) =>
  subscribe(EVENTS.hideRequested, (payload) => handler(payload));

export const onSessionEnding = (handler: () => void) =>
  subscribe(EVENTS.sessionEnding, () => handler());

/**
 * Holds a subscription for a caller that may give up before the shell has
 * confirmed it (a component removed early). Returns the cancel function:
 * cancelled before the registration resolves, the subscription is ended as
 * soon as it arrives; cancelled afterwards, it is ended at once. A failed
 * registration goes to `onError` unless the caller has already cancelled.
 */
export function holdSubscription(
  pending: Promise<Unsubscribe>,
  onError?: (error: ApiError) => void,
): () => void {
  let cancelled = false;
  let unsubscribe: Unsubscribe | null = null;
  pending.then(
    (ready) => {
      if (cancelled) ready();
      else unsubscribe = ready;
    },
    (error: unknown) => {
      if (!cancelled) onError?.(toApiError(error, LISTEN_LABEL));
    },
  );
  return () => {
    if (cancelled) return;
    cancelled = true;
    const ready = unsubscribe;
    unsubscribe = null;
    ready?.();
  };
}
