// The main window once a storage is connected: the sidebar with the tree,
// the editor area and the status bar, with the page's dialogs above them.
import { Selection, TextSelection } from "@tiptap/pm/state";
import { GapCursor } from "@tiptap/pm/gapcursor";
import { useEffect, useRef, useState } from "react";
import { saveSidebarWidth } from "../../shared";
import { BackupDialogs } from "../backup/BackupDialogs";
import { runStorageChain } from "./chain";
import { startupNoticeQueue } from "../connection/openFlags";
import { StartupNoticeDialog } from "../connection/StartupNoticeDialog";
import { EditorPane } from "../editor/EditorPane";
import { lookupEditor } from "../session/registry";
import { InterruptedSaveDialog } from "../interrupted/interruptedSaves";
import { SettingsButton, SettingsDialog } from "../settings/SettingsDialog";
import { askPendingOldStorage } from "../storage/storageChange";
import { StorageChangeDialogs } from "../storage/StorageChangeDialogs";
import { configStore, storeConfigValue } from "../stores/config";
import { connectionStore, storageKeyOf } from "../stores/connection";
import { showDanger } from "../stores/status";
import { useStore } from "../stores/useStore";
import { FolderTree } from "../tree/FolderTree";
import { MoveDialog } from "../tree/MoveDialog";
import { SidebarHeader, SortButton } from "../tree/Sidebar";
import { DeepFolderDialog, DepthLimitDialog, FolderDeleteDialog } from "../tree/TreeDialogs";
import { SIDEBAR_MAX, SIDEBAR_MIN, sidebarWidthRule, storedSidebarWidth } from "./sidebarWidth";
import { StatusBar } from "./StatusBar";
import { SearchBox, SearchResults } from "../search/SearchBox";
import { isActiveQuery, searchStore } from "../stores/search";
import { viewStore } from "../stores/view";
import {
  EmptyTrashDialog,
  TrashButton,
  TrashFooter,
  TrashHeader,
  TrashList,
  TrashPreviewPane,
} from "../trash/TrashView";
import { ImageButton, LargeImageDialog } from "../images/ImageDialogs";
import { ImageViewer } from "../images/ImageViewer";
import { MissingImagesDialog } from "../images/missingImages";
import { MemoInfoDialog } from "../memoActions/memoInfo";
import { ConflictDialog } from "../outside/ConflictDialog";
import { StickyButton, StickyLimitDialog } from "../memoActions/sticky";

export function Splitter({ width, setWidth }: { width: number; setWidth: (w: number) => void }) {
  const drag = useRef<{ x: number; width: number; id: number } | null>(null);
  const latest = useRef(width);
  latest.current = width;
  const end = (e: React.PointerEvent) => {
    const d = drag.current;
    if (!d || d.id !== e.pointerId) return;
    drag.current = null;
    const final = latest.current;
    if (final === d.width) return;
    saveSidebarWidth(final).then(
      (stored) => storeConfigValue({ sidebarWidth: storedSidebarWidth(stored, final) }),
      showDanger,
    );
  };
  return (
    <div
      className="splitter"
      role="separator"
      aria-orientation="vertical"
      aria-valuenow={width}
      aria-valuemin={SIDEBAR_MIN}
      aria-valuemax={SIDEBAR_MAX}
      // The press would start a text selection that the drag then spreads
      // over the whole sidebar.
      onMouseDown={(e) => e.preventDefault()}
      onPointerDown={(e) => {
        if (e.button !== 0) return;
        e.preventDefault();
        e.currentTarget.setPointerCapture(e.pointerId);
        drag.current = { x: e.clientX, width: latest.current, id: e.pointerId };
      }}
      onPointerMove={(e) => {
        const d = drag.current;
        if (!d || d.id !== e.pointerId) return;
        const next = sidebarWidthRule(d.width + (e.clientX - d.x));
        if (next === latest.current) return;
        // Kept at once: on a busy machine the release can come before the
        // page has drawn this move, and it must store the width reached.
        latest.current = next;
        setWidth(next);
      }}
      onPointerUp={end}
      onPointerCancel={end}
    />
  );
}

