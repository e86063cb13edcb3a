import { describe, expect, it } from 'vitest';
import { FORMAT_ERROR, parseReference, TILL_BARCODE } from './scan.ts';

describe('reference parser', () => {
  it.each([
    ['01-42', { path: '/print/order/1/42' }],
    [' 7-0042 ', { path: '/print/order/7/42' }],
    ['{"order_id": 42}', { path: '/print/order/0/42' }],
    ['{"order_id": "17"}', { path: '/print/order/0/17' }],
    ['123-4', { error: FORMAT_ERROR }],
    ['1-', { error: FORMAT_ERROR }],
    ['-5', { error: FORMAT_ERROR }],
    ['{"order_id": ""}', { error: FORMAT_ERROR }],
    ['{"kiosk": 1}', { error: FORMAT_ERROR }],
    ['{not json', { error: FORMAT_ERROR }],
    ['5012345678900', { error: TILL_BARCODE }], // EAN-13
    ['96385074', { error: TILL_BARCODE }], // EAN-8
    ['036000291452', { error: TILL_BARCODE }], // UPC-A
    ['1234567', { error: FORMAT_ERROR }],
    ['   ', null],
  ])('%j', (input, want) => {
    expect(parseReference(input)).toEqual(want);
  });
});
