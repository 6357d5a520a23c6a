// The sidebar's header (storage name, new memo, new folder) and footer
// (sort; the trash and settings join it with their areas).
import { useEffect, useRef, useState } from "react";
import { startNewMemo } from "./treeStore";
import { connectionStore } from "../stores/connection";
import { useStore } from "../stores/useStore";
import { isTrashOpen } from "../stores/view";
import { ContextMenu } from "../ui/ContextMenu";
import { isDialogOpen } from "../ui/dialogStack";
import { FolderIcon, PlusFolderIcon, PlusMemoIcon, SortIcon } from "../ui/icons";
import { startNewFolder } from "./actions";
import { setSort, SORT_MODES, treeStore } from "./treeStore";

export function SidebarHeader() {
  const storage = useStore(connectionStore, (s) => s.current);

  useEffect(() => {
    const onKeyDown = (e: KeyboardEvent) => {
      if (!(e.ctrlKey && e.shiftKey && !e.altKey && e.code === "KeyN")) return;
      e.preventDefault();
      if (!isTrashOpen() && !isDialogOpen()) startNewFolder();
    };
    window.addEventListener("keydown", onKeyDown);
    return () => window.removeEventListener("keydown", onKeyDown);
  }, []);

  return (
    <div className="sidebar-header">
      <div className="storage-name" title={storage?.path}>
        <FolderIcon />
        <span className="storage-name-text">{storage?.name}</span>
      </div>
      <button type="button" className="header-button" title="새 메모 (Ctrl+N)" onClick={() => void startNewMemo()}>
        <PlusMemoIcon />
        메모
      </button>
      <button
        type="button"
        className="header-button"
        title="새 폴더 (Ctrl+Shift+N)"
        onMouseDown={(e) => e.preventDefault()}
        onClick={startNewFolder}
      >
        <PlusFolderIcon />
        폴더
      </button>
    </div>
  );
}

export function SortButton() {
  const sort = useStore(treeStore, (s) => s.sort);
  const button = useRef<HTMLButtonElement>(null);
  const [open, setOpen] = useState(false);
  return (
    <>
      <button ref={button} type="button" className="footer-button" onClick={() => setOpen((o) => !o)} aria-expanded={open}>
        <SortIcon />
        정렬
      </button>
      {open && button.current && (
        <ContextMenu
          label="메모 정렬"
          anchor={{ kind: "above", element: button.current }}
          onClose={() => setOpen(false)}
          entries={[
            { kind: "header", label: "메모 정렬" },
            ...SORT_MODES.map((m) => ({
              kind: "item" as const,
              label: m.label,
              checked: m.value === sort,
              onSelect: () => setSort(m.value),
            })),
            { kind: "separator" },
            { kind: "note", text: "폴더는 항상 이름순으로 메모보다 위에 표시됩니다" },
          ]}
        />
      )}
    </>
  );
}
