// One function per back-end command, generated from the command manifest
// (src/commands/manifest.json) into ./commands.generated: each sends the
// command's snake_case name with its camelCase named arguments, typed by the
// manifest. The functions below take the place of generated ones where the
// page's values need shaping first.

import { command } from "./callCommand";
import type { CommandMap } from "./commandMap.generated";
import { importImageBody } from "./images";

export * from "./commands.generated";

/** The back end takes whole pixels; a dragged splitter gives fractions. */
export const saveSidebarWidth = (width: number) => command("save_sidebar_width", { width: Math.round(width) });

/** Pasted or dropped bytes, sent as a raw body rather than JSON. */
export const importImageData = (folder: string, image: Uint8Array | ArrayBuffer) =>
  command("import_image_data", importImageBody(folder, image));

/**
 * Without a version the save writes as it always did, and the call carries
 * no such member at all; with one it writes only over that text.
 */
export const saveMemoContent = (path: string, lines: string[], version: string | null = null) =>
  command("save_memo_content", (version === null ? { path, lines } : { path, lines, version }) as SaveMemoArgs);

type SaveMemoArgs = CommandMap["save_memo_content"]["args"];
