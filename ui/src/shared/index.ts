// The module both pages share.
import "./global.css";

export * from "./client";
