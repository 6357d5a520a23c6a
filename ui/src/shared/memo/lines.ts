// The rules by which the pages read one memo line. The editor, its
// decorations and the sticky-note page all use these, and they agree with
// the back end's reading of the same lines. Positions are UTF-16 code units,
// as the page's strings count them.

export interface ImageLine {
  alt: string;
  src: string;
}

const IMAGE_LINE = /^!\[([^\]]*)\]\(([^)]+)\)$/;

/** The alt text and target of a line that is exactly one image link, else null. */
export function parseImageLine(line: string): ImageLine | null {
  const m = IMAGE_LINE.exec(line);
  return m ? { alt: m[1], src: m[2] } : null;
}

export function formatImageLine(image: ImageLine): string {
  return `![${image.alt}](${image.src})`;
}

/** Attributes as a document may carry them, with anything but text made empty. */
export function normalizeImageAttrs(attrs: { alt?: unknown; src?: unknown } | null | undefined): ImageLine {
  return {
    alt: typeof attrs?.alt === "string" ? attrs.alt : "",
    src: typeof attrs?.src === "string" ? attrs.src : "",
  };
}

const URI_SCHEME = /^[a-z][a-z0-9+.-]*:/i;

/**
 * The stored image's file name a link points at; null for web addresses and
 * empty names. Images lie side by side in ".assets" under names the app gives
 * them, which hold no "\": so the name after a "\" is the image even in a
 * link written on Windows, as the back end reads it too.
 */
export function imageNameOf(src: string): string | null {
  if (URI_SCHEME.test(src)) return null;
  const cut = Math.max(src.lastIndexOf("/"), src.lastIndexOf("\\"));
  const name = src.slice(cut + 1);
  if (/^[.\s]*$/.test(name)) return null;
  return name;
}

/** Whether two texts have the same lines. */
export const sameLines = (a: readonly string[], b: readonly string[]) =>
  a.length === b.length && a.every((line, i) => line === b[i]);

/**
 * The storage path an image link reaches from a memo's folder; null for web
 * addresses, absolute targets and targets above the storage. Only "/"
 * separates, as in the storage's own paths: a "\" is part of a folder or file
 * name. (A target that starts with one was written as a Windows path and is
 * left alone, as the back end leaves it.)
 */
function reachedImage(folder: readonly string[], src: string): string | null {
  if (URI_SCHEME.test(src) || src.startsWith("/") || src.startsWith("\\")) return null;
  const reached = [...folder];
  for (const part of src.split("/")) {
    if (part === "" || part === ".") continue;
    if (part === "..") {
      if (reached.length === 0) return null;
      reached.pop();
    } else {
      reached.push(part);
    }
  }
  return reached.length === 0 ? null : reached.join("/");
}

const folderOf = (memoPath: string) => memoPath.split("/").slice(0, -1).filter((part) => part !== "");

/**
 * Whether `after`, read at `newPath`, is `before` (read at `oldPath`) with at
 * most its relative image links rewritten to reach the same files from the
 * new folder: what moving a memo does to its text, and nothing else.
 */
export function sameTextAfterMove(
  before: readonly string[],
  after: readonly string[],
  oldPath: string,
  newPath: string,
): boolean {
  if (before.length !== after.length) return false;
  const oldFolder = folderOf(oldPath);
  const newFolder = folderOf(newPath);
  return before.every((line, i) => {
    if (line === after[i]) return true;
    const was = parseImageLine(line);
    const now = parseImageLine(after[i]);
    if (!was || !now || was.alt !== now.alt) return false;
    const reached = reachedImage(oldFolder, was.src);
    return reached !== null && reached === reachedImage(newFolder, now.src);
  });
}

const HEADING_PREFIX = /^#{1,6} /;

/** A line that can name a memo: text remains once a heading mark is taken off. */
export function isTitleLine(line: string): boolean {
  if (parseImageLine(line)) return false;
  return line.trimStart().replace(HEADING_PREFIX, "").trim() !== "";
}

/** The memo's title: its first title line, trimmed, heading marks kept. */
export function firstTitle(lines: Iterable<string>): string | null {
  for (const line of lines) {
    if (isTitleLine(line)) return line.trim();
  }
  return null;
}

export type BlockMarker =
  | { kind: "heading"; level: 1 | 2 | 3; length: number }
  | { kind: "list"; length: 2 };

export interface BoldSpan {
  /** the opening "**" */
  from: number;
  /** just after the closing "**" */
  to: number;
}

export interface LineAnalysis {
  marker: BlockMarker | null;
  bold: BoldSpan[];
}

const NO_ANALYSIS: LineAnalysis = Object.freeze({ marker: null, bold: [] }) as LineAnalysis;
const HEADING = /^(#{1,3}) /;
const BOLD = /\*\*(?!\s)(.+?)(?<!\s)\*\*/g;

/** The Markdown that the editor shows greyed or bold; the text itself never changes. */
export function analyzeLine(line: string): LineAnalysis {
  if (line === "" || parseImageLine(line)) return NO_ANALYSIS;
  let marker: BlockMarker | null = null;
  const heading = HEADING.exec(line);
  if (heading) {
    const level = heading[1].length as 1 | 2 | 3;
    marker = { kind: "heading", level, length: level + 1 };
  } else if (line.startsWith("- ")) {
    marker = { kind: "list", length: 2 };
  }
  const bold: BoldSpan[] = [];
  for (const m of line.matchAll(BOLD)) {
    bold.push({ from: m.index, to: m.index + m[0].length });
  }
  return { marker, bold };
}

export interface WebLink {
  from: number;
  to: number;
  url: string;
}

const CREATED_STAMP = /^<!-- vellox created: .* -->$/;
const WEB_LINK = /https?:\/\/\S+/gi;
const HAS_HOST = /^https?:\/\/[^/?#]+/i;
const TRAILING = new Set([".", ",", ";", ":", "!", "?", ")", "]", "}", "」", "』", ">", '"', "'", "”", "’", "。", "、", "*"]);

/** The web addresses in a line, without the punctuation that usually follows one. */
export function findWebLinks(line: string): WebLink[] {
  if (line === "" || parseImageLine(line) || CREATED_STAMP.test(line)) return [];
  const links: WebLink[] = [];
  for (const m of line.matchAll(WEB_LINK)) {
    let url = m[0];
    while (url.length > 0 && TRAILING.has(url[url.length - 1])) url = url.slice(0, -1);
    if (!HAS_HOST.test(url)) continue;
    links.push({ from: m.index, to: m.index + url.length, url });
  }
  return links;
}
