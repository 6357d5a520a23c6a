// One memo in a TipTap editor: one block per line, Markdown only decorated.
import type { Editor } from "@tiptap/core";
import type { Node as PMNode, Slice } from "@tiptap/pm/model";
import { EditorContent, useEditor } from "@tiptap/react";
import { useEffect, useRef } from "react";
import { blocksToLines, linesToDoc } from "../../shared";
import { memoExtensions } from "./extensions";
import { registerEditor } from "./registry";

export interface MemoEditorProps {
  editorKey?: string;
  initialLines: readonly string[];
  onDocChange?: (doc: PMNode) => void;
  autoFocus?: boolean;
  readOnly?: boolean;
}

/** The top-level blocks of a document, for the line conversion. */
export function* blocksOf(doc: PMNode | Slice["content"]): Generator<PMNode> {
  for (let i = 0; i < doc.childCount; i++) yield doc.child(i);
}

export function linesOfDoc(doc: PMNode): string[] {
  return blocksToLines(blocksOf(doc));
}

/** Copied text keeps the file's lines: blocks joined by one line feed. */
export function copiedText(slice: Slice): string {
  return blocksToLines(blocksOf(slice.content)).join("\n");
}

export function MemoEditor({ editorKey, initialLines, onDocChange, autoFocus = false, readOnly = false }: MemoEditorProps) {
  const changed = useRef(onDocChange);
  changed.current = onDocChange;

  const editor = useEditor({
    extensions: memoExtensions(),
    content: linesToDoc(initialLines),
    editable: !readOnly,
    autofocus: autoFocus ? "start" : false,
    enableInputRules: false,
    enablePasteRules: false,
    immediatelyRender: true,
    shouldRerenderOnTransaction: false,
    editorProps: {
      attributes: { class: readOnly ? "memo-editor is-read-only" : "memo-editor", spellcheck: "false" },
      clipboardTextSerializer: copiedText,
    },
    onUpdate: ({ editor: e }: { editor: Editor }) => changed.current?.(e.state.doc),
  });

  useEffect(() => {
    if (!editor || readOnly || editorKey === undefined) return;
    return registerEditor(editorKey, editor);
  }, [editor, editorKey, readOnly]);

  return <EditorContent editor={editor} className="editor-content" />;
}
