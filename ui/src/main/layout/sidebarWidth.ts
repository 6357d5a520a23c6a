export const SIDEBAR_MIN = 200;
export const SIDEBAR_MAX = 480;
export const SIDEBAR_DEFAULT = 260;

/** A width the sidebar can take: whole pixels between the bounds. */
export function sidebarWidthRule(width: unknown): number {
  if (typeof width !== "number" || !Number.isFinite(width)) return SIDEBAR_DEFAULT;
  return Math.min(SIDEBAR_MAX, Math.max(SIDEBAR_MIN, Math.round(width)));
}

/**
 * The width to keep in the configuration after a save: the stored width the
 * back end answered, or the width sent when the answer is no width.
 */
export function storedSidebarWidth(answer: unknown, sent: number): number {
  return sidebarWidthRule(typeof answer === "number" && Number.isFinite(answer) ? answer : sent);
}
