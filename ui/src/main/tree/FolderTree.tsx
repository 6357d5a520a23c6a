// The sidebar's tree of folders and memos, with its menus, keys and drags.
import { memo, useEffect, useMemo, useRef, useState } from "react";
import { createPortal } from "react-dom";
import { openFolderInExplorer } from "../../shared";
import { memoStore } from "../session/memoStore";
import { openMemo } from "../session/memoOps";
import { isSearching } from "../stores/search";
import { showDanger } from "../stores/status";
import { useStore } from "../stores/useStore";
import { isTrashOpen } from "../stores/view";
import { ContextMenu, type MenuAnchor, type MenuEntry } from "../ui/ContextMenu";
import { isDialogOpen } from "../ui/dialogStack";
import { ChevronIcon, FolderIcon, MemoIcon } from "../ui/icons";
import {
  canMoveTo,
  DEPTH_LIMIT_TEXT,
  deleteTreeItem,
  flattenDeepFoldersNow,
  freeFolderName,
  MAX_FOLDER_DEPTH,
  moveTreeItem,
  startNewFolder,
  submitFolderRename,
  submitMemoRename,
  submitNewFolder,
} from "./actions";
import { memoItemActions } from "./itemActions";
import { TreeNameField } from "./TreeNameField";
import { rowIndent } from "./rowIndent";
import {
  buildTreeRows,
  closeNewFolderInput,
  closeRename,
  DRAFT_ROW_PATH,
  folderDepth,
  memoPlaces,
  parentFolder,
  selectItem,
  showMoveDialog,
  startNewMemo,
  startRename,
  toggleFolder,
  type TreeItem,
  type TreeRow,
  treeStore,
} from "./treeStore";

export const TREE_DRAG_TYPE = "application/x-vellox-tree";

/** The rows the sidebar can show at the window's present height, and one cut in half. */
function screenfulOfRows(): number {
  const rowHeight = Number.parseFloat(getComputedStyle(document.documentElement).getPropertyValue("--height-tree-row")) || 32;
  return Math.ceil(window.innerHeight / rowHeight) + 1;
}

interface OpenMenu {
  target: TreeItem;
  anchor: MenuAnchor;
  button?: HTMLElement;
}

function itemOf(row: TreeRow): TreeItem | null {
  if (row.kind === "folder") return { kind: "folder", path: row.path };
  if (row.kind === "memo") return { kind: "memo", path: row.path };
  return null;
}

function sameItem(a: TreeItem | null, b: TreeItem | null): boolean {
  return a !== null && b !== null && a.kind === b.kind && a.path === b.path;
}

function inEditable(target: EventTarget | null): boolean {
  if (!(target instanceof HTMLElement)) return false;
  return target.tagName === "INPUT" || target.tagName === "TEXTAREA" || target.isContentEditable;
}

/** Groups joined by separators, leaving out empty ones. */
function withSeparators(groups: MenuEntry[][]): MenuEntry[] {
  const out: MenuEntry[] = [];
  for (const group of groups.filter((g) => g.length > 0)) {
    if (out.length > 0) out.push({ kind: "separator" });
    out.push(...group);
  }
  return out;
}

