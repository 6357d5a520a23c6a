// The shell's own services that the pages use besides commands: the native
// open dialog and the window drag of the sticky notes.

import { toApiError } from "./apiError";
import { getBridge, type OpenDialogOptions } from "./bridge";

/** The label of open-dialog failures: the service's permission key. */
export const OPEN_DIALOG_LABEL = "dialog:open";

/** The label of drag-start failures: the service's permission key. */
export const START_DRAGGING_LABEL = "window:start_dragging";

export const BACKUP_ARCHIVE_FILTER_NAME = "Vellox 백업";

async function openDialog(options: OpenDialogOptions): Promise<string | null> {
  let answer: unknown;
  try {
    answer = await getBridge().dialog(options);
  } catch (error) {
    throw toApiError(error, OPEN_DIALOG_LABEL);
  }
  // One path or nothing: a list (several picks) is not an answer these
  // pickers can use, so it counts as cancelled.
  return typeof answer === "string" ? answer : null;
}

function withDefaultPath(options: OpenDialogOptions, defaultPath?: string | null): OpenDialogOptions {
  return defaultPath === undefined || defaultPath === null ? options : { ...options, defaultPath };
}

/** The native folder picker; null when the user cancels. */
export function pickFolder(defaultPath?: string | null): Promise<string | null> {
  return openDialog(withDefaultPath({ directory: true, multiple: false }, defaultPath));
}

/** The native file picker for a backup archive (.zip); null when cancelled. */
export function pickBackupArchive(defaultPath?: string | null): Promise<string | null> {
  return openDialog(
    withDefaultPath(
      {
        directory: false,
        multiple: false,
        filters: [{ name: BACKUP_ARCHIVE_FILTER_NAME, extensions: ["zip"] }],
      },
      defaultPath,
    ),
  );
}

/** The label of print failures: the service's permission key. */
export const PRINT_LABEL = "window:print";

/**
 * Prints the page through the web view's print dialog. Resolves once printing
 * has ended: true when printed, false when the user cancelled.
 */
export async function printPage(): Promise<boolean> {
  try {
    return (await getBridge().invoke(PRINT_LABEL, {})) === true;
  } catch (error) {
    throw toApiError(error, PRINT_LABEL);
  }
}

/**
 * Moves the window with the pointer from the current press. Only sticky-note
 * windows may; the shell refuses the main window.
 */
export async function startDragging(): Promise<void> {
  try {
    await getBridge().startDragging();
  } catch (error) {
    throw toApiError(error, START_DRAGGING_LABEL);
  }
}
