// The full-window viewer of an image's original, with zoom and pan.
import { useCallback, useEffect, useRef, useState } from "react";
import { createPortal } from "react-dom";
import { memoImageOriginalUrl, openImageInPhotos } from "../../shared";
import { lookupEditor } from "../session/registry";
import { showDanger, showNotice } from "../stores/status";
import { useStore } from "../stores/useStore";
import { CloseIcon, OpenOutsideIcon } from "../ui/icons";
import { closeViewer, MISSING_IMAGE_TEXT, viewerStore } from "./imageStores";
import { clampView, fittedView, resizeView, type Size, toggleZoom, type View, wheelZoom } from "./viewerMath";

export const VIEWER_HINT = "휠: 확대·축소  더블클릭: 원본 크기 ↔ 화면 맞춤  Esc: 닫기";
export const OPEN_OUTSIDE_LABEL = "기본 이미지 뷰어로 열기";

function viewportNow(): Size {
  return { width: window.innerWidth, height: window.innerHeight };
}

function closeAndRefocus(): void {
  closeViewer();
  lookupEditor()?.editor.commands.focus();
}

function Viewer({ name }: { name: string }) {
  const box = useRef<HTMLDivElement>(null);
  const [natural, setNatural] = useState<Size | null>(null);
  const [view, setView] = useState<View>({ scale: 1, x: 0, y: 0 });
  const viewport = useRef<Size>(viewportNow());
  const pan = useRef<{ id: number; startX: number; startY: number; lastX: number; lastY: number; moving: boolean } | null>(null);
  const [panning, setPanning] = useState(false);

  useEffect(() => {
    box.current?.focus();
    const onKey = (e: KeyboardEvent) => {
      e.stopPropagation();
      if (e.key === "Escape") {
        e.preventDefault();
        closeAndRefocus();
      } else if (e.ctrlKey && e.code !== "KeyC") {
        e.preventDefault();
      }
    };
    window.addEventListener("keydown", onKey, true);
    return () => window.removeEventListener("keydown", onKey, true);
  }, []);

  useEffect(() => {
    if (!natural) return;
    const onResize = () => {
      const before = viewport.current;
      const after = viewportNow();
      viewport.current = after;
      setView((v) => resizeView(v, natural, before, after));
    };
    window.addEventListener("resize", onResize);
    return () => window.removeEventListener("resize", onResize);
  }, [natural]);

  const fromCentre = useCallback((clientX: number, clientY: number) => {
    const vp = viewport.current;
    return { x: clientX - vp.width / 2, y: clientY - vp.height / 2 };
  }, []);

  const onWheel = (e: React.WheelEvent) => {
    if (!natural) return;
    setView((v) => wheelZoom(v, e.deltaY, fromCentre(e.clientX, e.clientY), natural, viewport.current));
  };

  // React's wheel listener is passive; the page must not scroll behind.
  useEffect(() => {
    const el = box.current;
    if (!el) return;
    const stop = (e: WheelEvent) => e.preventDefault();
    el.addEventListener("wheel", stop, { passive: false });
    return () => el.removeEventListener("wheel", stop);
  }, []);

  const larger =
    natural !== null &&
    (natural.width * view.scale > viewport.current.width || natural.height * view.scale > viewport.current.height);

  return createPortal(
    <div
      ref={box}
      className="image-viewer"
      role="dialog"
      aria-modal="true"
      aria-label="이미지 원본"
      tabIndex={-1}
      onWheel={onWheel}
      onClick={(e) => {
        if (e.target === e.currentTarget) closeAndRefocus();
      }}
    >
      <img
        className={`image-viewer-picture${natural ? "" : " is-loading"}${larger ? (panning ? " is-grabbing" : " is-grab") : ""}`}
        src={memoImageOriginalUrl(name)}
        alt=""
        draggable={false}
        style={
          natural
            ? {
                width: natural.width * view.scale,
                height: natural.height * view.scale,
                transform: `translate(calc(-50% + ${view.x}px), calc(-50% + ${view.y}px))`,
              }
            : undefined
        }
        onLoad={(e) => {
          const img = e.currentTarget;
          const size = { width: img.naturalWidth, height: img.naturalHeight };
          viewport.current = viewportNow();
          setNatural(size);
          setView(fittedView(size, viewport.current));
        }}
        onError={() => {
          showNotice({ text: MISSING_IMAGE_TEXT, tone: "danger" });
          closeAndRefocus();
        }}
        onDoubleClick={(e) => {
          if (!natural) return;
          setView((v) => toggleZoom(v, fromCentre(e.clientX, e.clientY), natural, viewport.current));
        }}
        onPointerDown={(e) => {
          if (e.button !== 0) return;
          e.preventDefault();
          e.currentTarget.setPointerCapture(e.pointerId);
          pan.current = { id: e.pointerId, startX: e.clientX, startY: e.clientY, lastX: e.clientX, lastY: e.clientY, moving: false };
          setPanning(true);
        }}
        onPointerMove={(e) => {
          const p = pan.current;
          if (!p || p.id !== e.pointerId || !natural) return;
          if (!p.moving && Math.hypot(e.clientX - p.startX, e.clientY - p.startY) <= 3) return;
          p.moving = true;
          const dx = e.clientX - p.lastX;
          const dy = e.clientY - p.lastY;
          p.lastX = e.clientX;
          p.lastY = e.clientY;
          setView((v) => clampView({ scale: v.scale, x: v.x + dx, y: v.y + dy }, natural, viewport.current));
        }}
        onPointerUp={() => {
          pan.current = null;
          setPanning(false);
        }}
        onPointerCancel={() => {
          pan.current = null;
          setPanning(false);
        }}
      />
      <button type="button" className="image-viewer-close" aria-label="닫기" title="닫기" onClick={closeAndRefocus}>
        <CloseIcon />
      </button>
      <button
        type="button"
        className="button button-secondary image-viewer-outside"
        onClick={() => openImageInPhotos(name).catch(showDanger)}
      >
        <OpenOutsideIcon />
        {OPEN_OUTSIDE_LABEL}
      </button>
      <div className="image-viewer-hint">
        <span>{natural ? Math.round(view.scale * 100) : 100}%</span>
        <span className="image-viewer-divider" />
        <span>{VIEWER_HINT}</span>
      </div>
    </div>,
    document.body,
  );
}

export function ImageViewer() {
  const name = useStore(viewerStore, (s) => s.name);
  if (name === null) return null;
  return <Viewer key={name} name={name} />;
}
