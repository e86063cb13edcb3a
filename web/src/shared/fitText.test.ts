import { describe, expect, it } from 'vitest';
import { fitFontSize, fitImage } from './fitText.ts';

// A measure where each character is 0.6 em wide, like a bold sans face.
const measure = (text: string, px: number) => text.length * px * 0.6;

function bruteForce(text: string, w: number, h: number, min: number, max: number) {
  let best = min;
  for (let px = min; px <= max; px++) if (measure(text, px) <= w && px <= h) best = px;
  return best;
}

describe('font-size search', () => {
  it.each([
    ['width decides', 'ANNA', 290, 190, 120],
    ['height decides', 'AL', 1000, 90, 90],
    ['cap at 200', 'A', 10_000, 10_000, 200],
    ['nothing fits: the smallest size', 'A VERY LONG NAME INDEED', 50, 90, 16],
    ['exact fit is kept', 'ABCDE', 300, 500, 100],
  ])('%s', (_case, text, w, h, want) => {
    expect(fitFontSize(text, measure, w, h)).toBe(want);
  });

  it('agrees with trying every size, for the ordering and the print-kiosk ranges', () => {
    for (const text of ['X', 'JO', 'ALEXANDRA', 'MARY ANN SMITH-JONES']) {
      for (const [w, h] of [[80, 30], [500, 140], [790, 590], [12, 12]] as const) {
        expect(fitFontSize(text, measure, w, h)).toBe(bruteForce(text, w, h, 16, 200));
        expect(fitFontSize(text, measure, w, h, 10)).toBe(bruteForce(text, w, h, 10, 200));
      }
    }
  });
});

describe('fitting the product image into 800 x 600', () => {
  it.each([
    [1600, 900, { width: 800, height: 450 }],
    [600, 900, { width: 400, height: 600 }],
    [800, 600, { width: 800, height: 600 }],
  ])('%i x %i', (w, h, want) => {
    expect(fitImage(w, h, 800, 600)).toEqual(want);
  });
});
