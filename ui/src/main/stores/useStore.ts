import { useStore as useZustandStore } from "zustand";
import type { Store } from "../../shared";

/** A component's view of one slice of a store; it re-renders when the slice changes. */
export function useStore<T, S>(store: Store<T>, select: (state: T) => S): S {
  return useZustandStore(store, select);
}
