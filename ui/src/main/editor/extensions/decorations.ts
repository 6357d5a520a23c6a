// Markdown shown, never converted: heading and list markers greyed, bold
// spans bold, web links underlined. Each block's analysis is cached by its
// node object, so a keystroke analyses only the block it changed; during an
// input-method composition the set is only mapped.
import { Extension } from "@tiptap/core";
import type { Node as PMNode } from "@tiptap/pm/model";
import { Plugin, PluginKey, TextSelection } from "@tiptap/pm/state";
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

export function buildMarkdownDecorations(doc: PMNode): DecorationSet {
  const decorations: Decoration[] = [];
  doc.forEach((block, offset, index) => {
    if (!block.isTextblock) return;
    const { marker, bold } = analysisOf(block);
    const links = linksOf(block);
    if (!marker && bold.length === 0 && links.length === 0) return;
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
    if (marker) {
      decorations.push(Decoration.inline(start, start + marker.length, { class: "memo-md-marker" }));
      if (marker.kind === "heading") {
        if (index > 0) decorations.push(Decoration.node(offset, offset + block.nodeSize, { class: `memo-md-h${marker.level}` }));
      } else {
        decorations.push(Decoration.node(offset, offset + block.nodeSize, { class: "memo-md-list" }));
      }
    }
    for (const span of bold) {
      decorations.push(Decoration.inline(start + span.from, start + span.from + 2, { class: "memo-md-marker" }));
      decorations.push(
        Decoration.inline(start + span.from + 2, start + span.to - 2, { class: "memo-md-bold" }, { inclusiveStart: true, inclusiveEnd: true }),
      );
      decorations.push(Decoration.inline(start + span.to - 2, start + span.to, { class: "memo-md-marker" }));
    }
  });
  return DecorationSet.create(doc, decorations);
}

const markdownKey = new PluginKey<DecorationSet>("markdownDecorations");

export const MarkdownDecorations = Extension.create({
  name: "markdownDecorations",
  addProseMirrorPlugins() {
    return [
      new Plugin<DecorationSet>({
        key: markdownKey,
        state: {
          init: (_config, state) => buildMarkdownDecorations(state.doc),
          apply(tr, old) {
            if (!tr.docChanged) return old;
            if (tr.getMeta("composition") !== undefined) return old.map(tr.mapping, tr.doc);
            return buildMarkdownDecorations(tr.doc);
          },
        },
        props: {
          decorations: (state) => markdownKey.getState(state),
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
