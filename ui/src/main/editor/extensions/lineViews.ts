// The views of a memo's two kinds of line. They come from a plugin, not from
// the node extensions: the editor hands extension views to the view only
// after creating it, with new functions each time, and the view then draws
// every line of the document again.
import { Extension } from "@tiptap/core";
import type { Node as PMNode } from "@tiptap/pm/model";
import { Plugin, PluginKey } from "@tiptap/pm/state";
import type { NodeView, NodeViewConstructor } from "@tiptap/pm/view";
import { lineClass } from "./decorations";
import { ImageBlockView } from "./memoImage";

/** A text line: a paragraph whose heading or list class follows its text in place. */
export function paragraphView(node: PMNode): NodeView {
  const dom = document.createElement("p");
  let shown = lineClass(node);
  if (shown) dom.classList.add(shown);
  return {
    dom,
    contentDOM: dom,
    update(next) {
      if (next.type !== node.type) return false;
      const wanted = lineClass(next);
      if (wanted !== shown) {
        // Only its own class: decorations put theirs on the same element.
        if (shown) dom.classList.remove(shown);
        if (wanted) dom.classList.add(wanted);
        shown = wanted;
      }
      return true;
    },
  };
}

const lineViews: Record<string, NodeViewConstructor> = {
  paragraph: (node) => paragraphView(node),
  memoImage: (node) => new ImageBlockView(node),
};

export const LineViews = Extension.create({
  name: "lineViews",
  addProseMirrorPlugins() {
    return [new Plugin({ key: new PluginKey("lineViews"), props: { nodeViews: lineViews } })];
  },
});
