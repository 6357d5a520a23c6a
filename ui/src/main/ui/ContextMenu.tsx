// The page's menu: placed at the pointer or beside an anchor, kept inside
// the window, driven by the arrow keys, closed by Escape, Tab, a press
// elsewhere, a resize or the window losing the focus.
import { type ReactNode, useEffect, useLayoutEffect, useRef, useState } from "react";
import { createPortal } from "react-dom";
import { CheckIcon } from "./icons";

export type MenuAnchor =
  | { kind: "point"; x: number; y: number }
  | { kind: "below"; element: HTMLElement }
  | { kind: "above"; element: HTMLElement };

export type MenuEntry =
  | { kind: "item"; label: string; onSelect: () => void; shortcut?: string; danger?: boolean; disabled?: boolean; checked?: boolean; note?: string }
  | { kind: "separator" }
  | { kind: "header"; label: string }
  | { kind: "note"; text: string };

const MENU_WIDTH = 240;
const EDGE = 8;
const GAP = 4;

/** Where the menu's top-left corner goes. */
export function placeMenu(
  anchor: { kind: "point"; x: number; y: number } | { kind: "below" | "above"; rect: { left: number; top: number; bottom: number } },
  menu: { width: number; height: number },
  win: { width: number; height: number },
): { left: number; top: number } {
  let left: number;
  let top: number;
  if (anchor.kind === "point") {
    left = anchor.x;
    top = anchor.y;
  } else if (anchor.kind === "below") {
    left = anchor.rect.left;
    top = anchor.rect.bottom + GAP;
    if (top + menu.height > win.height - EDGE) top = anchor.rect.top - GAP - menu.height;
  } else {
    left = anchor.rect.left;
    top = anchor.rect.top - GAP - menu.height;
    if (top < EDGE) top = anchor.rect.bottom + GAP;
  }
  left = Math.max(EDGE, Math.min(left, win.width - EDGE - menu.width));
  top = Math.max(EDGE, Math.min(top, win.height - EDGE - menu.height));
  return { left, top };
}

export interface ContextMenuProps {
  label: string;
  anchor: MenuAnchor;
  entries: MenuEntry[];
  onClose: () => void;
}

export function ContextMenu({ label, anchor, entries, onClose }: ContextMenuProps) {
  const menu = useRef<HTMLDivElement>(null);
  const [position, setPosition] = useState<{ left: number; top: number } | null>(null);
  const close = useRef(onClose);
  close.current = onClose;

  useLayoutEffect(() => {
    const el = menu.current;
    if (!el) return;
    const rect = el.getBoundingClientRect();
    const a =
      anchor.kind === "point"
        ? anchor
        : { kind: anchor.kind, rect: anchor.element.getBoundingClientRect() };
    setPosition(placeMenu(a, { width: rect.width || MENU_WIDTH, height: rect.height }, { width: window.innerWidth, height: window.innerHeight }));
  }, [anchor]);

  // The menu takes the focus once it is placed (a hidden element cannot hold it).
  const placed = position !== null;
  useEffect(() => {
    if (placed) menu.current?.focus();
  }, [placed]);

  useEffect(() => {
    const before = document.activeElement;
    const onPointerDown = (e: PointerEvent) => {
      const target = e.target as Node;
      if (menu.current?.contains(target)) return;
      if (anchor.kind !== "point" && anchor.element.contains(target)) return;
      close.current();
    };
    const onAway = () => close.current();
    window.addEventListener("pointerdown", onPointerDown, true);
    window.addEventListener("resize", onAway);
    window.addEventListener("blur", onAway);
    return () => {
      window.removeEventListener("pointerdown", onPointerDown, true);
      window.removeEventListener("resize", onAway);
      window.removeEventListener("blur", onAway);
      if (before instanceof HTMLElement && before.isConnected) before.focus();
    };
  }, [anchor]);

  const items = () => Array.from(menu.current?.querySelectorAll<HTMLButtonElement>(".menu-item:not(:disabled)") ?? []);

  const onKeyDown = (e: React.KeyboardEvent) => {
    const list = items();
    const at = list.indexOf(document.activeElement as HTMLButtonElement);
    if (e.key === "Escape") {
      if (e.nativeEvent.isComposing) return;
      e.preventDefault();
      e.stopPropagation();
      close.current();
    } else if (e.key === "Tab") {
      e.preventDefault();
      close.current();
    } else if (e.key === "ArrowDown" || e.key === "ArrowUp") {
      e.preventDefault();
      if (list.length === 0) return;
      const down = e.key === "ArrowDown";
      const next = at < 0 ? (down ? 0 : list.length - 1) : (at + (down ? 1 : -1) + list.length) % list.length;
      list[next].focus();
    } else if (e.key === "Home" || e.key === "End") {
      e.preventDefault();
      list[e.key === "Home" ? 0 : list.length - 1]?.focus();
    }
  };

  let separatorKey = 0;
  return createPortal(
    <div
      ref={menu}
      className="menu"
      role="menu"
      aria-label={label}
      tabIndex={-1}
      hidden={position === null ? undefined : false}
      style={position ? { left: position.left, top: position.top } : { visibility: "hidden", left: 0, top: 0 }}
      onKeyDown={onKeyDown}
      onContextMenu={(e) => e.preventDefault()}
    >
      {entries.map((entry): ReactNode => {
        switch (entry.kind) {
          case "separator":
            return <div key={`sep${separatorKey++}`} className="menu-separator" role="separator" />;
          case "header":
            return (
              <div key={`h${entry.label}`} className="menu-header">
                {entry.label}
              </div>
            );
          case "note":
            return (
              <div key={`n${entry.text}`} className="menu-note">
                {entry.text}
              </div>
            );
          default:
            return (
              <div key={entry.label}>
                <button
                  type="button"
                  className={`menu-item${entry.danger ? " menu-item-danger" : ""}`}
                  role={entry.checked === undefined ? "menuitem" : "menuitemradio"}
                  aria-checked={entry.checked}
                  tabIndex={-1}
                  disabled={entry.disabled}
                  onPointerMove={(e) => e.currentTarget.focus()}
                  onClick={() => {
                    close.current();
                    entry.onSelect();
                  }}
                >
                  {entry.checked !== undefined && <span className="menu-check">{entry.checked && <CheckIcon />}</span>}
                  <span className="menu-label">{entry.label}</span>
                  {entry.shortcut && <span className="menu-shortcut">{entry.shortcut}</span>}
                </button>
                {entry.note && <div className="menu-note">{entry.note}</div>}
              </div>
            );
        }
      })}
    </div>,
    document.body,
  );
}
