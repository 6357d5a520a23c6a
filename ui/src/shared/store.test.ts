import { describe, expect, it, vi } from "vitest";
import { createStore } from "./store";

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
});
