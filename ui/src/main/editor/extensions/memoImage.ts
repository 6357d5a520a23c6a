import { Node } from "@tiptap/core";
import { formatImageLine, normalizeImageAttrs } from "../../../shared";

/**
 * One image line of a memo. It has no HTML parsing rule, so pasted or
 * dropped HTML never makes one; its text form is the image line itself.
 */
export const MemoImage = Node.create({
  name: "memoImage",
  group: "block",
  atom: true,
  selectable: true,
  draggable: false,

  addAttributes() {
    return {
      alt: { default: "", rendered: false },
      src: { default: "", rendered: false },
    };
  },

  parseHTML() {
    return [];
  },

  renderHTML({ node }) {
    const line = formatImageLine(normalizeImageAttrs(node.attrs));
    return ["div", { class: "memo-image", "data-src": String(node.attrs.src ?? "") }, line];
  },

  renderText({ node }) {
    return formatImageLine(normalizeImageAttrs(node.attrs));
  },
});
