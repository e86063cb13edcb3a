/** Money on screens: pounds with two decimals. */
export function money(amount: number): string {
  return `£${amount.toFixed(2)}`;
}

/** The receipt's order reference: kiosk number and order id, zero-padded. */
export function orderRef(kiosk: number, id: number): string {
  return `${String(kiosk).padStart(2, '0')}-${String(id).padStart(4, '0')}`;
}

/** The kiosk's locale: its browser's language, which the kiosk's system sets. */
export function localTime(text: string, locale: string | undefined = navigator.language): string {
  const d = new Date(text);
  if (Number.isNaN(d.getTime())) return text;
  return d.toLocaleString(locale, { dateStyle: 'medium', timeStyle: 'short' });
}
