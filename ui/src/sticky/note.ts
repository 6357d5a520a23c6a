// The sticky note: its bar (the window's drag region, the colours, staying
// on top, closing) and its memo, read-only. Plain page script: the page
// loads neither React nor the editor.

import {
  closeSticky,
  memoImagePreviewUrl,
  onStickyReload,
  openStickyMemo,
  openWebUrl,
  setStickyAlwaysOnTop,
  setStickyColor,
  startDragging,
  stickyContent,
  type StickyColor,
} from "../shared/client";
import { isBrowserKey } from "../shared/keys";
import { linesToBlocks, type Block } from "./blocks";

export const COLORS: readonly { color: StickyColor; label: string }[] = [
  { color: "yellow", label: "노랑" },
  { color: "pink", label: "분홍" },
  { color: "blue", label: "하늘" },
  { color: "green", label: "연두" },
  { color: "purple", label: "연보라" },
];

export const TEXTS = {
  onTop: "항상 위에 표시",
  onTopOff: "항상 위에 표시 끄기",
  close: "스티커 닫기 (메모는 그대로)",
  linkTitle: "Ctrl+클릭하여 열기",
  unreadable: "메모를 읽을 수 없습니다",
  missingImage: "이미지를 찾을 수 없습니다",
} as const;

// Keys the note keeps from the web view on top of the browser keys: print,
// find and save mean nothing here.
const NOTE_CTRL_CODES = new Set(["KeyP", "KeyF", "KeyS"]);

const SVG_NS = "http://www.w3.org/2000/svg";

function colorOf(value: unknown): StickyColor {
  return COLORS.some((c) => c.color === value) ? (value as StickyColor) : "yellow";
}

function icon(paths: string[]): SVGSVGElement {
  const svg = document.createElementNS(SVG_NS, "svg");
  svg.setAttribute("viewBox", "0 0 16 16");
  svg.setAttribute("aria-hidden", "true");
  for (const d of paths) {
    const path = document.createElementNS(SVG_NS, "path");
    path.setAttribute("d", d);
    svg.append(path);
  }
  return svg;
}

const PIN_ICON = ["M6 2h4l-.5 4 2.5 2.5v1H4v-1L6.5 6z", "M8 9.5V14"];
const CLOSE_ICON = ["M4 4l8 8", "M12 4l-8 8"];

function button(className: string, label: string): HTMLButtonElement {
  const b = document.createElement("button");
  b.type = "button";
  b.className = className;
  b.title = label;
  b.setAttribute("aria-label", label);
  return b;
}

/** The first frame of an image, on a canvas of the image's natural size. */
function stillOf(img: HTMLImageElement): HTMLCanvasElement {
  const canvas = document.createElement("canvas");
  canvas.className = "image";
  canvas.width = img.naturalWidth;
  canvas.height = img.naturalHeight;
  canvas.getContext("2d")?.drawImage(img, 0, 0);
  return canvas;
}

export interface StickyNote {
  /** Reads the memo again, keeping the reading place. */
  reload(): Promise<void>;
  /** Ends the subscription and the window listeners. */
  destroy(): void;
}

