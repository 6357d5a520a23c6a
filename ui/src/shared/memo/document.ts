// A memo as the editor holds it: one block per file line. Markdown stays
// literal text; only an image line becomes a block of its own. The
// conversion works on plain JSON so that it needs no editor to run.

import { formatImageLine, normalizeImageAttrs, parseImageLine } from "./lines";

export interface TextJSON {
  type: "text";
  text: string;
}

export interface ParagraphJSON {
  type: "paragraph";
  content?: TextJSON[];
}

export interface MemoImageJSON {
  type: "memoImage";
  attrs: { alt: string; src: string };
}

export type BlockJSON = ParagraphJSON | MemoImageJSON;

export interface DocJSON {
  type: "doc";
  content: BlockJSON[];
}

export const MEMO_IMAGE = "memoImage";

function lineToBlock(line: string): BlockJSON {
  const image = parseImageLine(line);
  if (image) return { type: "memoImage", attrs: image };
  if (line === "") return { type: "paragraph" };
  return { type: "paragraph", content: [{ type: "text", text: line }] };
}

/** The document of a memo's lines; no lines give one empty paragraph. */
export function linesToDoc(lines: readonly string[]): DocJSON {
  if (lines.length === 0) return { type: "doc", content: [{ type: "paragraph" }] };
  return { type: "doc", content: lines.map(lineToBlock) };
}

/** What docToLines needs of one top-level block: a ProseMirror node or the JSON above. */
export interface BlockLike {
  type: { name: string } | string;
  attrs?: Record<string, unknown>;
  textContent?: string;
  content?: readonly { text?: string }[] | unknown;
}

const LINE_BREAK = /\r\n|\r|\n/;

function typeName(block: BlockLike): string {
  return typeof block.type === "string" ? block.type : block.type.name;
}

function textOf(block: BlockLike): string {
  if (typeof block.textContent === "string") return block.textContent;
  if (Array.isArray(block.content)) return block.content.map((c: { text?: string }) => c.text ?? "").join("");
  return "";
}

/**
 * The lines of a document's blocks, in order. A paragraph holding a line
 * break (pasted or dropped text can bring one) gives several lines, since
 * no line sent to the back end may hold one. A document of one empty line
 * is a memo without lines.
 */
export function blocksToLines(blocks: Iterable<BlockLike>): string[] {
  const lines: string[] = [];
  for (const block of blocks) {
    if (typeName(block) === MEMO_IMAGE) {
      lines.push(formatImageLine(normalizeImageAttrs(block.attrs)));
    } else {
      const text = textOf(block);
      if (text.includes("\n") || text.includes("\r")) lines.push(...text.split(LINE_BREAK));
      else lines.push(text);
    }
  }
  if (lines.length === 1 && lines[0] === "") return [];
  return lines;
}

export function docToLines(doc: DocJSON): string[] {
  return blocksToLines(doc.content);
}
