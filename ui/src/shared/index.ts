// The module both pages share.
import "./theme.css";
import "./global.css";

export * from "./client";
export * from "./memo/lines";
export * from "./memo/document";
export { createStore, type Store } from "./store";
export * from "./keys";
