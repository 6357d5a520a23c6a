// The editor's extensions, in the order in which paste and drop handlers see events.
import type { AnyExtension } from "@tiptap/core";
import Document from "@tiptap/extension-document";
import Paragraph from "@tiptap/extension-paragraph";
import Text from "@tiptap/extension-text";
import { Gapcursor, Placeholder, UndoRedo } from "@tiptap/extensions";
import { ImagePlaces } from "../../images/imagePlaces";
import { searchStore } from "../../stores/search";
import { setComposing } from "../../session/memoStore";
import { CompositionTracker } from "./composition";
import { ImageSelection, MarkdownDecorations } from "./decorations";
import { FileDrop, ImagePaste } from "./drops";
import { LineViews } from "./lineViews";
import { MemoImage } from "./memoImage";
import { PlainTextInput } from "./plainText";
import { SearchHighlight } from "./searchHighlight";
import { WebLinkOpen } from "./webLinks";

export const PLACEHOLDER_TEXT = "첫 줄이 제목이 됩니다";

const MemoParagraph = Paragraph.extend({
  addKeyboardShortcuts() {
    return {};
  },
});

export function memoExtensions(onComposingChange: (composing: boolean) => void = setComposing): AnyExtension[] {
  return [
    Document.extend({ content: "block+" }),
    MemoParagraph,
    Text,
    MemoImage,
    LineViews,
    Gapcursor,
    UndoRedo.configure({ depth: 100, newGroupDelay: 500 }),
    PlainTextInput,
    ImagePaste,
    FileDrop,
    ImagePlaces,
    ImageSelection,
    MarkdownDecorations,
    WebLinkOpen,
    SearchHighlight.configure({
      getQuery: () => searchStore.getState().query,
      subscribe: (listener) => {
        let last = searchStore.getState().query;
        return searchStore.subscribe(({ query }) => {
          if (query === last) return;
          last = query;
          listener(query);
        });
      },
      onMatchCount: (matchCount) => searchStore.setState({ matchCount }),
    }),
    CompositionTracker.configure({ onComposingChange }),
    Placeholder.configure({ placeholder: PLACEHOLDER_TEXT }),
  ];
}
