/** Money on screens: pounds with two decimals. */
export function money(amount: number): string {
  return `£${amount.toFixed(2)}`;
}

/** The receipt's order reference: kiosk number and order id, zero-padded. */
export function orderRef(kiosk: number, id: number): string {
  return `${String(kiosk).padStart(2, '0')}-${String(id).padStart(4, '0')}`;
}

export function localTime(text: string): string {
  const d = new Date(text);
  return Number.isNaN(d.getTime()) ? text : d.toLocaleString();
}