/** A press beside the text puts the caret where the user pointed. */
function placeCaretFromArea(e: React.MouseEvent<HTMLDivElement>): void {
  if (e.button !== 0) return;
  const target = e.target as HTMLElement;
  if (target.closest(".ProseMirror, button")) return;
  if (e.nativeEvent.offsetX >= target.clientWidth) return;
  const live = lookupEditor();
  if (!live) return;
  const { view } = live.editor;
  const box = view.dom.getBoundingClientRect();
  const { doc } = view.state;
  let selection: Selection;
  const atEnd = () => {
    const last = doc.lastChild;
    if (last && !last.isTextblock) return new GapCursor(doc.resolve(doc.content.size));
    return TextSelection.atEnd(doc);
  };
  if (e.clientY >= box.bottom) {
    selection = atEnd();
  } else {
    const x = Math.min(Math.max(e.clientX, box.left + 1), box.right - 1);
    const found = view.posAtCoords({ left: x, top: e.clientY });
    selection = found ? Selection.near(doc.resolve(found.pos)) : atEnd();
  }
  view.dispatch(view.state.tr.setSelection(selection).scrollIntoView());
  view.focus();
  e.preventDefault();
}

function SidebarContent({ trashOpen }: { trashOpen: boolean }) {
  const searching = useStore(searchStore, (s) => isActiveQuery(s.query));
  return (
    <>
      <div className={`tree${searching || trashOpen ? " is-hidden" : ""}`}>
        <TreeWithChain />
      </div>
      {trashOpen ? (
        <div className="search-pane">
          <TrashList />
        </div>
      ) : (
        searching && (
          <div className="search-pane">
            <SearchResults />
          </div>
        )
      )}
    </>
  );
}

function TreeWithChain() {
  const storageId = useStore(connectionStore, (s) => storageKeyOf(s.current));
  useEffect(() => {
    if (storageId !== null) void runStorageChain(storageId);
  }, [storageId]);
  return <FolderTree />;
}

export function MainLayout() {
  const trashOpen = useStore(viewStore, (s) => s.trashOpen);
  const configured = useStore(configStore, (s) => s.config?.sidebarWidth);
  const [width, setWidth] = useState(() => sidebarWidthRule(configured));
  // The start's questions wait until the opening's notices are read: one
  // that came up over a notice a moment after it took the click or the key
  // meant for the notice, and was gone before it was read.
  const noticesRead = useStore(startupNoticeQueue, (s) => s.items.length === 0);
  useEffect(() => {
    void askPendingOldStorage();
  }, []);

  return (
    <>
      <div className="layout">
        <aside className="sidebar" style={{ width }}>
          <Splitter width={width} setWidth={setWidth} />
          <div className="sidebar-top">
            {trashOpen ? (
              <TrashHeader />
            ) : (
              <>
                <SidebarHeader />
                <SearchBox />
              </>
            )}
          </div>
          <SidebarContent trashOpen={trashOpen} />
          <div className="sidebar-footer">
            {trashOpen ? (
              <TrashFooter />
            ) : (
              <>
                <TrashButton />
                <SortButton />
                <SettingsButton />
              </>
            )}
          </div>
        </aside>
        <main className="main">
          {trashOpen && <TrashPreviewPane />}
          <div
            className={`editor-area${trashOpen ? " is-hidden" : ""}`}
            data-file-drop-zone=""
            onMouseDown={placeCaretFromArea}
          >
            <div className="editor">
              <div className="editor-column">
                <EditorPane />
              </div>
            </div>
            <StickyButton />
            <ImageButton />
          </div>
          <StatusBar />
        </main>
      </div>
      <StartupNoticeDialog />
      <InterruptedSaveDialog />
      <ConflictDialog />
      <DepthLimitDialog />
      <MoveDialog />
      <FolderDeleteDialog />
      {noticesRead && <DeepFolderDialog />}
      <MemoInfoDialog />
      <StickyLimitDialog />
      <LargeImageDialog />
      {noticesRead && <MissingImagesDialog />}
      <EmptyTrashDialog />
      <ImageViewer />
      <BackupDialogs />
      <SettingsDialog />
      <StorageChangeDialogs />
    </>
  );
}
