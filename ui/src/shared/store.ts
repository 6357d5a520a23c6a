// The pages keep their state in small observable stores: a plain state
// object, a setter that merges a partial object, a getter and
// subscriptions. zustand's vanilla store is exactly that and needs no React,
// so the sticky-note page can use it too.
//
// Every store remembers the state it started with, so that a test can put
// the whole page back to its start in one call. State is replaced, never
// changed in place: the starting object stays as it was.

import { createStore as createVanillaStore, type StoreApi } from "zustand/vanilla";

export type Store<T> = StoreApi<T>;

const backToStart: (() => void)[] = [];

export function createStore<T extends object>(initial: T): Store<T> {
  const store = createVanillaStore<T>()(() => initial);
  backToStart.push(() => store.setState(initial, true));
  return store;
}

/** Puts every store made so far back to the state it was made with. */
export function resetAllStores(): void {
  for (const reset of backToStart) reset();
}
