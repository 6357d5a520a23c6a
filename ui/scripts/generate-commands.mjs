// Writes two files of src/shared/client from the command manifest of the
// back end (src/commands/manifest.json): commandMap.generated.ts, the type of
// every command's arguments and answer and how each runs and who may call
// it; commands.generated.ts, one function per command. Run by the type
// check, the build and the tests (through vite.config.ts), with the event
// names and payload types (generate-events.mjs); a file is written only when
// its text changes.
import { existsSync, readFileSync, writeFileSync } from "node:fs";
import { dirname, resolve } from "node:path";
import { fileURLToPath } from "node:url";
import { generateEvents } from "./generate-events.mjs";

const ui = resolve(dirname(fileURLToPath(import.meta.url)), "..");
export const manifestPath = resolve(ui, "../src/commands/manifest.json");
const clientPath = resolve(ui, "src/shared/client");

// Type names that are not the client's own types.
const BUILT_IN = new Set(["Uint8Array", "Record"]);

const camelCase = (name) => name.replace(/_([a-z0-9])/g, (_, c) => c.toUpperCase());

function splitArgument(text) {
  const colon = text.indexOf(": ");
  return [text.slice(0, colon), text.slice(colon + 2)];
}

function argumentsType(command) {
  if (command.args === "bytes") return "Uint8Array";
  if (command.args.length === 0) return "Record<string, never>";
  return `{ ${command.args.map((a) => splitArgument(a).join(": ")).join("; ")} }`;
}

// A command that answers nothing the page looks at resolves to nothing.
function functionSource(command) {
  const doc = command.doc ? [`/** ${command.doc} */`] : [];
  const name = camelCase(command.name);
  const args = command.args === "bytes" ? [["body", "Uint8Array"]] : command.args.map(splitArgument);
  const params = args.map(([key, type]) => `${key}: ${type}`).join(", ");
  const payload = command.args === "bytes" ? ", body" : args.length ? `, { ${args.map(([key]) => key).join(", ")} }` : "";
  const call = `command("${command.name}"${payload})`;
  if (command.result === "void")
    return [...doc, `export const ${name} = async (${params}): Promise<void> => {`, `  await ${call};`, "};"];
  return [...doc, `export const ${name} = (${params}) => ${call};`];
}

const HEADER = "// Generated from src/commands/manifest.json by scripts/generate-commands.mjs; edit the manifest.";

export function commandMapSource(manifest) {
  const types = new Set();
  for (const command of manifest.commands)
    for (const text of [argumentsType(command), command.result])
      for (const name of text.match(/\b[A-Z]\w*/g) ?? []) if (!BUILT_IN.has(name)) types.add(name);
  const json = (value) => JSON.stringify(value);
  return [
    HEADER,
    "",
    `import type {\n${[...types].sort().map((t) => `  ${t},`).join("\n")}\n} from "./types";`,
    "",
    "/** Every command's named arguments (or raw body) and its answer. */",
    "export interface CommandMap {",
    ...manifest.commands.map((c) => `  ${c.name}: { args: ${argumentsType(c)}; result: ${c.result} };`),
    "}",
    "",
    "export type CommandName = keyof CommandMap;",
    "",
    "/** How each command runs, whether it writes into the storage, and the windows that may call it. */",
    "export const COMMANDS = {",
    ...manifest.commands.map(
      (c) => `  ${c.name}: { kind: ${json(c.kind)}, writes: ${json(c.writes ?? false)}, windows: ${json(c.windows)} },`,
    ),
    "} as const;",
    "",
  ].join("\n");
}

export function commandsSource(manifest) {
  const types = new Set();
  for (const command of manifest.commands) {
    const params = command.args === "bytes" ? [] : command.args.map((a) => splitArgument(a)[1]);
    for (const text of params)
      for (const name of text.match(/\b[A-Z]\w*/g) ?? []) if (!BUILT_IN.has(name)) types.add(name);
  }
  const typeImport = types.size
    ? [`import type {\n${[...types].sort().map((t) => `  ${t},`).join("\n")}\n} from "./types";`]
    : [];
  return [
    HEADER,
    "",
    'import { command } from "./callCommand";',
    ...typeImport,
    "",
    ...manifest.commands.flatMap((c) => [...functionSource(c), ""]),
  ].join("\n");
}

function writeIfChanged(path, source) {
  if (existsSync(path) && readFileSync(path, "utf8") === source) return;
  writeFileSync(path, source);
}

export function generateCommands() {
  const manifest = JSON.parse(readFileSync(manifestPath, "utf8"));
  writeIfChanged(resolve(clientPath, "commandMap.generated.ts"), commandMapSource(manifest));
  writeIfChanged(resolve(clientPath, "commands.generated.ts"), commandsSource(manifest));
  generateEvents();
}

if (process.argv[1] === fileURLToPath(import.meta.url)) generateCommands();
