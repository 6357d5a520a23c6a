// Tells the page while an input method composes, so that no save starts in
// the middle of a syllable.
import { Extension } from "@tiptap/core";
import { Plugin, PluginKey } from "@tiptap/pm/state";

export interface CompositionOptions {
  onComposingChange: (composing: boolean) => void;
}

export const CompositionTracker = Extension.create<CompositionOptions>({
  name: "compositionTracker",
  addOptions() {
    return { onComposingChange: () => undefined };
  },
  addProseMirrorPlugins() {
    const report = this.options.onComposingChange;
    return [
      new Plugin({
        key: new PluginKey("compositionTracker"),
        view() {
          return { destroy: () => report(false) };
        },
        props: {
          handleDOMEvents: {
            compositionstart() {
              report(true);
              return false;
            },
            compositionend() {
              report(false);
              return false;
            },
          },
        },
      }),
    ];
  },
});