/** Builds the note into its container, shows it and loads its memo. */
export function mountSticky(container: HTMLElement): StickyNote {
  let color: StickyColor = "yellow";
  let onTop = false;
  let loads = 0;
  // Pictures that showed, by file name, so that a reload keeps them on
  // screen instead of loading them anew (and the reading place with them).
  let shown = new Map<string, HTMLElement[]>();

  const note = document.createElement("div");
  const bar = document.createElement("div");
  bar.className = "bar";
  // The shell moves the window for a press that starts here.
  bar.setAttribute("data-drag-region", "");
  const colors = document.createElement("div");
  colors.className = "colors";
  const dots = COLORS.map(({ color: c, label }) => {
    const dot = button(`dot dot-${c}`, label);
    dot.dataset.color = c;
    colors.append(dot);
    return dot;
  });
  const tools = document.createElement("div");
  tools.className = "tools";
  const topButton = button("tool on-top", TEXTS.onTop);
  topButton.append(icon(PIN_ICON));
  const closeButton = button("tool close", TEXTS.close);
  closeButton.append(icon(CLOSE_ICON));
  tools.append(topButton, closeButton);
  bar.append(colors, tools);
  const body = document.createElement("div");
  body.className = "body";
  note.append(bar, body);
  container.replaceChildren(note);

  const showColor = (c: StickyColor) => {
    color = c;
    note.className = `note note-${c}`;
    for (const dot of dots) dot.setAttribute("aria-pressed", String(dot.dataset.color === c));
  };
  const showOnTop = (on: boolean) => {
    onTop = on;
    topButton.setAttribute("aria-pressed", String(on));
    const label = on ? TEXTS.onTopOff : TEXTS.onTop;
    topButton.title = label;
    topButton.setAttribute("aria-label", label);
  };
  showColor("yellow");
  showOnTop(false);

  for (const dot of dots) {
    dot.addEventListener("click", () => {
      const before = color;
      const next = colorOf(dot.dataset.color);
      if (next === before) return;
      showColor(next);
      setStickyColor(next).catch(() => {
        if (color === next) showColor(before);
      });
    });
  }
  topButton.addEventListener("click", () => {
    const next = !onTop;
    showOnTop(next);
    setStickyAlwaysOnTop(next).catch(() => {
      if (onTop === next) showOnTop(!next);
    });
  });
  closeButton.addEventListener("click", () => {
    // The back end removes the note and closes this window.
    closeSticky().catch(() => undefined);
  });
  bar.addEventListener("mousedown", (e) => {
    if (e.button !== 0 || (e.target instanceof Element && e.target.closest("button"))) return;
    e.preventDefault();
    startDragging().catch(() => undefined);
  });

  body.addEventListener("dblclick", () => {
    openStickyMemo().catch(() => undefined);
  });
  body.addEventListener("click", (e) => {
    const target = e.target instanceof Element ? e.target.closest<HTMLElement>(".link") : null;
    if (!target || !e.ctrlKey) return;
    e.preventDefault();
    openWebUrl(target.dataset.url ?? "").catch(() => undefined);
  });

  // Links take the pointer cursor only while Ctrl is held.
  const followCtrl = (e: KeyboardEvent | MouseEvent) => note.classList.toggle("ctrl", e.ctrlKey);
  const forgetCtrl = () => note.classList.remove("ctrl");
  const onKey = (e: KeyboardEvent) => {
    if (e.type === "keydown" && (isBrowserKey(e) || (e.ctrlKey && !e.altKey && NOTE_CTRL_CODES.has(e.code))))
      e.preventDefault();
    followCtrl(e);
  };
  const noMenu = (e: Event) => e.preventDefault();
  window.addEventListener("keydown", onKey, true);
  window.addEventListener("keyup", onKey, true);
  window.addEventListener("mousemove", followCtrl, true);
  window.addEventListener("blur", forgetCtrl);
  window.addEventListener("contextmenu", noMenu, true);

  const missing = () => {
    const box = document.createElement("div");
    box.className = "missing";
    box.textContent = TEXTS.missingImage;
    return box;
  };

  const image = (block: Extract<Block, { kind: "image" }>, keep: Map<string, HTMLElement[]>): HTMLElement => {
    const name = block.name;
    if (name === null) return missing();
    const again = shown.get(name)?.shift();
    if (again) {
      keep.set(name, [...(keep.get(name) ?? []), again]);
      return again;
    }
    const holder = document.createElement("div");
    holder.className = "picture";
    const img = document.createElement("img");
    img.className = "image";
    img.alt = "";
    img.draggable = false;
    img.addEventListener("load", () => {
      // A note holds still: an animation shows its first frame only.
      if (block.animated) {
        holder.replaceChildren(stillOf(img));
        img.removeAttribute("src");
      }
      keep.set(name, [...(keep.get(name) ?? []), holder]);
    });
    img.addEventListener("error", () => holder.replaceWith(missing()));
    img.src = memoImagePreviewUrl(name);
    holder.append(img);
    return holder;
  };

  const line = (block: Extract<Block, { kind: "text" }>): HTMLElement => {
    const el = document.createElement("div");
    el.className = block.title ? "line title" : block.level > 0 ? `line h${block.level}` : "line";
    for (const run of block.runs) {
      const span = document.createElement("span");
      const classes = [run.marker ? "marker" : "", run.bold ? "bold" : "", run.url ? "link" : ""].filter(Boolean);
      if (classes.length) span.className = classes.join(" ");
      if (run.url) {
        span.dataset.url = run.url;
        span.title = TEXTS.linkTitle;
      }
      span.textContent = run.text;
      el.append(span);
    }
    return el;
  };

  const render = (lines: readonly string[] | null) => {
    if (lines === null) {
      const p = document.createElement("p");
      p.className = "unreadable";
      p.textContent = TEXTS.unreadable;
      body.replaceChildren(p);
      shown = new Map();
      return;
    }
    const keep = new Map<string, HTMLElement[]>();
    const elements = linesToBlocks(lines).map((block) => (block.kind === "image" ? image(block, keep) : line(block)));
    body.replaceChildren(...elements);
    shown = keep;
  };

  const load = async () => {
    const load = ++loads;
    const scroll = body.scrollTop;
    let content: Awaited<ReturnType<typeof stickyContent>> | null = null;
    try {
      content = await stickyContent();
    } catch {
      content = null;
    }
    if (load !== loads) return;
    if (content) {
      showColor(colorOf(content.color));
      showOnTop(content.alwaysOnTop === true);
    }
    render(content ? content.lines : null);
    body.scrollTop = scroll;
  };

  let unsubscribe: (() => void) | null = null;
  let destroyed = false;
  onStickyReload(() => void load()).then(
    (stop) => {
      if (destroyed) stop();
      else unsubscribe = stop;
    },
    () => undefined,
  );
  void load();

  return {
    reload: load,
    destroy() {
      destroyed = true;
      unsubscribe?.();
      window.removeEventListener("keydown", onKey, true);
      window.removeEventListener("keyup", onKey, true);
      window.removeEventListener("mousemove", followCtrl, true);
      window.removeEventListener("blur", forgetCtrl);
      window.removeEventListener("contextmenu", noMenu, true);
    },
  };
}
