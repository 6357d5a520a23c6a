// The editor area's content: the empty state, an unreadable memo's message,
// or the editor of the open memo or draft.
import type { Node as PMNode } from "@tiptap/pm/model";
import { useCallback, useEffect, useRef } from "react";
import { firstTitle } from "../../shared";
import { noteChange, scheduleTitleRename } from "../session/saveLayer";
import { saveNow } from "../session/memoOps";
import { startNewMemo } from "../tree/treeStore";
import { isTrashOpen } from "../stores/view";
import { useStore } from "../stores/useStore";
import { isDialogOpen } from "../ui/dialogStack";
import { blocksOf, linesOfDoc, MemoEditor } from "./MemoEditor";
import { memoStore } from "../session/memoStore";

function* blockTexts(doc: PMNode): Generator<string> {
  for (const block of blocksOf(doc)) yield block.isTextblock ? block.textContent : "";
}

/** Ctrl with neither Alt nor Shift, by the key's place on the keyboard. */
function plainCtrl(e: KeyboardEvent, code: string): boolean {
  return e.ctrlKey && !e.altKey && !e.shiftKey && !e.metaKey && e.code === code;
}

export function EditorPane() {
  const editorKey = useStore(memoStore, (s) => s.editorKey);
  const lines = useStore(memoStore, (s) => s.lines);
  const unreadable = useStore(memoStore, (s) => s.unreadableMessage);
  const isDraft = useStore(memoStore, (s) => s.draft !== null);
  const loadId = useStore(memoStore, (s) => s.loadId);

  // The reader of the current lines and the last title seen, per editor key.
  const current = useRef<{ key: string; read: () => string[]; title: string | null } | null>(null);

  useEffect(() => {
    if (editorKey === null || lines === null) {
      current.current = null;
      return;
    }
    const loaded = lines;
    current.current = { key: editorKey, read: () => loaded, title: firstTitle(loaded) };
  }, [editorKey, lines, loadId]);

  const onDocChange = useCallback((doc: PMNode) => {
    const c = current.current;
    if (!c) return;
    c.read = () => linesOfDoc(doc);
    noteChange(c.key, c.read);
    const title = firstTitle(blockTexts(doc));
    if (title !== c.title) {
      c.title = title;
      scheduleTitleRename(c.key);
    }
  }, []);

  useEffect(() => {
    const onKeyDown = (e: KeyboardEvent) => {
      if (plainCtrl(e, "KeyS")) {
        e.preventDefault();
        const c = current.current;
        void saveNow(c ? { key: c.key, read: c.read } : undefined);
      } else if (plainCtrl(e, "KeyN")) {
        e.preventDefault();
        if (!isTrashOpen() && !isDialogOpen()) void startNewMemo();
      }
    };
    window.addEventListener("keydown", onKeyDown);
    return () => window.removeEventListener("keydown", onKeyDown);
  }, []);

  if (editorKey === null) return <div className="editor-empty">메모를 선택하거나 새 메모를 만드세요 (Ctrl+N)</div>;
  if (unreadable !== null) return <p className="editor-unreadable">{unreadable}</p>;
  if (lines === null) return null;
  return <MemoEditor key={loadId} editorKey={editorKey} initialLines={lines} onDocChange={onDocChange} autoFocus={isDraft} />;
}
