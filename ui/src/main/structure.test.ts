// The folders of the main page import one another only as docs/page.md
// allows, and the allowed imports form no cycle. Their modules keep what
// changes in stores, where a test's reset finds it.
import ts from "typescript";
import { describe, expect, it } from "vitest";
import pageDoc from "../../../docs/page.md?raw";

const TOP = "(page)";

/** Every file of the page by its path below src/main, with its text. */
const files = new Map(
  Object.entries(
    import.meta.glob<string>("./**/*.{ts,tsx,css,svg}", { query: "?raw", import: "default", eager: true }),
  ).map(([path, text]) => [path.slice(2), text]),
);

/** The table of docs/page.md: each folder with the folders it may import. */
function readTable(): Map<string, string[] | "all"> {
  const cells = pageDoc
    .split("\n")
    .map((line) => line.split("|").map((c) => c.trim()))
    .filter((c) => /^`[^`]+`$/.test(c[1] ?? ""));
  const folders = cells.map((c) => c[1].slice(1, -1));
  return new Map(
    cells.map((c, i): [string, string[] | "all"] => {
      const may = c[3] ?? "";
      if (may === "every folder") return [folders[i], "all"];
      if (may === `every folder but \`${TOP}\``) return [folders[i], folders.filter((f) => f !== TOP && f !== folders[i])];
      return [folders[i], [...may.matchAll(/`([^`]+)`/g)].map((m) => m[1])];
    }),
  );
}

const isTest = (path: string) => /\.test\.tsx?$/.test(path) || path.startsWith("test/");

/** A module path as the page imports it, without its extension, from the folder `from`. */
function resolveImport(from: string, specifier: string): string {
  const parts = from === "" ? [] : from.split("/");
  for (const part of specifier.split("/")) {
    if (part === "..") {
      if (parts.length === 0 || parts[parts.length - 1] === "..") parts.push("..");
      else parts.pop();
    }
    else if (part !== ".") parts.push(part);
  }
  return parts.join("/");
}

const dirOf = (path: string) => path.slice(0, Math.max(path.lastIndexOf("/"), 0));
const folderOf = (path: string) => (path.includes("/") ? path.slice(0, path.indexOf("/")) : TOP);

/** Every import of one page file into another page folder: [file, imported file]. */
function crossings(): [string, string][] {
  const out: [string, string][] = [];
  for (const [file, source] of files) {
    if (isTest(file) || !/\.tsx?$/.test(file)) continue;
    for (const { fileName } of ts.preProcessFile(source, true, true).importedFiles) {
      if (!fileName.startsWith(".")) continue;
      const target = resolveImport(dirOf(file), fileName);
      if (target.startsWith("..")) continue;
      if (folderOf(file) !== folderOf(target)) out.push([file, target]);
    }
  }
  return out;
}

function allowed(table: Map<string, string[] | "all">, from: string, to: string): boolean {
  const may = table.get(from);
  return may === "all" || (may?.includes(to) ?? false);
}

/** The folders of one cycle among the table's rows, or null. */
function cycleIn(table: Map<string, readonly string[] | "all">): string[] | null {
  const state = new Map<string, "open" | "done">();
  const path: string[] = [];
  const visit = (folder: string): string[] | null => {
    if (state.get(folder) === "done") return null;
    if (state.get(folder) === "open") return [...path.slice(path.indexOf(folder)), folder];
    state.set(folder, "open");
    path.push(folder);
    const may = table.get(folder);
    for (const next of may === "all" ? [] : (may ?? [])) {
      const found = visit(next);
      if (found) return found;
    }
    path.pop();
    state.set(folder, "done");
    return null;
  };
  for (const folder of table.keys()) {
    const found = visit(folder);
    if (found) return found;
  }
  return null;
}

describe("the page's folders", () => {
  const table = readTable();

  it("are all in the table of docs/page.md, and the table names no other", () => {
    const onDisk = new Set([...files.keys()].filter((f) => !isTest(f)).map(folderOf));
    expect([...table.keys()].sort()).toStrictEqual([...onDisk].sort());
    for (const may of table.values())
      if (may !== "all") for (const folder of may) expect(table.has(folder), folder).toBe(true);
  });

  it("allow imports that form no cycle", () => {
    expect(cycleIn(table)).toBeNull();
  });

  it("import one another in no cycle", () => {
    const imports = new Map<string, string[]>();
    for (const [file, target] of crossings()) {
      const list = imports.get(folderOf(file)) ?? [];
      imports.set(folderOf(file), [...list, folderOf(target)]);
    }
    expect(cycleIn(imports)).toBeNull();
  });

  it("import only the folders their row allows", () => {
    const refused = crossings()
      .filter(([file, target]) => !allowed(table, folderOf(file), folderOf(target)))
      .map(([file, target]) => `${file} -> ${target}`);
    expect(refused).toStrictEqual([]);
  });
});

/**
 * Module-level bindings that hold something changing without a store: every
 * `let`, and every `const` made a new Map, Set, WeakMap, WeakSet, or an empty
 * array or object. As "file name".
 */
function looseState(): string[] {
  const found: string[] = [];
  for (const [file, source] of files) {
    if (isTest(file) || !/\.tsx?$/.test(file)) continue;
    const tree = ts.createSourceFile(file, source, ts.ScriptTarget.Latest, false);
    for (const statement of tree.statements) {
      if (!ts.isVariableStatement(statement)) continue;
      const list = statement.declarationList;
      const constant = (list.flags & ts.NodeFlags.Const) !== 0;
      for (const declaration of list.declarations) {
        const init = declaration.initializer;
        const container =
          init !== undefined &&
          ((ts.isNewExpression(init) && /^(Map|Set|WeakMap|WeakSet)$/.test(init.expression.getText(tree))) ||
            (ts.isArrayLiteralExpression(init) && init.elements.length === 0) ||
            (ts.isObjectLiteralExpression(init) && init.properties.length === 0));
        if (!constant || container) found.push(`${file} ${declaration.name.getText(tree)}`);
      }
    }
  }
  return found.sort();
}

// What may stay: caches of pure functions, and what the page hands over once
// when it starts.
const LEFT_AT_MODULE_LEVEL = [
  "editor/extensions/decorations.ts analysisCache",
  "editor/extensions/decorations.ts linkCache",
  "editor/extensions/drops.ts importImages",
  "tree/itemActions.ts actions",
  "tree/treeStore.ts openLastMemo",
];

describe("the page's modules", () => {
  it("keep no state outside the stores", () => {
    expect(looseState()).toStrictEqual(LEFT_AT_MODULE_LEVEL);
  });
});