function menuEntries(target: TreeItem): MenuEntry[] {
  if (target.kind === "memo") {
    const more = memoItemActions();
    const path = target.path;
    const optional = (label: string, run: ((p: string) => void) | undefined, shortcut?: string): MenuEntry[] =>
      run ? [{ kind: "item", label, shortcut, onSelect: () => run(path) }] : [];
    return withSeparators([
      [
        { kind: "item", label: "이름 변경", shortcut: "F2", onSelect: () => startRename(target) },
        { kind: "item", label: "이동…", onSelect: () => showMoveDialog(target) },
        ...optional("정보", more.showInfo),
      ],
      [
        ...optional("HTML로 내보내기…", more.exportHtml),
        ...optional("인쇄", more.print, "Ctrl+P"),
        ...optional("스티커 메모로 열기", more.openAsSticky),
      ],
      [{ kind: "item", label: "삭제", shortcut: "Delete", danger: true, onSelect: () => void deleteTreeItem(target) }],
    ]);
  }
  const tooDeep = folderDepth(target.path) >= MAX_FOLDER_DEPTH;
  return [
    {
      kind: "item",
      label: "새 메모",
      shortcut: "Ctrl+N",
      onSelect: () => {
        selectItem(target);
        void startNewMemo();
      },
    },
    {
      kind: "item",
      label: "새 하위 폴더",
      shortcut: "Ctrl+Shift+N",
      disabled: tooDeep,
      note: tooDeep ? DEPTH_LIMIT_TEXT : undefined,
      onSelect: () => {
        selectItem(target);
        startNewFolder();
      },
    },
    { kind: "separator" },
    { kind: "item", label: "이름 변경", shortcut: "F2", onSelect: () => startRename(target) },
    { kind: "item", label: "이동…", onSelect: () => showMoveDialog(target) },
    { kind: "item", label: "파일 관리자에서 열기", onSelect: () => void openFolderInExplorer(target.path).catch(showDanger) },
    { kind: "separator" },
    { kind: "item", label: "삭제", shortcut: "Delete", danger: true, onSelect: () => void deleteTreeItem(target) },
  ];
}

