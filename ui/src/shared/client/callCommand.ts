import { toApiError } from "./apiError";
import { getBridge } from "./bridge";
import type { CommandMap, CommandName } from "./commandMap.generated";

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

/** What a command of the manifest takes: nothing, its named arguments, or its raw body. */
type CommandParameters<K extends CommandName> =
  CommandMap[K]["args"] extends Record<string, never> ? [] : [CommandMap[K]["args"]];

/**
 * `callCommand` for a command of the back end's manifest: the name, the
 * arguments and the answer are the ones the manifest declares, so a call
 * that does not fit them fails the type check.
 */
export function command<K extends CommandName>(
  name: K,
  ...args: CommandParameters<K>
): Promise<CommandMap[K]["result"]> {
  return callCommand<CommandMap[K]["result"]>(name, ...(args as [] | [CommandArgs | Uint8Array]));
}
