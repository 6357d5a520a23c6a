// The indent of a tree row, one step per folder it sits in. Set as plain
// padding on each row: as a custom property (a level the style sheet
// multiplies), every row drawn and dropped left memory behind in the web
// view, and the rows come and go all day as the tree changes.

import type { CSSProperties } from "react";

export const TREE_INDENT_PX = 16;

/** The style of a row at `level` (1 for the top). */
export function rowIndent(level: number): CSSProperties {
  return { paddingLeft: Math.max(0, level - 1) * TREE_INDENT_PX };
}
