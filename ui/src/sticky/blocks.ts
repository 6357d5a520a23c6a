// What a sticky note shows of its memo: one block per line, read by the same
// line rules as the editor, so a memo reads the same in both places.

import { analyzeLine, findWebLinks, imageNameOf, isTitleLine, parseImageLine } from "../shared/memo/lines";

/** A stretch of a text line with one look. */
export interface Run {
  text: string;
  /** Markdown marks ("# ", "- ", "**"): shown, greyed. */
  marker: boolean;
  bold: boolean;
  /** The web address the stretch is part of. */
  url: string | null;
}

export type Block =
  | { kind: "image"; name: string | null; animated: boolean }
  | { kind: "text"; title: boolean; level: 0 | 1 | 2 | 3; runs: Run[] };

const ANIMATED = /\.(gif|webp)$/i;

function sameLook(a: Run, marker: boolean, bold: boolean, url: string | null): boolean {
  return a.marker === marker && a.bold === bold && a.url === url;
}

function textBlock(line: string, title: boolean): Block {
  const { marker, bold } = analyzeLine(line);
  const links = findWebLinks(line);
  const markerEnd = marker ? marker.length : 0;
  const runs: Run[] = [];
  for (let i = 0; i < line.length; i++) {
    const inBold = bold.find((span) => i >= span.from && i < span.to);
    const isMarker = i < markerEnd || (inBold !== undefined && (i < inBold.from + 2 || i >= inBold.to - 2));
    const isBold = inBold !== undefined && !isMarker;
    const url = links.find((link) => i >= link.from && i < link.to)?.url ?? null;
    const last = runs[runs.length - 1];
    if (last && sameLook(last, isMarker, isBold, url)) last.text += line[i];
    else runs.push({ text: line[i], marker: isMarker, bold: isBold, url });
  }
  // The title line wears the title's look; only other lines are headings.
  const level = !title && marker?.kind === "heading" ? marker.level : 0;
  return { kind: "text", title, level, runs };
}

/** The blocks of a memo's lines, the first title line marked. */
export function linesToBlocks(lines: readonly string[]): Block[] {
  const titleAt = lines.findIndex((line) => isTitleLine(line));
  return lines.map((line, index) => {
    const image = parseImageLine(line);
    if (image) {
      const name = imageNameOf(image.src);
      return { kind: "image", name, animated: name !== null && ANIMATED.test(name) };
    }
    return textBlock(line, index === titleAt);
  });
}
