/** Where a submitted reference leads: an order-details path, an error text, or nothing to do. */
export type ScanResult = { path: string } | { error: string } | null;

export const FORMAT_ERROR = 'Invalid format. Use kiosk-order (e.g. 01-42)';
export const TILL_BARCODE = "That's the till's barcode. Scan the order barcode on the receipt, or type the order number (e.g. 01-42)";

export function parseReference(input: string): ScanResult {
  const text = input.trim();
  if (text === '') return null;
  if (text.startsWith('{')) {
    try {
      const v: unknown = JSON.parse(text);
      if (typeof v === 'object' && v !== null && !Array.isArray(v)) {
        const id = (v as Record<string, unknown>).order_id;
        if ((typeof id === 'string' && id !== '') || typeof id === 'number') {
          return { path: `/print/order/0/${encodeURIComponent(String(id))}` };
        }
      }
    } catch {
      // Not JSON after all; try the plain form.
    }
  }
  // A product's EAN or UPC, printed on the receipt for the till, scanned here by mistake.
  if (/^(\d{8}|\d{12,14})$/.test(text)) return { error: TILL_BARCODE };
  const m = /^(\d{1,2})-(\d+)$/.exec(text);
  if (m) return { path: `/print/order/${parseInt(m[1]!, 10)}/${parseInt(m[2]!, 10)}` };
  return { error: FORMAT_ERROR };
}

export const KEYPAD_LIMIT = 10;
export const SCAN_SETTLE_MS = 100;
