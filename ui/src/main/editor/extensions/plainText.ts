// Text comes in as lines of plain text: Tab types a tab, and pasted or
// dropped text becomes one paragraph per line, never HTML structure.
import { Extension } from "@tiptap/core";
import { Fragment, type Schema, Slice } from "@tiptap/pm/model";
import { Plugin, PluginKey } from "@tiptap/pm/state";

/** Lines as paragraphs, open at both ends so the first and last join the text around them. */
export function textToSlice(schema: Schema, text: string): Slice {
  const paragraphs = text.split(/\r\n|\r|\n/).map((line) =>
    schema.nodes.paragraph.create(null, line === "" ? null : schema.text(line)),
  );
  return new Slice(Fragment.from(paragraphs), 1, 1);
}

export const PlainTextInput = Extension.create({
  name: "plainTextInput",

  addKeyboardShortcuts() {
    return {
      Tab: ({ editor }) => {
        const { view } = editor;
        view.dispatch(view.state.tr.insertText("\t").scrollIntoView());
        return true;
      },
    };
  },

  addProseMirrorPlugins() {
    return [
      new Plugin({
        key: new PluginKey("plainTextPaste"),
        props: {
          handlePaste(view, event) {
            const text = event.clipboardData?.getData("text/plain") ?? "";
            if (text === "") return false;
            view.dispatch(view.state.tr.replaceSelection(textToSlice(view.state.schema, text)).scrollIntoView());
            return true;
          },
        },
      }),
    ];
  },
});
