// Putting imported images into the editor of the memo they were imported for.
import type { Editor } from "@tiptap/core";
import { GapCursor } from "@tiptap/pm/gapcursor";
import type { Node as PMNode } from "@tiptap/pm/model";
import { NodeSelection, type Selection, TextSelection, type Transaction } from "@tiptap/pm/state";
import { MEMO_IMAGE } from "../../shared";
import { memoStore } from "../session/memoStore";
import { lookupEditor } from "../session/registry";

export interface ImageAttrs {
  alt: string;
  src: string;
}

/** Where the images go for the present selection, splitting a line if needed. */
function insertPosition(tr: Transaction, selection: Selection): number {
  if (selection instanceof NodeSelection && selection.node.type.name === MEMO_IMAGE) return selection.to;
  const $to = selection.$to;
  if (!$to.parent.isTextblock || $to.depth === 0) return Math.min($to.pos, tr.doc.content.size);
  if ($to.parent.content.size === 0 || $to.parentOffset === 0) return $to.before();
  if ($to.parentOffset === $to.parent.content.size) return $to.after();
  tr.split($to.pos);
  return tr.mapping.map($to.pos, -1) + 1;
}

/**
 * One undo step that inserts the images at the selection and leaves the
 * caret right after the last of them.
 */
export function insertImageBlocks(editor: Editor, images: readonly ImageAttrs[]): void {
  const { state, view } = editor;
  const type = state.schema.nodes[MEMO_IMAGE];
  const tr = state.tr;
  const at = insertPosition(tr, state.selection);
  const nodes: PMNode[] = images.map((image) => type.create({ alt: image.alt, src: image.src }));
  tr.insert(at, nodes);
  const after = at + nodes.reduce((n, node) => n + node.nodeSize, 0);
  const $after = tr.doc.resolve(after);
  const next = $after.nodeAfter;
  tr.setSelection(next && next.isTextblock ? TextSelection.create(tr.doc, after + 1) : new GapCursor($after));
  view.dispatch(tr.scrollIntoView());
}

/** Inserts for `key` when it is still the open memo; focuses the editor either way. */
export function insertImagesForKey(key: string, images: readonly ImageAttrs[]): void {
  const live = lookupEditor();
  if (!live || live.key !== key || memoStore.getState().editorKey !== key) return;
  if (images.length > 0) insertImageBlocks(live.editor, images);
  live.editor.commands.focus();
}
