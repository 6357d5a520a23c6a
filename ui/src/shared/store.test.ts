import { describe, expect, it, vi } from "vitest";
import { createStore, resetAllStores } from "./store";

describe("createStore", () => {
  it("merges partial updates and tells subscribers", () => {
    const store = createStore({ a: 1, b: "x" });
    const seen = vi.fn();
    const stop = store.subscribe(seen);
    store.setState({ a: 2 });
    expect(store.getState()).toEqual({ a: 2, b: "x" });
    expect(seen).toHaveBeenCalledWith({ a: 2, b: "x" }, { a: 1, b: "x" });
    stop();
    store.setState({ b: "y" });
    expect(seen).toHaveBeenCalledTimes(1);
  });

  it("puts every store back to its first state, and tells subscribers", () => {
    const first = createStore({ n: 0, names: [] as string[] });
    const second = createStore<{ open: string | null }>({ open: null });
    first.setState({ n: 3, names: ["a"] });
    second.setState({ open: "x" });
    const seen = vi.fn();
    first.subscribe(seen);
    resetAllStores();
    expect(first.getState()).toEqual({ n: 0, names: [] });
    expect(second.getState()).toEqual({ open: null });
    expect(seen).toHaveBeenCalledTimes(1);
  });

  it("drops members that were added after the start", () => {
    const store = createStore<{ a: number; b?: string }>({ a: 1 });
    store.setState({ b: "later" });
    resetAllStores();
    expect(store.getState()).toEqual({ a: 1 });
  });
});
