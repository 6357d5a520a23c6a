// Long lists of the sidebar (search hits, trash entries) drawn a page at a
// time: a common word can have thousands of hits, and drawing them all on
// every keystroke costs seconds.
import { useEffect, useState } from "react";

/** Rows drawn at first, and added each time a long list is scrolled to its end. */
export const ROWS_PER_PAGE = 40;

/**
 * Grows `shown` by a page whenever the returned element comes into view
 * (where the web view can tell; elsewhere everything is shown at once).
 */
export function useGrowingList(total: number, reset: unknown): [number, (el: HTMLElement | null) => void] {
  const observable = typeof IntersectionObserver !== "undefined";
  const [shown, setShown] = useState(ROWS_PER_PAGE);
  const [sentinel, setSentinel] = useState<HTMLElement | null>(null);
  useEffect(() => setShown(ROWS_PER_PAGE), [reset]);
  useEffect(() => {
    if (!observable || !sentinel) return;
    const observer = new IntersectionObserver((entries) => {
      if (entries.some((e) => e.isIntersecting)) setShown((n) => n + ROWS_PER_PAGE);
    });
    observer.observe(sentinel);
    return () => observer.disconnect();
  }, [observable, sentinel]);
  return [observable ? Math.min(shown, total) : total, setSentinel];
}
