// The pages keep their state in small observable stores: a plain state
// object, a setter that merges a partial object, a getter and
// subscriptions. zustand's vanilla store is exactly that and needs no React,
// so the sticky-note page can use it too.

import { createStore as createVanillaStore, type StoreApi } from "zustand/vanilla";

export type Store<T> = StoreApi<T>;

export function createStore<T extends object>(initial: T): Store<T> {
  return createVanillaStore<T>()(() => initial);
}