export function FolderTree() {
  const tree = useStore(treeStore, (s) => s.tree);
  const expanded = useStore(treeStore, (s) => s.expanded);
  const draftFolder = useStore(treeStore, (s) => s.draftFolder);
  const newFolderParent = useStore(treeStore, (s) => s.newFolderParent);
  const sort = useStore(treeStore, (s) => s.sort);
  const selected = useStore(treeStore, (s) => s.selected);
  const renaming = useStore(treeStore, (s) => s.renaming);

  const [menu, setMenu] = useState<OpenMenu | null>(null);
  const [dragged, setDragged] = useState<TreeItem | null>(null);
  const [dropFolder, setDropFolder] = useState<string | null>(null);
  const draggedRef = useRef<TreeItem | null>(null);

  // While the pointer is over the tree, memos changed by another program
  // would jump to the top (newest first) under it, and a click meant for
  // one row would land on its neighbour: the order holds until the pointer
  // leaves.
  const [held, setHeld] = useState<ReadonlyMap<string, number> | null>(null);
  const rows = useMemo(
    () =>
      tree
        ? buildTreeRows({ tree, expanded: new Set(expanded), draftFolder, newFolderParent, sort, held })
        : [],
    [tree, expanded, draftFolder, newFolderParent, sort, held],
  );
  const rowsRef = useRef(rows);
  rowsRef.current = rows;
  // Places held for one order mean nothing in another.
  useEffect(() => setHeld(null), [sort]);

  // A large tree paints a screenful of rows first and adds the rest after
  // that paint, doubling the rows each frame, so neither the first sight of
  // the storage nor any one frame after it waits for all the rows out of
  // view; each frame lays out the rows already there again, so the steps
  // grow rather than stay small. Once every row is there, rows that come
  // later are drawn at once.
  const [rowLimit, setRowLimit] = useState(screenfulOfRows);
  const shownRows = rows.length > rowLimit ? rows.slice(0, rowLimit) : rows;
  useEffect(() => {
    if (rows.length <= rowLimit) return;
    let timer: ReturnType<typeof setTimeout> | undefined;
    const frame = requestAnimationFrame(() => {
      timer = setTimeout(() => {
        const next = rowLimit * 2;
        setRowLimit(next >= rows.length ? Number.POSITIVE_INFINITY : next);
      }, 0);
    });
    return () => {
      cancelAnimationFrame(frame);
      if (timer !== undefined) clearTimeout(timer);
    };
  }, [rows.length, rowLimit]);

  // Delete and F2 for the selected item, while the tree is what the sidebar shows.
  useEffect(() => {
    const onKeyDown = (e: KeyboardEvent) => {
      if (isTrashOpen() || isDialogOpen() || isSearching()) return;
      const item = treeStore.getState().selected;
      if (e.key === "Delete") {
        if (e.ctrlKey || e.altKey || e.shiftKey || e.metaKey || inEditable(e.target)) return;
        if (e.target instanceof Element && e.target.closest('[role="dialog"], [role="menu"]')) return;
        if (!item) return;
        e.preventDefault();
        void deleteTreeItem(item);
      } else if (e.key === "F2") {
        if (e.ctrlKey || e.altKey || e.shiftKey) return;
        if (e.target instanceof HTMLElement && (e.target.tagName === "INPUT" || e.target.tagName === "TEXTAREA")) return;
        e.preventDefault();
        if (item && item.path !== DRAFT_ROW_PATH) startRename(item);
      }
    };
    window.addEventListener("keydown", onKeyDown);
    return () => window.removeEventListener("keydown", onKeyDown);
  }, []);

  const openMenuFor = (target: TreeItem, anchor: MenuAnchor, button?: HTMLElement) => {
    if (menu && button && menu.button === button) {
      setMenu(null);
      return;
    }
    setMenu({ target, anchor, button });
  };

  const activate = (row: TreeRow) => {
    const item = itemOf(row);
    if (!item) return;
    selectItem(item);
    if (row.kind === "folder") {
      if (row.hasChildren) toggleFolder(row.path);
    } else if (row.path !== DRAFT_ROW_PATH) {
      void openMemo(row.path);
    }
  };

  // ---- drags that started on our own rows ----

  const targetOf = (row: TreeRow | null): string => {
    if (!row) return "";
    if (row.kind === "folder") return row.path;
    if (row.kind === "memo") return row.path === DRAFT_ROW_PATH ? (treeStore.getState().draftFolder ?? "") : parentFolder(row.path);
    return "";
  };

  const onDragOver = (e: React.DragEvent, row: TreeRow | null) => {
    const item = draggedRef.current;
    if (!item || !Array.from(e.dataTransfer.types).includes(TREE_DRAG_TYPE)) return;
    e.preventDefault();
    e.stopPropagation();
    const target = targetOf(row);
    if (canMoveTo(item, target)) {
      e.dataTransfer.dropEffect = "move";
      setDropFolder(target);
    } else {
      e.dataTransfer.dropEffect = "none";
      setDropFolder(null);
    }
  };

  const onDrop = (e: React.DragEvent, row: TreeRow | null) => {
    const item = draggedRef.current;
    e.preventDefault();
    e.stopPropagation();
    draggedRef.current = null;
    setDragged(null);
    setDropFolder(null);
    if (!item) return;
    void moveTreeItem(item, targetOf(row));
  };

  const endDrag = () => {
    draggedRef.current = null;
    setDragged(null);
    setDropFolder(null);
  };

  const startDrag = (item: TreeItem, e: React.DragEvent) => {
    e.dataTransfer.setData(TREE_DRAG_TYPE, item.path);
    e.dataTransfer.effectAllowed = "move";
    setMenu(null);
    draggedRef.current = item;
    setDragged(item);
  };

  // The rows call through this, so a row whose own state is unchanged
  // skips drawing again when another row is selected or the menu moves.
  const handlers = useRef<RowHandlers>(null as unknown as RowHandlers);
  handlers.current = { activate, openMenuFor, startDrag, dragOver: onDragOver, drop: onDrop, endDrag };

  const renderRow = (row: TreeRow) => {
    if (row.kind === "divider") {
      return (
        <div
          key={row.path}
          className="tree-divider"
          role="separator"
          onDragOver={(e) => onDragOver(e, null)}
          onDrop={(e) => onDrop(e, null)}
        />
      );
    }
    if (row.kind === "newFolder") {
      return (
        <TreeNameField
          key={row.path}
          kind="folder"
          level={row.level}
          label="새 폴더 이름"
          initialName={freeFolderName(row.parent)}
          onSubmit={(name) => submitNewFolder(row.parent, name)}
          onCancel={closeNewFolderInput}
        />
      );
    }
    const item = itemOf(row)!;
    if (sameItem(renaming, item)) {
      return (
        <TreeNameField
          key={`rename:${row.path}`}
          kind={row.kind}
          level={row.level}
          label={row.kind === "folder" ? "폴더 이름" : "메모 이름"}
          initialName={row.name}
          onSubmit={(name) => (row.kind === "folder" ? submitFolderRename(item, name) : submitMemoRename(item, name))}
          onCancel={closeRename}
        />
      );
    }
    return (
      <ItemRow
        key={`${row.kind}:${row.path}`}
        row={row}
        selected={sameItem(selected, item)}
        dropTarget={row.kind === "folder" && dropFolder === row.path}
        dragged={dragged !== null && sameItem(dragged, item)}
        menuOpen={menu !== null && sameItem(menu.target, item)}
        handlers={handlers}
      />
    );
  };

  return (
    <div
      className={`folder-tree${dropFolder === "" ? " is-drop-target" : ""}`}
      role="tree"
      aria-label="메모 목록"
      onPointerEnter={() => setHeld(memoPlaces(rowsRef.current))}
      onPointerLeave={() => setHeld(null)}
      onDragOver={(e) => onDragOver(e, null)}
      onDrop={(e) => onDrop(e, null)}
      onDragLeave={(e) => {
        if (!e.currentTarget.contains(e.relatedTarget as Node | null)) setDropFolder(null);
      }}
    >
      {shownRows.map(renderRow)}
      {menu && (
        <ContextMenu
          label={menu.target.kind === "memo" ? "메모 메뉴" : "폴더 메뉴"}
          anchor={menu.anchor}
          entries={menuEntries(menu.target)}
          onClose={() => setMenu(null)}
        />
      )}
    </div>
  );
}

