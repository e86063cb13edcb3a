export type Measure = (text: string, px: number) => number;

/**
 * The largest whole pixel size in [min, max] whose text fits `maxWidth` wide and whose size is at
 * most `maxHeight`; `min` when none fits.
 */
export function fitFontSize(text: string, measure: Measure, maxWidth: number, maxHeight: number, min = 16, max = 200): number {
  let lo = min;
  let hi = max;
  let best = min;
  while (lo <= hi) {
    const mid = Math.floor((lo + hi) / 2);
    if (measure(text, mid) <= maxWidth && mid <= maxHeight) {
      best = mid;
      lo = mid + 1;
    } else {
      hi = mid - 1;
    }
  }
  return best;
}

export function fitImage(w: number, h: number, boxW: number, boxH: number): { width: number; height: number } {
  if (w / h > boxW / boxH) return { width: boxW, height: (h * boxW) / w };
  return { width: (w * boxH) / h, height: boxH };
}

export interface ScaledRegion {
  x: number;
  y: number;
  width: number;
  height: number;
}

/** Draws `text` centred in the region inset by 5 px, bold, in the size found by the search. */
export function drawName(
  ctx: CanvasRenderingContext2D,
  text: string,
  r: ScaledRegion,
  color: string,
  min: number,
): number {
  // The printed photo's face (Liberation Sans Bold, Arial's metric twin), so the screen shows what prints.
  const font = (px: number) => `bold ${px}px "Liberation Sans", Arial, sans-serif`;
  const size = fitFontSize(
    text,
    (s, px) => {
      ctx.font = font(px);
      return ctx.measureText(s).width;
    },
    r.width - 10,
    r.height - 10,
    min,
  );
  ctx.save();
  ctx.font = font(size);
  ctx.fillStyle = color;
  ctx.textAlign = 'center';
  ctx.textBaseline = 'middle';
  ctx.fillText(text, r.x + r.width / 2, r.y + r.height / 2);
  ctx.restore();
  return size;
}
