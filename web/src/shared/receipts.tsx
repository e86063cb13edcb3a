import { useState } from 'react';
import { api } from '../api/client.ts';
import type { Diagnostics } from '../api/diagnostics.ts';
import { useGuardedLoad } from './load.ts';

// Receipt-printer states in which a receipt does not come out.
const STOPPED = new Set(['paper_out', 'cover_open', 'error', 'offline', 'inaccessible']);

export function receiptsStopped(d: Diagnostics): boolean {
  return d.receiptPrinters.some((p) => STOPPED.has(p.status));
}

export const RECEIPT_CHECK_MS = 30_000;

/** Whether the kiosk's receipt printer reports that it cannot print, asked now and every `periodMs`; a failed ask counts as no. */
export function useReceiptsStopped(periodMs = RECEIPT_CHECK_MS): boolean {
  const [stopped, setStopped] = useState(false);
  useGuardedLoad(
    api.diagnostics,
    (d) => setStopped(receiptsStopped(d)),
    () => setStopped(false),
    { everyMs: periodMs },
  );
  return stopped;
}

/** A strip across the customer's screens while receipts cannot print. */
export function ReceiptsPausedStrip() {
  return (
    <p className="strip" role="status">
      Receipts are paused. You can still order: tell staff your order number at the till.
    </p>
  );
}
