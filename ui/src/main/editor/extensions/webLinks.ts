// Ctrl+click opens a web link in the browser; a plain click only places the caret.
import { Extension } from "@tiptap/core";
import { Plugin, PluginKey } from "@tiptap/pm/state";
import { openWebUrl } from "../../../shared";
import { showDanger } from "../../stores/status";

function linkOf(event: MouseEvent): HTMLElement | null {
  if (event.button !== 0 || !event.ctrlKey || event.shiftKey || event.altKey) return null;
  const target = event.target;
  return target instanceof Element ? (target.closest(".memo-web-link") as HTMLElement | null) : null;
}

export const WebLinkOpen = Extension.create({
  name: "webLinkOpen",
  addProseMirrorPlugins() {
    return [
      new Plugin({
        key: new PluginKey("webLinkOpen"),
        view(view) {
          const root = view.dom;
          const track = (e: KeyboardEvent | MouseEvent) => root.classList.toggle("is-ctrl-down", e.ctrlKey);
          const clear = () => root.classList.remove("is-ctrl-down");
          window.addEventListener("keydown", track);
          window.addEventListener("keyup", track);
          window.addEventListener("mousemove", track);
          window.addEventListener("blur", clear);
          return {
            destroy() {
              window.removeEventListener("keydown", track);
              window.removeEventListener("keyup", track);
              window.removeEventListener("mousemove", track);
              window.removeEventListener("blur", clear);
            },
          };
        },
        props: {
          handleDOMEvents: {
            mousedown(_view, event) {
              if (!linkOf(event)) return false;
              event.preventDefault();
              return true;
            },
            click(_view, event) {
              const link = linkOf(event);
              if (!link) return false;
              event.preventDefault();
              const url = link.getAttribute("data-web-url");
              if (url) openWebUrl(url).catch(showDanger);
              return true;
            },
          },
        },
      }),
    ];
  },
});
