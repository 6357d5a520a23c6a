import { toApiError } from "./apiError";
import { getBridge } from "./bridge";

/** Named arguments of a call: camelCase keys, JSON values. */
export type CommandArgs = Record<string, unknown>;

/**
 * Sends one command and resolves to its answer. Every failure, the shell's
 * plain-text refusals and a missing bridge included, rejects with an
 * `ApiError` labelled with the command name.
 *
 * A `Uint8Array` is sent as the call's raw byte body instead of JSON
 * arguments (only `import_image_data` takes one).
 */
export async function callCommand<T = unknown>(
  command: string,
  args: CommandArgs | Uint8Array = {},
): Promise<T> {
  try {
    return (await getBridge().invoke(command, args)) as T;
  } catch (error) {
    throw toApiError(error, command);
  }
}

/** For the commands that answer nothing the pages look at. */
export async function runCommand(command: string, args: CommandArgs = {}): Promise<void> {
  await callCommand<unknown>(command, args);
}