interface RowHandlers {
  activate: (row: TreeRow) => void;
  openMenuFor: (target: TreeItem, anchor: MenuAnchor, button?: HTMLElement) => void;
  startDrag: (item: TreeItem, e: React.DragEvent) => void;
  dragOver: (e: React.DragEvent, row: TreeRow | null) => void;
  drop: (e: React.DragEvent, row: TreeRow | null) => void;
  endDrag: () => void;
}

interface ItemRowProps {
  row: Extract<TreeRow, { kind: "folder" | "memo" }>;
  selected: boolean;
  dropTarget: boolean;
  dragged: boolean;
  menuOpen: boolean;
  handlers: React.RefObject<RowHandlers>;
}

// Each load of the tree makes new row objects: a row is the same when what
// it shows is, or every row would be drawn again after each change.
function sameRowProps(a: ItemRowProps, b: ItemRowProps): boolean {
  return (
    a.selected === b.selected &&
    a.dropTarget === b.dropTarget &&
    a.dragged === b.dragged &&
    a.menuOpen === b.menuOpen &&
    a.handlers === b.handlers &&
    sameRow(a.row, b.row)
  );
}

function sameRow(a: ItemRowProps["row"], b: ItemRowProps["row"]): boolean {
  if (a === b) return true;
  if (a.kind !== b.kind || a.path !== b.path || a.name !== b.name || a.level !== b.level) return false;
  if (a.kind === "memo" || b.kind === "memo") return true;
  return a.hasChildren === b.hasChildren && a.expanded === b.expanded && a.warning === b.warning;
}

