// A search field with its magnifier and, while it holds text, a clear
// button that leaves the focus where it is.
import type { ReactNode, RefObject } from "react";
import { CloseIcon, SearchIcon } from "./icons";

export interface SearchFieldProps {
  label: string;
  value: string;
  onChange: (text: string) => void;
  onClear: () => void;
  inputRef?: RefObject<HTMLInputElement | null>;
  /** shown at the right end while the field is empty */
  emptyHint?: ReactNode;
}

export function SearchField({ label, value, onChange, onClear, inputRef, emptyHint }: SearchFieldProps) {
  return (
    <div className="search-box">
      <SearchIcon />
      <input
        ref={inputRef}
        className="search-input"
        type="text"
        placeholder={label}
        aria-label={label}
        spellCheck={false}
        value={value}
        onChange={(e) => onChange(e.target.value)}
      />
      {value === "" ? (
        emptyHint
      ) : (
        <button
          type="button"
          className="search-clear"
          title="검색 해제 (Esc)"
          aria-label="검색 해제"
          onMouseDown={(e) => e.preventDefault()}
          onClick={onClear}
        >
          <CloseIcon />
        </button>
      )}
    </div>
  );
}
