// A hidden window (the app started to the tray, or minimised) draws no
// frames: the wait ends after this long anyway.
const LONGEST_WAIT_MS = 250;

/**
 * Resolves once the page has painted what it holds now: just after the next
 * frame, not inside it. A command sent before then can keep that frame off
 * the screen, since the shell runs its quick commands on the thread that
 * shows the page's frames.
 */
export function afterNextPaint(): Promise<void> {
  return new Promise((resolve) => {
    if (typeof requestAnimationFrame !== "function") {
      setTimeout(resolve, 0);
      return;
    }
    const fallback = setTimeout(resolve, LONGEST_WAIT_MS);
    requestAnimationFrame(() =>
      setTimeout(() => {
        clearTimeout(fallback);
        resolve();
      }, 0),
    );
  });
}
