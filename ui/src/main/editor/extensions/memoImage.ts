import { Node } from "@tiptap/core";
import type { Node as PMNode } from "@tiptap/pm/model";
import type { NodeView } from "@tiptap/pm/view";
import { formatImageLine, imageNameOf, memoImagePreviewUrl, normalizeImageAttrs } from "../../../shared";
import { addImageRetry, MISSING_IMAGE_TEXT, openViewer } from "../../images/imageStores";

/**
 * An image block: the picture's preview through the memoimg scheme, a
 * placeholder while it loads and a message when it cannot. The line itself
 * never changes here, so a missing image is saved exactly as it was.
 */
export class ImageBlockView implements NodeView {
  readonly dom: HTMLDivElement;
  private node: PMNode;
  private readonly dropRetry: () => void;

  constructor(node: PMNode) {
    this.node = node;
    this.dom = document.createElement("div");
    this.dom.className = "memo-image";
    this.dom.addEventListener("click", (e) => this.onClick(e));
    this.render();
    this.dropRetry = addImageRetry(() => {
      if (this.dom.classList.contains("is-missing")) this.render();
    });
  }

  private attrs() {
    return normalizeImageAttrs(this.node.attrs);
  }

  private render(): void {
    this.dom.replaceChildren();
    this.dom.classList.remove("is-loading", "is-missing");
    const { alt, src } = this.attrs();
    const name = imageNameOf(src);
    if (name === null) {
      this.showMissing();
      return;
    }
    this.dom.classList.add("is-loading");
    const img = document.createElement("img");
    img.alt = alt;
    img.decoding = "async";
    img.loading = "lazy";
    img.draggable = false;
    img.addEventListener("load", () => {
      if (img.parentNode === this.dom) this.dom.classList.remove("is-loading");
    });
    img.addEventListener("error", () => {
      if (img.parentNode === this.dom) this.showMissing();
    });
    img.src = memoImagePreviewUrl(name);
    this.dom.appendChild(img);
  }

  private showMissing(): void {
    this.dom.classList.remove("is-loading");
    this.dom.classList.add("is-missing");
    this.dom.replaceChildren(document.createTextNode(MISSING_IMAGE_TEXT));
  }

  private onClick(e: MouseEvent): void {
    if (e.button !== 0 || e.shiftKey || e.ctrlKey || e.altKey || e.metaKey) return;
    if (this.dom.classList.contains("is-missing")) return;
    const name = imageNameOf(this.attrs().src);
    if (name !== null) openViewer(name);
  }

  update(node: PMNode): boolean {
    if (node.type !== this.node.type) return false;
    const before = this.attrs();
    this.node = node;
    const after = this.attrs();
    if (before.src !== after.src || before.alt !== after.alt) this.render();
    return true;
  }

  ignoreMutation(): boolean {
    return true;
  }

  destroy(): void {
    this.dropRetry();
  }
}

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
