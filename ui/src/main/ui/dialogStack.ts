// Every mounted dialog holds a token here, in mounting order. The page's
// shortcuts stand down while any dialog is open, and only the topmost dialog
// answers Escape.

const stack: symbol[] = [];
const listeners = new Set<() => void>();

export function pushDialog(): symbol {
  const token = Symbol("dialog");
  stack.push(token);
  for (const listener of [...listeners]) listener();
  return token;
}

export function removeDialog(token: symbol): void {
  const at = stack.indexOf(token);
  if (at < 0) return;
  stack.splice(at, 1);
  for (const listener of [...listeners]) listener();
}

/** Called after every change of the stack; returns the unsubscribe. */
export function onDialogStackChange(listener: () => void): () => void {
  listeners.add(listener);
  return () => listeners.delete(listener);
}

export function isTopDialog(token: symbol): boolean {
  return stack.length > 0 && stack[stack.length - 1] === token;
}

export function isDialogOpen(): boolean {
  return stack.length > 0;
}

/**
 * The element that Tab or an arrow key moves to: none in an empty list;
 * from outside the list the first (forwards) or the last (backwards);
 * otherwise the next or previous one, wrapping around.
 */
export function cycleIndex(current: number, count: number, backwards: boolean): number | null {
  if (count === 0) return null;
  if (current < 0 || current >= count) return backwards ? count - 1 : 0;
  if (backwards) return current === 0 ? count - 1 : current - 1;
  return current === count - 1 ? 0 : current + 1;
}
