// The trash view's pieces: the sidebar's head, list and footer, the preview
// in place of the editor, and the question before emptying.
import { useEffect, useRef } from "react";
import { MemoEditor } from "../editor/MemoEditor";
import { configStore } from "../stores/config";
import { useStore } from "../stores/useStore";
import { Button } from "../ui/Button";
import { Dialog } from "../ui/Dialog";
import { isDialogOpen } from "../ui/dialogStack";
import { ChevronIcon, FolderIcon, InfoIcon, MemoIcon, TrashIcon } from "../ui/icons";
import { SearchField } from "../ui/SearchField";
import { useGrowingList } from "../ui/useGrowingList";
import {
  askEmptyTrash,
  autoEmptyNote,
  closeTrash,
  emptyTrashNow,
  emptyTrashPrompt,
  firstDetail,
  openTrash,
  originText,
  previewTrashEntry,
  restoreSelectedEntry,
  secondDetail,
  setTrashQuery,
  trashStore,
  visibleEntries,
} from "./trashStore";

export function TrashButton() {
  return (
    <button type="button" className="footer-button" onClick={() => void openTrash()}>
      <TrashIcon />
      휴지통
    </button>
  );
}

export function TrashHeader() {
  const count = useStore(trashStore, (s) => s.entries.length);
  const query = useStore(trashStore, (s) => s.query);
  const input = useRef<HTMLInputElement>(null);

  useEffect(() => {
    const onKeyDown = (e: KeyboardEvent) => {
      if (e.isComposing || e.keyCode === 229 || e.defaultPrevented) return;
      if (e.ctrlKey && !e.shiftKey && !e.altKey && e.code === "KeyF") {
        e.preventDefault();
        if (isDialogOpen()) return;
        input.current?.focus();
        input.current?.select();
      } else if (e.key === "Escape" && trashStore.getState().query !== "") {
        e.preventDefault();
        setTrashQuery("");
      }
    };
    window.addEventListener("keydown", onKeyDown);
    return () => window.removeEventListener("keydown", onKeyDown);
  }, []);

  return (
    <>
      <div className="trash-header">
        <button type="button" className="header-button trash-back" onClick={closeTrash}>
          <span className="trash-back-chevron">
            <ChevronIcon />
          </span>
          메모로
        </button>
        <span className="trash-title">
          <TrashIcon />
          <span className="trash-heading">휴지통</span>
          <span className="trash-count">{count}개</span>
        </span>
      </div>
      <SearchField label="휴지통 안 검색" value={query} onChange={setTrashQuery} onClear={() => setTrashQuery("")} inputRef={input} />
    </>
  );
}

export function TrashList() {
  const state = useStore(trashStore, (s) => s);
  const days = useStore(configStore, (s) => s.config?.trashAutoEmptyDays ?? null);
  const visible = visibleEntries(state);
  const [shown, sentinel] = useGrowingList(visible.length, state.matches ?? state.entries);
  if (state.entries.length === 0) return <p className="trash-empty">휴지통이 비어 있습니다</p>;
  if (visible.length === 0) return <p className="trash-empty">검색 결과가 없습니다</p>;
  const today = new Date();
  return (
    <div className="trash-list" role="list" aria-label="휴지통 목록">
      {visible.slice(0, shown).map((entry) => {
        const selected = entry.entry === state.selected;
        return (
          <button
            key={entry.entry}
            type="button"
            role="listitem"
            aria-pressed={selected}
            className={`sidebar-item trash-entry${selected ? " is-selected" : ""}`}
            onClick={() => void previewTrashEntry(entry.entry)}
          >
            <span className="trash-entry-icon">{entry.type === "folder" ? <FolderIcon /> : <MemoIcon />}</span>
            <span className="trash-entry-text">
              <span className="trash-entry-name">{entry.name}</span>
              <span className="trash-entry-detail">{firstDetail(entry)}</span>
              <span className="trash-entry-detail">{secondDetail(entry, days, today)}</span>
            </span>
          </button>
        );
      })}
      {shown < visible.length && <div ref={sentinel} className="search-more" />}
    </div>
  );
}

export function TrashFooter() {
  const count = useStore(trashStore, (s) => s.entries.length);
  const emptying = useStore(emptyTrashPrompt, (s) => s.emptying);
  const days = useStore(configStore, (s) => s.config?.trashAutoEmptyDays ?? null);
  return (
    <>
      <button type="button" className="footer-button trash-empty-button" disabled={count === 0 || emptying} onClick={askEmptyTrash}>
        휴지통 비우기
      </button>
      <span className="trash-auto-note">{autoEmptyNote(days)}</span>
    </>
  );
}

export function TrashPreviewPane() {
  const selected = useStore(trashStore, (s) => s.selected);
  const entry = useStore(trashStore, (s) => s.entries.find((e) => e.entry === s.selected) ?? null);
  const preview = useStore(trashStore, (s) => s.preview);
  const restoring = useStore(trashStore, (s) => s.restoring);
  const emptying = useStore(emptyTrashPrompt, (s) => s.emptying);
  if (selected === null || entry === null) return <div className="trash-preview" />;
  return (
    <div className="trash-preview">
      <div className="trash-toolbar">
        <InfoIcon />
        <span className="trash-banner">휴지통에 있는 메모는 읽기만 할 수 있습니다 · {originText(entry)}</span>
        <Button variant="primary" disabled={restoring || emptying} onClick={() => void restoreSelectedEntry()}>
          복원
        </Button>
      </div>
      <div className="trash-preview-body editor">
        <div className="editor-column">
          {entry.type === "folder" ? (
            <div className="trash-folder">
              <FolderIcon size={32} />
              <h2 className="trash-folder-name">{entry.name}</h2>
              <p>
                하위 폴더 {entry.folders}개, 메모 {entry.memos}개
              </p>
            </div>
          ) : preview?.message ? (
            <p className="editor-unreadable">{preview.message}</p>
          ) : preview?.lines ? (
            <MemoEditor key={entry.entry} initialLines={preview.lines} readOnly />
          ) : null}
        </div>
      </div>
    </div>
  );
}

export function EmptyTrashDialog() {
  const count = useStore(emptyTrashPrompt, (s) => s.confirmCount);
  if (count === null) return null;
  const cancel = () => emptyTrashPrompt.setState({ confirmCount: null });
  return (
    <Dialog
      title="휴지통을 비울까요?"
      primary={{ label: "비우기", variant: "danger", onClick: () => void emptyTrashNow() }}
      secondary={{ label: "취소", onClick: cancel }}
      onDismiss={cancel}
    >
      <p>항목 {count}개를 시스템 휴지통으로 보냅니다. 시스템 휴지통에서 다시 복원할 수 있습니다.</p>
    </Dialog>
  );
}

export function TrashCount() {
  const count = useStore(trashStore, (s) => s.entries.length);
  return <span className="trash-status-count">휴지통 항목 {count}개</span>;
}
