// Selection arithmetic of the overlay: CSS pixels of the viewport to pixels of the frozen image.

// Half up, also for negative values (Math.round already rounds .5 towards +∞).
export const roundHalfUp = (v) => Math.round(v);

export const clamp = (v, lo, hi) => Math.min(hi, Math.max(lo, v));

export function normalise(x0, y0, x1, y1) {
  return {
    left: Math.min(x0, x1),
    top: Math.min(y0, y1),
    right: Math.max(x0, x1),
    bottom: Math.max(y0, y1),
  };
}

// The size tag rounds the sizes themselves.
export function sizeLabel(width, height, sx, sy) {
  return `${roundHalfUp(width * sx)} × ${roundHalfUp(height * sy)}`;
}

// The rectangle sent: each edge scaled and rounded on its own, so w and h are differences of
// rounded edges. Null for a selection under 4 CSS px in either direction.
export function selectionRect(x0, y0, x1, y1, sx, sy) {
  const { left, top, right, bottom } = normalise(x0, y0, x1, y1);
  if (right - left < 4 || bottom - top < 4) return null;
  const X0 = roundHalfUp(left * sx);
  const Y0 = roundHalfUp(top * sy);
  const X1 = roundHalfUp(right * sx);
  const Y1 = roundHalfUp(bottom * sy);
  return { x: X0, y: Y0, w: X1 - X0, h: Y1 - Y0 };
}
