// Whatever is dragged into the window from outside (files, links, text from
// another program) never makes the web view load or navigate anything.
// Files may be dropped on the editor area, where image files join the memo;
// text may be dropped into the editor's text, which inserts it itself;
// everywhere else a drop from outside does nothing.
import { lookupEditor } from "./session/registry";
import { carriesFiles, importEditorImages } from "./editor/extensions/drops";
import { TextSelection } from "@tiptap/pm/state";

function inEditorText(target: EventTarget | null): boolean {
  return target instanceof Element && target.closest(".ProseMirror") !== null;
}

function inDropZone(target: EventTarget | null): boolean {
  return target instanceof Element && target.closest("[data-file-drop-zone]") !== null;
}

export function installWindowDrop(win: Window = window): () => void {
  // Drags that start inside the page are the page's own (tree rows, text
  // moved within the editor); everything else comes from outside.
  let ownDrag = false;
  const onDragStart = () => {
    ownDrag = true;
  };
  const onDragEnd = () => {
    ownDrag = false;
  };

  const onDragOver = (e: DragEvent) => {
    if (e.defaultPrevented || ownDrag) return;
    e.preventDefault();
    if (!e.dataTransfer) return;
    if (carriesFiles(e.dataTransfer)) e.dataTransfer.dropEffect = inDropZone(e.target) ? "copy" : "none";
    else e.dataTransfer.dropEffect = inEditorText(e.target) ? "copy" : "none";
  };

  const onDrop = (e: DragEvent) => {
    const wasOwn = ownDrag;
    ownDrag = false;
    if (inEditorText(e.target)) return;
    e.preventDefault();
    if (wasOwn || !carriesFiles(e.dataTransfer) || !inDropZone(e.target)) return;
    const live = lookupEditor();
    if (!live) return;
    const { view } = live.editor;
    view.dispatch(view.state.tr.setSelection(TextSelection.atEnd(view.state.doc)));
    importEditorImages(Array.from(e.dataTransfer?.files ?? []));
  };

  win.addEventListener("dragstart", onDragStart, true);
  win.addEventListener("dragend", onDragEnd, true);
  win.addEventListener("dragover", onDragOver);
  win.addEventListener("drop", onDrop);
  return () => {
    win.removeEventListener("dragstart", onDragStart, true);
    win.removeEventListener("dragend", onDragEnd, true);
    win.removeEventListener("dragover", onDragOver);
    win.removeEventListener("drop", onDrop);
  };
}
