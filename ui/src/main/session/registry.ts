// The live editor, for the parts of the page that act on it from outside.
import type { Editor } from "@tiptap/core";
import { createStore } from "../../shared";

interface Registration {
  key: string;
  editor: Editor;
}

const liveEditorStore = createStore<{ slot: Registration | null }>({ slot: null });

export function registerEditor(key: string, editor: Editor): () => void {
  const mine: Registration = { key, editor };
  liveEditorStore.setState({ slot: mine });
  return () => {
    if (liveEditorStore.getState().slot === mine) liveEditorStore.setState({ slot: null });
  };
}

/** Calls `listener` with each editor registered from now on; answers its removal. */
export function onEditorRegistered(listener: (key: string, editor: Editor) => void): () => void {
  return liveEditorStore.subscribe(({ slot }, before) => {
    if (slot && slot !== before.slot) listener(slot.key, slot.editor);
  });
}

export function lookupEditor(): Registration | null {
  const { slot } = liveEditorStore.getState();
  if (!slot || slot.editor.isDestroyed) return null;
  return slot;
}
