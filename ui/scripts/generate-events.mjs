// Writes src/shared/client/events.generated.ts from the back end's list of
// events (src/events/events.json): `EVENTS`, each event's name under its
// camelCase key, and `EventPayloads`, the type of each event's payload. Run
// with the command files (generate-commands.mjs); written only when its text
// changes.
import { existsSync, readFileSync, writeFileSync } from "node:fs";
import { dirname, resolve } from "node:path";
import { fileURLToPath } from "node:url";

const ui = resolve(dirname(fileURLToPath(import.meta.url)), "..");
export const eventListPath = resolve(ui, "../src/events/events.json");
const outputPath = resolve(ui, "src/shared/client/events.generated.ts");

export function eventsSource(list) {
  const types = new Set();
  for (const event of list.events)
    for (const name of event.payload.match(/\b[A-Z]\w*/g) ?? []) types.add(name);
  const typeImport = types.size
    ? [`import type {\n${[...types].sort().map((t) => `  ${t},`).join("\n")}\n} from "./types";`, ""]
    : [];
  return [
    "// Generated from src/events/events.json by scripts/generate-events.mjs; edit the list.",
    "",
    ...typeImport,
    "export const EVENTS = {",
    ...list.events.map((e) => `  ${e.key}: ${JSON.stringify(e.name)},`),
    "} as const;",
    "",
    "export type EventName = (typeof EVENTS)[keyof typeof EVENTS];",
    "",
    "/** What each event carries. */",
    "export interface EventPayloads {",
    ...list.events.map((e) => `  ${JSON.stringify(e.name)}: ${e.payload};`),
    "}",
    "",
  ].join("\n");
}

export function generateEvents() {
  const source = eventsSource(JSON.parse(readFileSync(eventListPath, "utf8")));
  if (existsSync(outputPath) && readFileSync(outputPath, "utf8") === source) return;
  writeFileSync(outputPath, source);
}

if (process.argv[1] === fileURLToPath(import.meta.url)) generateEvents();
