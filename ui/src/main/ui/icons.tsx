// The small drawings of the page, in the theme's colours.

const FOLDER_OUTLINE = "M1.5 3.5a1 1 0 0 1 1-1h3.6l1.5 1.5h5.9a1 1 0 0 1 1 1v7.5a1 1 0 0 1-1 1h-11a1 1 0 0 1-1-1z";

export function FolderIcon({ size = 16 }: { size?: number }) {
  return (
    <svg className="icon icon-folder" width={size} height={size} viewBox="0 0 16 16" aria-hidden="true">
      <path
        d={FOLDER_OUTLINE}
        fill="var(--color-folder-fill)"
        stroke="var(--color-folder-stroke)"
      />
    </svg>
  );
}

export function MemoIcon() {
  return (
    <svg className="icon icon-memo" width="14" height="16" viewBox="0 0 14 16" aria-hidden="true">
      <path d="M1.5 1.5h7l4 4v9h-11z" fill="var(--color-memo-fill)" stroke="var(--color-memo-stroke)" />
      <path d="M4 8h6M4 10.5h6M4 13h4" stroke="var(--color-memo-lines)" />
    </svg>
  );
}

export function ChevronIcon() {
  return (
    <svg className="icon-chevron" width="10" height="10" viewBox="0 0 10 10" aria-hidden="true">
      <path d="M2 3.5l3 3 3-3" fill="none" stroke="currentColor" strokeWidth="1.4" />
    </svg>
  );
}

export function PlusMemoIcon() {
  return (
    <svg width="16" height="16" viewBox="0 0 16 16" aria-hidden="true">
      <path d="M3 1.5h6l3.5 3.5v9.5H3z" fill="none" stroke="currentColor" />
      <path d="M7.75 7v5M5.25 9.5h5" stroke="currentColor" />
    </svg>
  );
}

export function PlusFolderIcon() {
  return (
    <svg width="16" height="16" viewBox="0 0 16 16" aria-hidden="true">
      <path d="M1.5 3.5h4.5l1.5 1.5h7v8.5h-13z" fill="none" stroke="currentColor" />
      <path d="M8 7v5M5.5 9.5h5" stroke="currentColor" />
    </svg>
  );
}

export function TrashIcon() {
  return (
    <svg width="16" height="16" viewBox="0 0 16 16" aria-hidden="true">
      <path d="M2.5 4h11M6 4V2.5h4V4M4 4l.7 9.5h6.6L12 4" fill="none" stroke="currentColor" />
    </svg>
  );
}

export function SortIcon() {
  return (
    <svg width="16" height="16" viewBox="0 0 16 16" aria-hidden="true">
      <path d="M5 2.5v11M2.5 5L5 2.5 7.5 5M11 13.5v-11M8.5 11l2.5 2.5 2.5-2.5" fill="none" stroke="currentColor" />
    </svg>
  );
}

export function GearIcon({ size = 16 }: { size?: number }) {
  return (
    <svg width={size} height={size} viewBox="0 0 16 16" aria-hidden="true">
      <circle cx="8" cy="8" r="2.2" fill="none" stroke="currentColor" />
      <path
        d="M8 1.5v2M8 12.5v2M1.5 8h2M12.5 8h2M3.4 3.4l1.4 1.4M11.2 11.2l1.4 1.4M3.4 12.6l1.4-1.4M11.2 4.8l1.4-1.4"
        stroke="currentColor"
      />
    </svg>
  );
}

export function CheckIcon() {
  return (
    <svg width="16" height="16" viewBox="0 0 16 16" aria-hidden="true">
      <path d="M3 8.5l3 3 7-7" fill="none" stroke="currentColor" strokeWidth="1.5" />
    </svg>
  );
}

export function StickyIcon() {
  return (
    <svg width="16" height="16" viewBox="0 0 16 16" aria-hidden="true">
      <path d="M2.5 2.5h11v7l-4 4h-7z" fill="none" stroke="currentColor" />
      <path d="M13.5 9.5h-4v4" fill="none" stroke="currentColor" />
    </svg>
  );
}

export function ImageIcon() {
  return (
    <svg width="16" height="16" viewBox="0 0 16 16" aria-hidden="true">
      <rect x="1.5" y="2.5" width="13" height="11" rx="1" fill="none" stroke="currentColor" />
      <circle cx="5.5" cy="6" r="1.2" fill="currentColor" />
      <path d="M2 12l4-4 3 3 2-2 3.5 3.5" fill="none" stroke="currentColor" />
    </svg>
  );
}

export function CloseIcon() {
  return (
    <svg width="16" height="16" viewBox="0 0 16 16" aria-hidden="true">
      <path d="M3.5 3.5l9 9M12.5 3.5l-9 9" stroke="currentColor" strokeWidth="1.5" />
    </svg>
  );
}

export function OpenOutsideIcon() {
  return (
    <svg width="16" height="16" viewBox="0 0 16 16" aria-hidden="true">
      <path d="M7 2.5H2.5v11h11V9" fill="none" stroke="currentColor" />
      <path d="M9.5 2.5h4v4M13.5 2.5L7.5 8.5" fill="none" stroke="currentColor" />
    </svg>
  );
}

export function SearchIcon({ size = 14 }: { size?: number }) {
  return (
    <svg className="icon-search" width={size} height={size} viewBox="0 0 16 16" aria-hidden="true">
      <circle cx="7" cy="7" r="4.5" fill="none" stroke="currentColor" strokeWidth="1.4" />
      <path d="M10.5 10.5l3.5 3.5" stroke="currentColor" strokeWidth="1.4" />
    </svg>
  );
}

export function InfoIcon() {
  return (
    <svg width="16" height="16" viewBox="0 0 16 16" aria-hidden="true">
      <circle cx="8" cy="8" r="6.5" fill="none" stroke="currentColor" />
      <path d="M8 7v4.5" stroke="currentColor" strokeWidth="1.4" />
      <circle cx="8" cy="4.8" r="0.9" fill="currentColor" />
    </svg>
  );
}

/** A folder with an arrow: the storage moves somewhere else. */
export function FolderMoveIcon() {
  return (
    <svg width="16" height="16" viewBox="0 0 16 16" aria-hidden="true">
      <path d={FOLDER_OUTLINE} fill="none" stroke="currentColor" />
      <path d="M5 9h6M9 7l2 2-2 2" fill="none" stroke="currentColor" />
    </svg>
  );
}

/** A folder with a dot: another storage is opened. */
export function FolderOpenIcon() {
  return (
    <svg width="16" height="16" viewBox="0 0 16 16" aria-hidden="true">
      <path d={FOLDER_OUTLINE} fill="none" stroke="currentColor" />
      <circle cx="8" cy="9" r="1.6" fill="currentColor" />
    </svg>
  );
}
