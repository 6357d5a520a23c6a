import { describe, expect, it } from "vitest";
import { fitScale, resizeView, toggleZoom, wheelZoom, zoomTo } from "./viewerMath";

const window800 = { width: 800, height: 600 };
const centre = { x: 0, y: 0 };

describe("the image viewer's geometry", () => {
  it.each([
    ["a picture smaller than the window opens at natural size", { width: 400, height: 300 }, 1],
    ["a larger one fits the window", { width: 1600, height: 600 }, 0.5],
    ["a picture without a size counts as natural size", { width: 0, height: 100 }, 1],
  ])("%s", (_name, natural, scale) => {
    expect(fitScale(natural, window800)).toBe(scale);
  });

  it("zooms out to 10% at most, or to the fit when that is smaller, and in to 800%", () => {
    const small = { width: 400, height: 300 };
    let view = { scale: 1, x: 0, y: 0 };
    for (let i = 0; i < 40; i++) view = wheelZoom(view, 1, centre, small, window800);
    expect(view.scale).toBeCloseTo(0.1);
    for (let i = 0; i < 40; i++) view = wheelZoom(view, -1, centre, small, window800);
    expect(view.scale).toBe(8);

    const huge = { width: 80_000, height: 600 };
    const fit = fitScale(huge, window800);
    expect(zoomTo({ scale: fit, x: 0, y: 0 }, 0.001, centre, huge, window800).scale).toBe(fit);
  });

  it("keeps the point under the pointer in place and no edge inside the window", () => {
    const natural = { width: 800, height: 600 };
    const zoomed = zoomTo({ scale: 1, x: 0, y: 0 }, 2, { x: 100, y: 50 }, natural, window800);
    expect(zoomed).toEqual({ scale: 2, x: -100, y: -50 });
    // Near the corner the offset stops where the picture's edge meets the window's.
    const corner = zoomTo({ scale: 1, x: 0, y: 0 }, 1.25, { x: -400, y: -300 }, natural, window800);
    expect(corner).toEqual({ scale: 1.25, x: 100, y: 75 });
  });

  it("double-click goes to natural size when fitted and back to the fit otherwise", () => {
    const natural = { width: 1600, height: 1200 };
    const natural1 = toggleZoom({ scale: 0.5, x: 0, y: 0 }, centre, natural, window800);
    expect(natural1.scale).toBe(1);
    expect(toggleZoom(natural1, centre, natural, window800)).toEqual({ scale: 0.5, x: 0, y: 0 });
  });

  it("refits a fitted view when the window changes and clamps any other", () => {
    const natural = { width: 1600, height: 1200 };
    expect(resizeView({ scale: 0.5, x: 0, y: 0 }, natural, window800, { width: 400, height: 300 }).scale).toBe(0.25);
    expect(resizeView({ scale: 1, x: 400, y: 0 }, natural, window800, { width: 1200, height: 900 })).toEqual({
      scale: 1,
      x: 200,
      y: 0,
    });
  });
});
