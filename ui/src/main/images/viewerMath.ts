// The image viewer's geometry: fitting, zooming about a point and keeping the
// picture's edges outside the window's edges.

export interface Size {
  width: number;
  height: number;
}

export interface View {
  scale: number;
  x: number;
  y: number;
}

export const ZOOM_STEP = 1.25;
export const MAX_SCALE = 8;
export const MIN_SCALE = 0.1;

/** The scale at which the whole picture shows; never above natural size. */
export function fitScale(natural: Size, viewport: Size): number {
  if (natural.width === 0 || natural.height === 0) return 1;
  return Math.min(1, viewport.width / natural.width, viewport.height / natural.height);
}

function clampAxis(offset: number, drawn: number, room: number): number {
  if (drawn <= room) return 0;
  const limit = (drawn - room) / 2;
  return Math.min(limit, Math.max(-limit, offset));
}

export function clampView(view: View, natural: Size, viewport: Size): View {
  return {
    scale: view.scale,
    x: clampAxis(view.x, natural.width * view.scale, viewport.width),
    y: clampAxis(view.y, natural.height * view.scale, viewport.height),
  };
}

export function fittedView(natural: Size, viewport: Size): View {
  return { scale: fitScale(natural, viewport), x: 0, y: 0 };
}

/** `pointer` is measured from the window's centre; that point stays put. */
export function zoomTo(view: View, scale: number, pointer: { x: number; y: number }, natural: Size, viewport: Size): View {
  const fit = fitScale(natural, viewport);
  const next = Math.min(MAX_SCALE, Math.max(Math.min(MIN_SCALE, fit), scale));
  const ratio = next / view.scale;
  const moved = {
    scale: next,
    x: pointer.x - (pointer.x - view.x) * ratio,
    y: pointer.y - (pointer.y - view.y) * ratio,
  };
  return clampView(moved, natural, viewport);
}

/** One wheel step: in for a negative delta, out for a positive one. */
export function wheelZoom(view: View, deltaY: number, pointer: { x: number; y: number }, natural: Size, viewport: Size): View {
  if (deltaY === 0) return view;
  const factor = deltaY < 0 ? ZOOM_STEP : 1 / ZOOM_STEP;
  return zoomTo(view, view.scale * factor, pointer, natural, viewport);
}

export function isFitted(view: View, natural: Size, viewport: Size): boolean {
  return Math.abs(view.scale - fitScale(natural, viewport)) < 0.000001;
}

/** Double-click: natural size about the point when fitted, else back to the fit. */
export function toggleZoom(view: View, pointer: { x: number; y: number }, natural: Size, viewport: Size): View {
  if (isFitted(view, natural, viewport)) return zoomTo(view, 1, pointer, natural, viewport);
  return fittedView(natural, viewport);
}

/** After the window changed size: a fitted view fits again, any other keeps its scale. */
export function resizeView(view: View, natural: Size, before: Size, after: Size): View {
  if (isFitted(view, natural, before)) return fittedView(natural, after);
  return clampView(view, natural, after);
}
