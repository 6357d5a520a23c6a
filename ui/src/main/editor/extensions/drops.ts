// Pasted image data and dropped files. Images go to the image import, which
// the page plugs in; dropped text is inserted as lines where it lands.
import { Extension } from "@tiptap/core";
import { Plugin, PluginKey, TextSelection } from "@tiptap/pm/state";
import { textToSlice } from "./plainText";

export type ImageImporter = (files: File[]) => void;

let importImages: ImageImporter = () => undefined;

/** The image import the page uses for pasted and dropped image files. */
export function setImageImporter(importer: ImageImporter): void {
  importImages = importer;
}

function imageFiles(list: FileList | null | undefined): File[] {
  return Array.from(list ?? []).filter((f) => f.type.startsWith("image/"));
}

/** Image files dropped beside the editor's text join the memo too. */
export function importEditorImages(files: File[]): void {
  const images = files.filter((f) => f.type.startsWith("image/"));
  if (images.length > 0) importImages(images);
}

export function carriesFiles(data: DataTransfer | null | undefined): boolean {
  return data != null && Array.from(data.types).includes("Files");
}

export const ImagePaste = Extension.create({
  name: "imagePaste",
  addProseMirrorPlugins() {
    return [
      new Plugin({
        key: new PluginKey("imagePaste"),
        props: {
          handlePaste(_view, event) {
            if ((event.clipboardData?.getData("text/plain") ?? "") !== "") return false;
            const files = imageFiles(event.clipboardData?.files);
            if (files.length === 0) return false;
            importImages(files);
            return true;
          },
        },
      }),
    ];
  },
});

export const FileDrop = Extension.create({
  name: "fileDrop",
  addProseMirrorPlugins() {
    return [
      new Plugin({
        key: new PluginKey("fileDrop"),
        props: {
          handleDrop(view, event, _slice, moved) {
            // A drag that started in this editor is the editor's own move or copy.
            if (moved || view.dragging) return false;
            const data = event.dataTransfer;
            const at = view.posAtCoords({ left: event.clientX, top: event.clientY });
            const placeCaret = () => {
              if (!at) return;
              const $pos = view.state.doc.resolve(at.pos);
              view.dispatch(view.state.tr.setSelection(TextSelection.near($pos)));
            };
            event.preventDefault();
            if (carriesFiles(data)) {
              const files = imageFiles(data?.files);
              if (files.length > 0) {
                placeCaret();
                importImages(files);
              }
              return true;
            }
            const text = data?.getData("text/plain") ?? "";
            // Anything else dragged in from outside (links, pages, other
            // data) is refused, never loaded.
            if (text === "") return true;
            placeCaret();
            view.dispatch(view.state.tr.replaceSelection(textToSlice(view.state.schema, text)).scrollIntoView());
            view.focus();
            return true;
          },
        },
      }),
    ];
  },
});
