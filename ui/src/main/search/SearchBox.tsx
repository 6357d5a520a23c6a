// The search field of the sidebar and the hit list that takes the tree's place.
import { useEffect, useRef } from "react";
import type { MatchSegment } from "../../shared";
import { memoStore } from "../session/memoStore";
import { useStore } from "../stores/useStore";
import { SearchIcon } from "../ui/icons";
import { SearchField } from "../ui/SearchField";
import { useGrowingList } from "../ui/useGrowingList";

export { ROWS_PER_PAGE as HITS_PER_PAGE } from "../ui/useGrowingList";
import { clearSearch, openSearchResult, setQuery, setSearchField } from "./search";
import { folderLabel, searchStore } from "../stores/search";

export function SearchBox() {
  const query = useStore(searchStore, (s) => s.query);
  const input = useRef<HTMLInputElement>(null);
  useEffect(() => {
    setSearchField(input.current);
    return () => setSearchField(null);
  }, []);
  return (
    <SearchField
      label="검색"
      value={query}
      onChange={setQuery}
      onClear={clearSearch}
      inputRef={input}
      emptyHint={<span className="search-hint">Ctrl+F</span>}
    />
  );
}

export function Segments({ parts }: { parts: readonly MatchSegment[] }) {
  return (
    <>
      {parts.map((part, i) =>
        part.matched ? (
          <mark key={i} className="search-mark">
            {part.text}
          </mark>
        ) : (
          <span key={i}>{part.text}</span>
        ),
      )}
    </>
  );
}

export function SearchResults() {
  const results = useStore(searchStore, (s) => s.results);
  const openPath = useStore(memoStore, (s) => s.openPath);
  const [shown, sentinel] = useGrowingList(results?.length ?? 0, results);
  if (results === null) return null;
  if (results.length === 0) {
    return (
      <div className="search-empty">
        <SearchIcon size={36} />
        <p>검색 결과가 없습니다</p>
        <p className="search-empty-hint">제목과 본문에서 찾습니다</p>
      </div>
    );
  }
  return (
    <div className="search-results">
      <div className="search-results-header">검색 결과 {results.length}개</div>
      {results.slice(0, shown).map((hit) => (
        <button
          key={hit.path}
          type="button"
          className={`sidebar-item search-hit${hit.path === openPath ? " is-selected" : ""}`}
          title={hit.path}
          onClick={() => void openSearchResult(hit.path)}
        >
          <span className="search-hit-title">
            <Segments parts={hit.title} />
          </span>
          <span className="search-hit-folder">{folderLabel(hit.path)}</span>
          {hit.snippet.length > 0 && (
            <span className="search-hit-snippet">
              <Segments parts={hit.snippet} />
            </span>
          )}
        </button>
      ))}
      {shown < results.length && <div ref={sentinel} className="search-more" />}
    </div>
  );
}
