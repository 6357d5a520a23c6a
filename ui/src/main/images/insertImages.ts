// Putting imported images into the editor of the memo they were imported for.
import type { Editor } from "@tiptap/core";
import { GapCursor } from "@tiptap/pm/gapcursor";
import type { Node as PMNode } from "@tiptap/pm/model";
import { NodeSelection, type Selection, TextSelection } from "@tiptap/pm/state";
import { isTitleLine, MEMO_IMAGE } from "../../shared";
import { memoStore } from "../session/memoStore";
import { lookupEditor } from "../session/registry";
import { caretUntouched, changePlaces, dispatchPlaces, endAsk, keptPlaces } from "./imagePlaces";

export interface ImageAttrs {
  alt: string;
  src: string;
}

/** The end of the memo's title line (its first title line); null while it has none. */
function titleLineEnd(doc: PMNode): number | null {
  let offset = 0;
  for (let i = 0; i < doc.childCount; i++) {
    const block = doc.child(i);
    offset += block.nodeSize;
    if (block.isTextblock && isTitleLine(block.textContent)) return offset;
  }
  return null;
}

/** Where images go for a selection: a position, or one inside a line that is split there. */
interface Landing {
  at: number;
  split: boolean;
}

function landing(doc: PMNode, selection: Selection): Landing {
  // Nothing goes above the title line or into it: the memo keeps its title,
  // whole and first.
  const belowTitle = titleLineEnd(doc);
  if (belowTitle !== null && selection.to < belowTitle) return { at: belowTitle, split: false };
  if (selection instanceof NodeSelection && selection.node.type.name === MEMO_IMAGE) return { at: selection.to, split: false };
  const $to = selection.$to;
  if (!$to.parent.isTextblock || $to.depth === 0) return { at: Math.min($to.pos, doc.content.size), split: false };
  if ($to.parent.content.size === 0 || $to.parentOffset === 0) return { at: $to.before(), split: false };
  if ($to.parentOffset === $to.parent.content.size) return { at: $to.after(), split: false };
  return { at: $to.pos, split: true };
}

const sameLanding = (a: Landing, b: Landing) => a.at === b.at && a.split === b.split;

/** The place an import asked for (null when it can no longer be found) and the id it is kept by. */
export interface AskedPlace {
  id: number;
  place: Selection | null;
}

/**
 * One undo step that inserts the images where they were asked for (else at
 * the selection). The caret goes right after the last of them, unless the
 * user has put it elsewhere since they were asked for; images asked for at
 * the same place and still on their way will follow these.
 */
export function insertImageBlocks(editor: Editor, images: readonly ImageAttrs[], asked?: AskedPlace): void {
  const { state, view } = editor;
  const type = state.schema.nodes[MEMO_IMAGE];
  const tr = state.tr;
  const from = asked?.place ?? state.selection;
  const lands = landing(state.doc, from);
  let at = lands.at;
  if (lands.split) {
    tr.split(at);
    at = tr.mapping.map(lands.at, -1) + 1;
  }
  const nodes: PMNode[] = images.map((image) => type.create({ alt: image.alt, src: image.src }));
  tr.insert(at, nodes);
  const after = at + nodes.reduce((n, node) => n + node.nodeSize, 0);
  const $after = tr.doc.resolve(after);
  const next = $after.nodeAfter;
  const caret = next && next.isTextblock ? TextSelection.create(tr.doc, after + 1) : new GapCursor($after);
  const caretFollows = !asked?.place || asked.place.eq(state.selection) || caretUntouched(state);
  if (caretFollows) tr.setSelection(caret).scrollIntoView();
  if (asked) {
    const behind = keptPlaces(state)
      .filter(([id, place]) => id !== asked.id && sameLanding(landing(state.doc, place), lands))
      .map(([id]) => [id, caret.getBookmark()] as const);
    changePlaces(tr, { set: behind, drop: [asked.id] });
  }
  view.dispatch(tr);
}

/**
 * Inserts for `key` when it is still the open memo, where the import `ask`
 * asked for them; focuses the editor either way.
 */
export function insertImagesForKey(key: string, images: readonly ImageAttrs[], ask?: number): void {
  const live = lookupEditor();
  const place = ask === undefined ? null : endAsk(ask, live?.editor ?? null);
  if (!live || live.key !== key || memoStore.getState().editorKey !== key) return;
  const { editor } = live;
  const asked = ask === undefined ? undefined : { id: ask, place };
  if (images.length > 0) insertImageBlocks(editor, images, asked);
  else if (asked) dispatchPlaces(editor, { drop: [asked.id] });
  editor.commands.focus();
}
