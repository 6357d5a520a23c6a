// Marks the sidebar search's matches in the open memo and counts them.
import { Extension } from "@tiptap/core";
import type { Node as PMNode } from "@tiptap/pm/model";
import { Plugin, PluginKey } from "@tiptap/pm/state";
import { Decoration, DecorationSet, type EditorView } from "@tiptap/pm/view";
import { createStore } from "../../../shared";

export interface SearchHighlightOptions {
  getQuery: () => string;
  subscribe: (listener: (query: string) => void) => () => void;
  onMatchCount: (count: number | null) => void;
}

interface HighlightState {
  needle: string;
  count: number;
  decorations: DecorationSet;
}

/** Lower case wherever that keeps the length, so positions never shift. */
export function foldText(text: string): string {
  let out = "";
  for (const ch of text) {
    const lower = ch.toLowerCase();
    out += lower.length === ch.length ? lower : ch;
  }
  return out;
}

export function needleOf(query: string): string {
  return foldText(query.trim());
}

function compute(doc: PMNode, needle: string): HighlightState {
  if (needle === "") return { needle, count: 0, decorations: DecorationSet.empty };
  const decorations: Decoration[] = [];
  doc.forEach((block, offset) => {
    if (!block.isTextblock) return;
    const text = foldText(block.textContent);
    let at = text.indexOf(needle);
    while (at >= 0) {
      decorations.push(Decoration.inline(offset + 1 + at, offset + 1 + at + needle.length, { class: "memo-search-match" }));
      at = text.indexOf(needle, at + needle.length);
    }
  });
  return { needle, count: decorations.length, decorations: DecorationSet.create(doc, decorations) };
}

export const searchHighlightKey = new PluginKey<HighlightState>("searchHighlight");
const QUERY_META = "searchQuery";

// Only the view created last reports its count: the status bar shows the
// memo the user sees.
const reporting = createStore<{ reporter: object | null }>({ reporter: null });
const isReporter = (view: object) => reporting.getState().reporter === view;

export const SearchHighlight = Extension.create<SearchHighlightOptions>({
  name: "searchHighlight",
  addOptions() {
    return { getQuery: () => "", subscribe: () => () => undefined, onMatchCount: () => undefined };
  },
  addProseMirrorPlugins() {
    const { getQuery, subscribe, onMatchCount } = this.options;
    return [
      new Plugin<HighlightState>({
        key: searchHighlightKey,
        state: {
          init: (_config, state) => compute(state.doc, needleOf(getQuery())),
          apply(tr, old) {
            const query = tr.getMeta(QUERY_META) as string | undefined;
            if (query !== undefined) return compute(tr.doc, needleOf(query));
            if (!tr.docChanged || old.needle === "") return old;
            if (tr.getMeta("composition") !== undefined) return { ...old, decorations: old.decorations.map(tr.mapping, tr.doc) };
            return compute(tr.doc, old.needle);
          },
        },
        props: {
          decorations: (state) => searchHighlightKey.getState(state)?.decorations,
        },
        view(view: EditorView) {
          const me = {};
          reporting.setState({ reporter: me });
          let last = searchHighlightKey.getState(view.state)?.count ?? 0;
          onMatchCount(last);
          const unsubscribe = subscribe((query) => view.dispatch(view.state.tr.setMeta(QUERY_META, query)));
          return {
            update(v) {
              const count = searchHighlightKey.getState(v.state)?.count ?? 0;
              if (count !== last && isReporter(me)) onMatchCount(count);
              last = count;
            },
            destroy() {
              unsubscribe();
              if (isReporter(me)) {
                reporting.setState({ reporter: null });
                onMatchCount(null);
              }
            },
          };
        },
      }),
    ];
  },
});

/** Scrolls the nearest scrolling box so that the first match sits in its middle. */
export function scrollToFirstMatch(view: EditorView): void {
  const state = searchHighlightKey.getState(view.state);
  const first = state?.decorations.find()[0];
  if (!first) return;
  let box: HTMLElement | null = view.dom.parentElement;
  while (box) {
    const overflow = getComputedStyle(box).overflowY;
    if ((overflow === "auto" || overflow === "scroll") && box.scrollHeight > box.clientHeight) break;
    box = box.parentElement;
  }
  if (!box) return;
  const match = view.coordsAtPos(first.from);
  const end = view.coordsAtPos(first.to);
  const outer = box.getBoundingClientRect();
  if (match.top >= outer.top && end.bottom <= outer.bottom) return;
  const centre = (match.top + end.bottom) / 2;
  box.scrollTop += centre - (outer.top + outer.height / 2);
}
