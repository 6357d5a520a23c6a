// Markdown shown, never converted: heading and list markers greyed, bold
// spans bold, web links underlined. Each block's analysis is cached by its
// node object, so a keystroke analyses only the block it changed; during an
// input-method composition the set is only mapped.
import { Extension } from "@tiptap/core";
import type { Node as PMNode } from "@tiptap/pm/model";
import { Plugin, PluginKey, TextSelection, type Transaction } from "@tiptap/pm/state";
import { ReplaceAroundStep, ReplaceStep } from "@tiptap/pm/transform";
import { Decoration, DecorationSet } from "@tiptap/pm/view";
import { analyzeLine, findWebLinks, type LineAnalysis, type WebLink } from "../../../shared";

const analysisCache = new WeakMap<PMNode, LineAnalysis>();
const linkCache = new WeakMap<PMNode, WebLink[]>();

function analysisOf(block: PMNode): LineAnalysis {
  let a = analysisCache.get(block);
  if (!a) analysisCache.set(block, (a = analyzeLine(block.isTextblock ? block.textContent : "")));
  return a;
}

function linksOf(block: PMNode): WebLink[] {
  let l = linkCache.get(block);
  if (!l) linkCache.set(block, (l = findWebLinks(block.isTextblock ? block.textContent : "")));
  return l;
}

export const LINK_TITLE = "Ctrl+클릭하여 열기";

/**
 * The class a line's block carries for its heading or list marker. It is
 * set by the paragraph's own view rather than by a node decoration: the
 * view looks through every node decoration of the document for each block
 * it updates, which made each keystroke in a long list cost in proportion
 * to the list's length times its lines. The title line's look wins over a
 * heading's by the style sheet.
 */
export function lineClass(block: PMNode): string | null {
  const { marker } = analysisOf(block);
  if (!marker) return null;
  return marker.kind === "heading" ? `memo-md-h${marker.level}` : "memo-md-list";
}

/** The decorations of one top-level block at `offset`. */
function blockDecorations(block: PMNode, offset: number): Decoration[] {
  if (!block.isTextblock) return [];
  const { marker, bold } = analysisOf(block);
  const links = linksOf(block);
  if (!marker && bold.length === 0 && links.length === 0) return [];
  const decorations: Decoration[] = [];
  const start = offset + 1;
  for (const link of links) {
    decorations.push(
      Decoration.inline(start + link.from, start + link.to, {
        class: "memo-web-link",
        title: LINK_TITLE,
        "data-web-url": link.url,
      }),
    );
  }
  if (marker) decorations.push(Decoration.inline(start, start + marker.length, { class: "memo-md-marker" }));
  for (const span of bold) {
    decorations.push(Decoration.inline(start + span.from, start + span.from + 2, { class: "memo-md-marker" }));
    decorations.push(
      Decoration.inline(start + span.from + 2, start + span.to - 2, { class: "memo-md-bold" }, { inclusiveStart: true, inclusiveEnd: true }),
    );
    decorations.push(Decoration.inline(start + span.to - 2, start + span.to, { class: "memo-md-marker" }));
  }
  return decorations;
}

export function buildMarkdownDecorations(doc: PMNode): DecorationSet {
  const decorations: Decoration[] = [];
  doc.forEach((block, offset) => decorations.push(...blockDecorations(block, offset)));
  return DecorationSet.create(doc, decorations);
}

/** Where a transaction changed the document, as ranges of the new document. */
function changedRanges(tr: Transaction): [number, number][] | null {
  const ranges: [number, number][] = [];
  const maps = tr.mapping.maps;
  for (let i = 0; i < maps.length; i++) {
    // A step that moves no text (an attribute change) gives no range; such a
    // transaction is analysed whole.
    if (!(tr.steps[i] instanceof ReplaceStep || tr.steps[i] instanceof ReplaceAroundStep)) return null;
    maps[i].forEach((_oldStart, _oldEnd, newStart, newEnd) => {
      let from = newStart;
      let to = newEnd;
      for (let j = i + 1; j < maps.length; j++) {
        from = maps[j].map(from, -1);
        to = maps[j].map(to, 1);
      }
      ranges.push([from, to]);
    });
  }
  return ranges;
}

/**
 * The old set carried through the change, with the blocks the change
 * touched analysed again: the same decorations a full rebuild gives, for the
 * cost of the changed lines.
 */
export function updateMarkdownDecorations(old: DecorationSet, tr: Transaction): DecorationSet {
  const ranges = changedRanges(tr);
  const doc = tr.doc;
  if (ranges === null || doc.childCount === 0) return buildMarkdownDecorations(doc);
  const indices = new Set<number>();
  const last = doc.childCount - 1;
  for (const [from, to] of ranges) {
    const a = doc.resolve(Math.min(from, doc.content.size)).index(0);
    const b = doc.resolve(Math.min(to, doc.content.size)).index(0);
    for (let i = Math.max(0, a - 1); i <= Math.min(last, b + 1); i++) indices.add(i);
  }
  let set = old.map(tr.mapping, doc);
  const $start = doc.resolve(0);
  const stale: Decoration[] = [];
  const fresh: Decoration[] = [];
  for (const index of indices) {
    if (index > last) continue;
    const offset = $start.posAtIndex(index, 0);
    const block = doc.child(index);
    const end = offset + block.nodeSize;
    for (const d of set.find(offset, end)) if (d.from >= offset && d.to <= end) stale.push(d);
    fresh.push(...blockDecorations(block, offset));
  }
  set = set.remove(stale);
  return set.add(doc, fresh);
}

interface MarkdownState {
  set: DecorationSet;
  /** text changed during a composition was only carried along, not analysed */
  stale: boolean;
}

const markdownKey = new PluginKey<MarkdownState>("markdownDecorations");

export const MarkdownDecorations = Extension.create({
  name: "markdownDecorations",
  addProseMirrorPlugins() {
    return [
      new Plugin<MarkdownState>({
        key: markdownKey,
        state: {
          init: (_config, state) => ({ set: buildMarkdownDecorations(state.doc), stale: false }),
          apply(tr, old) {
            if (!tr.docChanged) return old;
            if (tr.getMeta("composition") !== undefined) return { set: old.set.map(tr.mapping, tr.doc), stale: true };
            if (old.stale) return { set: buildMarkdownDecorations(tr.doc), stale: false };
            return { set: updateMarkdownDecorations(old.set, tr), stale: false };
          },
        },
        props: {
          decorations: (state) => markdownKey.getState(state)?.set,
        },
      }),
    ];
  },
});

/** An image block lying wholly inside a text selection is tinted. */
export const ImageSelection = Extension.create({
  name: "imageSelection",
  addProseMirrorPlugins() {
    return [
      new Plugin({
        key: new PluginKey("imageSelection"),
        props: {
          decorations(state) {
            const { selection, doc } = state;
            if (selection.empty || !(selection instanceof TextSelection)) return null;
            const decorations: Decoration[] = [];
            doc.nodesBetween(selection.from, selection.to, (node, pos) => {
              if (node.type.name === "memoImage" && pos >= selection.from && pos + node.nodeSize <= selection.to) {
                decorations.push(Decoration.node(pos, pos + node.nodeSize, { class: "memo-image-in-selection" }));
              }
              return node.type.name === "doc";
            });
            return decorations.length > 0 ? DecorationSet.create(doc, decorations) : null;
          },
        },
      }),
    ];
  },
});