/** One folder or memo row; drawn again only when what it shows changes. */
const ItemRow = memo(function ItemRow({ row, selected, dropTarget, dragged, menuOpen, handlers }: ItemRowProps) {
  const item = itemOf(row)!;
  const isDraftRow = row.path === DRAFT_ROW_PATH;
  const style = rowIndent(row.level);
  const h = () => handlers.current;
  return (
    <div
      className={`tree-row${selected ? " is-selected" : ""}${dropTarget ? " is-drop-target" : ""}${dragged ? " is-dragged" : ""}`}
      style={style}
      role="treeitem"
      aria-level={row.level}
      aria-selected={selected}
      aria-expanded={row.kind === "folder" && row.hasChildren ? row.expanded : undefined}
      tabIndex={selected ? 0 : -1}
      title={row.name}
      draggable={!isDraftRow}
      onClick={() => h().activate(row)}
      onKeyDown={(e) => {
        if (e.target !== e.currentTarget) return;
        if (e.key === "Enter" || e.key === " ") {
          e.preventDefault();
          h().activate(row);
        } else if ((e.key === "ContextMenu" || (e.key === "F10" && e.shiftKey)) && !isDraftRow) {
          e.preventDefault();
          const button = e.currentTarget.querySelector<HTMLElement>(".tree-more");
          if (button) h().openMenuFor(item, { kind: "below", element: button });
        }
      }}
      onContextMenu={(e) => {
        e.preventDefault();
        if (!isDraftRow) h().openMenuFor(item, { kind: "point", x: e.clientX, y: e.clientY });
      }}
      onDragStart={(e) => {
        if (isDraftRow) {
          e.preventDefault();
          return;
        }
        h().startDrag(item, e);
      }}
      onDragEnd={() => h().endDrag()}
      onDragOver={(e) => h().dragOver(e, row)}
      onDrop={(e) => h().drop(e, row)}
    >
      <span
        className="tree-slot tree-chevron-slot"
        onClick={(e) => {
          if (row.kind !== "folder" || !row.hasChildren) return;
          e.stopPropagation();
          toggleFolder(row.path);
        }}
      >
        {row.kind === "folder" && row.hasChildren && (
          <span className={`tree-chevron${row.expanded ? "" : " is-closed"}`}>
            <ChevronIcon />
          </span>
        )}
      </span>
      <span className="tree-slot tree-icon">{row.kind === "folder" ? <FolderIcon /> : <MemoIcon />}</span>
      <span className="tree-name">{row.name}</span>
      {row.kind === "folder" && row.warning && <DeepFolderMark />}
      {isDraftRow ? (
        <span className="tree-more tree-more-placeholder" aria-hidden="true" />
      ) : (
        <button
          type="button"
          className={`tree-more${menuOpen ? " is-open" : ""}`}
          aria-label={`${row.name} 메뉴`}
          tabIndex={-1}
          onClick={(e) => {
            e.stopPropagation();
            h().openMenuFor(item, { kind: "below", element: e.currentTarget }, e.currentTarget);
          }}
        >
          <span className="tree-more-dots" aria-hidden="true" />
        </button>
      )}
    </div>
  );
}, sameRowProps);

const TOOLTIP_HIDE_MS = 200;

/** The sign on a folder deeper than three levels, with a way to fix it. */
function DeepFolderMark() {
  const mark = useRef<HTMLSpanElement>(null);
  const [open, setOpen] = useState(false);
  const hideTimer = useRef<ReturnType<typeof setTimeout> | null>(null);
  const cancelHide = () => {
    if (hideTimer.current) clearTimeout(hideTimer.current);
    hideTimer.current = null;
  };
  const show = () => {
    cancelHide();
    setOpen(true);
  };
  const hideSoon = () => {
    cancelHide();
    hideTimer.current = setTimeout(() => setOpen(false), TOOLTIP_HIDE_MS);
  };
  useEffect(() => cancelHide, []);
  const rect = open ? mark.current?.getBoundingClientRect() : undefined;
  return (
    <>
      <span
        ref={mark}
        className="deep-mark"
        role="img"
        aria-label="3단계보다 깊은 폴더입니다"
        onPointerEnter={show}
        onPointerLeave={hideSoon}
        onClick={(e) => {
          e.stopPropagation();
          setOpen((o) => !o);
        }}
      >
        ⚠
      </span>
      {open &&
        rect &&
        createPortal(
          <div className="tooltip deep-tooltip" style={{ left: rect.left, top: rect.bottom + 4 }} onPointerEnter={show} onPointerLeave={hideSoon}>
            3단계보다 깊은 폴더입니다.{" "}
            <button
              type="button"
              className="link-button"
              onClick={() => {
                setOpen(false);
                void flattenDeepFoldersNow();
              }}
            >
              지금 정리하기
            </button>
          </div>,
          document.body,
        )}
    </>
  );
}

export { memoStore };
