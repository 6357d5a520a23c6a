// The live editor, for the parts of the page that act on it from outside.
import type { Editor } from "@tiptap/core";

interface Registration {
  key: string;
  editor: Editor;
}

let slot: Registration | null = null;

export function registerEditor(key: string, editor: Editor): () => void {
  const mine: Registration = { key, editor };
  slot = mine;
  return () => {
    if (slot === mine) slot = null;
  };
}

export function lookupEditor(): Registration | null {
  if (!slot || slot.editor.isDestroyed) return null;
  return slot;
}
