// Every mounted dialog holds a token here, in mounting order. The page's
// shortcuts stand down while any dialog is open, and only the topmost dialog
// answers Escape.
import { createStore } from "../../shared";

const dialogStack = createStore<{ stack: readonly symbol[] }>({ stack: [] });

export function pushDialog(): symbol {
  const token = Symbol("dialog");
  dialogStack.setState({ stack: [...dialogStack.getState().stack, token] });
  return token;
}

export function removeDialog(token: symbol): void {
  const { stack } = dialogStack.getState();
  if (!stack.includes(token)) return;
  dialogStack.setState({ stack: stack.filter((t) => t !== token) });
}

/** Called after every change of the stack; returns the unsubscribe. */
export function onDialogStackChange(listener: () => void): () => void {
  return dialogStack.subscribe(() => listener());
}

export function isTopDialog(token: symbol): boolean {
  return dialogStack.getState().stack.at(-1) === token;
}

export function isDialogOpen(): boolean {
  return dialogStack.getState().stack.length > 0;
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
