// Where each pasted, dropped or picked image was asked for. An import may
// take long (a large picture, a question about its size, the images queued
// before it), and meanwhile the user types, the memo is saved, read again
// from its file or left and opened again. The place is kept as a bookmark of
// the selection in the editor's own state, so every change of the document
// moves it along; a new editor for the same memo takes it over when it shows
// the very same document, and otherwise the place is no longer known.
import { type Editor, Extension } from "@tiptap/core";
import type { Node as PMNode } from "@tiptap/pm/model";
import { type EditorState, Plugin, PluginKey, type Selection, type SelectionBookmark, type Transaction } from "@tiptap/pm/state";
import { createStore } from "../../shared";
import { lookupEditor, onEditorRegistered } from "../session/registry";

interface PlacesState {
  places: ReadonlyMap<number, SelectionBookmark>;
  /** The user has put the caret or changed the text since the document was shown. */
  touched: boolean;
}

interface PlacesChange {
  /** Places in the coordinates of the transaction's document. */
  set?: readonly (readonly [number, SelectionBookmark])[];
  drop?: readonly number[];
}

const placesKey = new PluginKey<PlacesState>("imagePlaces");

export const ImagePlaces = Extension.create({
  name: "imagePlaces",
  addProseMirrorPlugins() {
    return [
      new Plugin<PlacesState>({
        key: placesKey,
        state: {
          init: () => ({ places: new Map(), touched: false }),
          apply(tr, value) {
            const change = tr.getMeta(placesKey) as PlacesChange | undefined;
            // Changes the page makes on its own (these places, rebased image
            // links) are kept out of the history; they are not the user's.
            const own = change !== undefined || tr.getMeta("addToHistory") === false;
            const touched = value.touched || (!own && (tr.docChanged || tr.selectionSet));
            if (change === undefined && (!tr.docChanged || value.places.size === 0)) {
              return touched === value.touched ? value : { ...value, touched };
            }
            const places = new Map<number, SelectionBookmark>();
            for (const [id, mark] of value.places) places.set(id, tr.docChanged ? mark.map(tr.mapping) : mark);
            for (const [id, mark] of change?.set ?? []) places.set(id, mark);
            for (const id of change?.drop ?? []) places.delete(id);
            return { places, touched };
          },
        },
      }),
    ];
  },
});

function placesOf(state: EditorState): PlacesState {
  return placesKey.getState(state) ?? { places: new Map(), touched: false };
}

/** Sets or drops kept places along with the transaction's own change. */
export function changePlaces(tr: Transaction, change: PlacesChange): Transaction {
  return tr.setMeta(placesKey, change);
}

/** Sets or drops kept places in the editor, out of its history. */
export function dispatchPlaces(editor: Editor, change: PlacesChange): void {
  editor.view.dispatch(changePlaces(editor.state.tr, change).setMeta("addToHistory", false));
}

/** Every place kept in the editor's state, as a selection of its document. */
export function keptPlaces(state: EditorState): [number, Selection][] {
  return [...placesOf(state).places].map(([id, mark]) => [id, mark.resolve(state.doc)]);
}

/** The editor shows the caret where it was put when shown, not where the user put it. */
export function caretUntouched(state: EditorState): boolean {
  return !placesOf(state).touched;
}

// The places asked for and not yet used, with the memo's key and the editor
// that keeps each (none once no editor can say where it is).
interface Ask {
  key: string;
  editor: Editor | null;
}

const askStore = createStore<{ last: number; asks: ReadonlyMap<number, Ask> }>({ last: 0, asks: new Map() });

/** Remembers the selection of the editor of `key` as the place asked for; answers its id. */
export function askPlace(key: string): number {
  const { last, asks } = askStore.getState();
  const id = last + 1;
  const live = lookupEditor();
  let editor: Editor | null = null;
  if (live && live.key === key) {
    editor = live.editor;
    dispatchPlaces(editor, { set: [[id, editor.state.selection.getBookmark()]] });
  }
  askStore.setState({ last: id, asks: new Map(asks).set(id, { key, editor }) });
  return id;
}

/**
 * Ends an ask: the place asked for in `editor`'s present document, or null
 * when that editor cannot say where it is (another editor took the ask, or
 * none did). The place stays in the editor's state until a transaction drops it.
 */
export function endAsk(id: number, editor: Editor | null): Selection | null {
  const { asks } = askStore.getState();
  const ask = asks.get(id);
  if (ask === undefined) return null;
  const rest = new Map(asks);
  rest.delete(id);
  askStore.setState({ asks: rest });
  if (editor === null || ask.editor !== editor) return null;
  const mark = placesOf(editor.state).places.get(id);
  return mark === undefined ? null : mark.resolve(editor.state.doc);
}

/** Ends an ask whose images are not coming, and lets its editor forget the place. */
export function abandonAsk(id: number): void {
  const editor = askStore.getState().asks.get(id)?.editor ?? null;
  endAsk(id, null);
  if (editor !== null && !editor.isDestroyed) {
    dispatchPlaces(editor, { drop: [id] });
  }
}

function sameDocument(a: PMNode, b: PMNode): boolean {
  // Each editor has a schema of its own, so the nodes are compared by their form.
  return a === b || JSON.stringify(a.toJSON()) === JSON.stringify(b.toJSON());
}

// A new editor of a memo (read again from its file, or opened again) keeps
// the places asked for in the one before when it shows the same document;
// otherwise they can no longer be found.
onEditorRegistered((key, editor) => {
  const { asks } = askStore.getState();
  const mine = [...asks].filter(([, ask]) => ask.key === key && ask.editor !== editor);
  if (mine.length === 0) return;
  const set: [number, SelectionBookmark][] = [];
  for (const [id, { editor: before }] of mine) {
    if (before === null) continue;
    const mark = placesOf(before.state).places.get(id);
    if (mark !== undefined && sameDocument(before.state.doc, editor.state.doc)) set.push([id, mark]);
  }
  if (set.length > 0) dispatchPlaces(editor, { set });
  const kept = new Set(set.map(([id]) => id));
  const next = new Map(asks);
  for (const [id] of mine) next.set(id, { key, editor: kept.has(id) ? editor : null });
  askStore.setState({ asks: next });
});
