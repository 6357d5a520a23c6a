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
    requestAnimationFrame(() => setTimeout(resolve, 0));
  });
}
