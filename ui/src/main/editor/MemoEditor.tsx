// One memo in a TipTap editor: one block per line, Markdown only decorated.
import type { Editor } from "@tiptap/core";
import type { Node as PMNode, Slice } from "@tiptap/pm/model";
import { EditorState } from "@tiptap/pm/state";
import { EditorContent, useEditor } from "@tiptap/react";
import { useEffect, useLayoutEffect, useRef } from "react";
import { blocksToLines, linesToDoc } from "../../shared";
import { memoExtensions } from "./extensions";
import { registerEditor } from "../session/registry";
import { webViewUndoDropper } from "./webViewUndo";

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

/**
 * Puts a memo's lines in a ready editor as its first state: no transaction,
 * so nothing counts as an edit and the undo history starts empty.
 *
 * The editor is made empty and given its lines here, once its view has its
 * plugins: a view made with a document draws every line before the plugins
 * (the line views, the decorations) are in, and then draws them all again.
 */
export function showLines(editor: Editor, lines: readonly string[]): void {
  const { view } = editor;
  const doc = editor.schema.nodeFromJSON(linesToDoc(lines));
  view.updateState(EditorState.create({ doc, plugins: view.state.plugins }));
}

export function MemoEditor({ editorKey, initialLines, onDocChange, autoFocus = false, readOnly = false }: MemoEditorProps) {
  const changed = useRef(onDocChange);
  changed.current = onDocChange;

  const editor = useEditor({
    extensions: memoExtensions(),
    content: linesToDoc([]),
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

  const shown = useRef<Editor | null>(null);
  useLayoutEffect(() => {
    if (!editor || shown.current === editor) return;
    shown.current = editor;
    showLines(editor, initialLines);
  }, [editor, initialLines]);

  useEffect(() => {
    if (!editor || readOnly || editorKey === undefined) return;
    return registerEditor(editorKey, editor);
  }, [editor, editorKey, readOnly]);

  // The web view's own undo steps of what is typed here, dropped as typing
  // pauses (webViewUndo.ts).
  useEffect(() => {
    if (!editor || readOnly) return;
    const dropper = webViewUndoDropper(() => editor.view.composing);
    const changed = ({ transaction }: { transaction: { docChanged: boolean } }) => {
      if (transaction.docChanged) dropper.changed();
    };
    editor.on("transaction", changed);
    return () => {
      editor.off("transaction", changed);
      dropper.close();
    };
  }, [editor, readOnly]);

  return <EditorContent editor={editor} className="editor-content" />;
}
