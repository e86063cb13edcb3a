// Till staff at a print kiosk: a receipt reference typed like a barcode scanner, the order fetched
// from the order kiosk that took it, printed, and the screen back at the entry after 60 s alone.
import type { Browser, Page } from 'playwright-core';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { freePort, launch, look, newPage, receiptBytes, startKiosk, startSim, type Kiosk, type Sim } from './support/harness.ts';

let sim: Sim;
let orderKiosk: Kiosk;
let printKiosk: Kiosk;
let browser: Browser;

beforeAll(async () => {
  const orderPort = await freePort();
  sim = await startSim({ orderKiosk: `1=http://127.0.0.1:${orderPort}` });
  orderKiosk = await startKiosk(sim, { port: orderPort });
  printKiosk = await startKiosk(sim, { enrolled: 'print', kioskNumber: 2 });
  browser = await launch();
});

afterAll(async () => {
  await browser?.close();
  await printKiosk?.stop();
  await orderKiosk?.stop();
  await sim?.stop();
});

/**
 * A scanner's keys reach the page only while its field has the focus, which a tapped button takes for a
 * moment. A scanner types its burst in a few milliseconds; the test's keys arrive one by one and, on a
 * busy machine, can arrive further apart than the field's settle time, which would cut the scan in two.
 * So the page's clock stands still while they arrive (and the Enter that ends some scans).
 */
async function scan(page: Page, text: string, enter = false) {
  for (let i = 0; i < 100; i++) {
    if (await page.evaluate(() => document.activeElement?.getAttribute('aria-label') === 'scanner input')) {
      await page.clock.pauseAt((await page.evaluate(() => Date.now())) + 1000);
      await page.keyboard.type(text, { delay: 20 });
      if (enter) await page.keyboard.press('Enter');
      await page.clock.resume();
      return;
    }
    await new Promise((r) => setTimeout(r, 100));
  }
  throw new Error('the scanner field never took the focus back');
}

describe('print kiosk', () => {
  it('looks up a scanned reference on the order kiosk, prints it and returns after 60 s', async () => {
    const manifest = (await orderKiosk.api('GET', '/api/manifest')).body as { products: { id: string }[] };
    const placed = await orderKiosk.api('POST', '/api/process-order', { product_id: manifest.products[0]!.id, customized_text: [], customer_name: 'DANA' });
    expect(placed.status).toBe(201);
    const id = (placed.body as { order_id: number }).order_id;
    // The print kiosk learns that kiosk 1 is reachable from its probe.
    for (let i = 0; i < 100; i++) {
      const kiosks = (await printKiosk.api('GET', '/api/kiosks')).body as { online: boolean }[];
      if (kiosks.some((k) => k.online)) break;
      await new Promise((r) => setTimeout(r, 300));
    }

    const page = await newPage(browser);
    await page.clock.install();
    await page.goto(printKiosk.url + '/');
    await page.waitForURL('**/print');
    await page.getByText('Scan the barcode on the receipt, or type the order number').waitFor();
    await look(page, '10-print-entry');
    // A scanner types the receipt's reference quickly, characters well under 100 ms apart.
    await scan(page, `01-${String(id).padStart(4, '0')}`);
    await page.waitForURL(`**/print/order/1/${id}`);
    await page.getByText('DANA').waitFor();
    await look(page, '11-order-details');

    const before = receiptBytes(printKiosk).length;
    await page.getByRole('button', { name: 'Print' }).click();
    await page.getByText('Printed').waitFor();
    expect(receiptBytes(printKiosk).length).toBeGreaterThan(before);
    expect(receiptBytes(printKiosk).toString('latin1')).toContain(`Order Ref: 01-${String(id).padStart(4, '0')}`);

    // The next customer's scan is taken while this order is still shown; a till barcode is named.
    await scan(page, '5012345678900', true);
    await page.getByText(/That's the till's barcode/).waitFor();
    await look(page, '12-print-till-barcode');
    await scan(page, '01-9999', true);
    await page.waitForURL('**/print/order/1/9999');
    await page.getByText("Order 01-9999 wasn't found. Check the number on the receipt.").waitFor();
    await look(page, '12-print-not-found');
    await scan(page, `01-${String(id).padStart(4, '0')}`, true);
    await page.waitForURL(`**/print/order/1/${id}`);
    await page.getByText('DANA').waitFor();
    // The way back is a large button in the lower part of the screen.
    const next = (await page.getByRole('button', { name: 'Next order' }).boundingBox())!;
    expect(next.y).toBeGreaterThan(1920 / 3);
    expect(next.height).toBeGreaterThanOrEqual(150);

    await page.clock.runFor(59_000);
    expect(new URL(page.url()).pathname).toBe(`/print/order/1/${id}`);
    await page.clock.runFor(2_000);
    await page.waitForURL('**/print');
    await page.context().close();
  });

  it('shows the format error for a reference it cannot read', async () => {
    const page = await newPage(browser);
    await page.clock.install();
    await page.goto(printKiosk.url + '/print');
    await page.getByText('Scan the barcode on the receipt, or type the order number').waitFor();
    await scan(page, '123-4', true);
    await page.getByText('Invalid format. Use kiosk-order (e.g. 01-42)').waitFor();
    await look(page, '12-print-format-error');
    await page.context().close();
  });
});
