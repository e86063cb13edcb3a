// A customer at an order kiosk: attract screen, name, categories, the personalised preview, the
// order and its receipt, the thank-you countdown; the reminder, the one-per-second rule, idle reset.
import type { Browser, Page } from 'playwright-core';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { audit } from './support/audit.ts';
import { launch, look, newPage, personalisedProduct, receiptBytes, screenshot, startKiosk, startSim, type Kiosk, type Product, type Sim } from './support/harness.ts';

let sim: Sim;
let kiosk: Kiosk;
let browser: Browser;
let product: Product;
let path: string[]; // category ids from the root down to the product's category

beforeAll(async () => {
  sim = await startSim({ video: process.env.PEXA_WELCOME_VIDEO });
  kiosk = await startKiosk(sim);
  browser = await launch();
  ({ product, path } = await personalisedProduct(kiosk));
});

afterAll(async () => {
  await browser?.close();
  await kiosk?.stop();
  await sim?.stop();
});

/** Orders stored on the kiosk; before the first one the store does not exist yet. */
async function orderCount(): Promise<number> {
  const r = await kiosk.api('GET', '/api/orders');
  return r.status === 200 ? (r.body as { count: number }).count : 0;
}

async function typeName(page: Page, name: string) {
  for (const ch of name) await page.getByRole('button', { name: ch, exact: true }).click();
}

/** Root category screen to the product, tapping the tiles a customer would tap. */
async function walkToProduct(page: Page) {
  await page.waitForURL('**/order/categories');
  for (const id of path.slice(1)) await page.locator(`a[href="/order/categories/${id}"]`).click();
  await page.locator(`a[href="/order/products/${product.id}"]`).click();
  await page.waitForURL(`**/order/products/${product.id}`);
}

/** Pixels of the preview canvas that differ from the bare product image, inside and outside the region. */
async function namePixels(page: Page) {
  const canvas = page.locator('canvas[aria-label="personalisation preview"]');
  await canvas.waitFor();
  return canvas.evaluate(async (el: HTMLCanvasElement) => {
    const r = JSON.parse(el.dataset.region!) as { x: number; y: number; width: number; height: number };
    const ctx = el.getContext('2d')!;
    const shown = ctx.getImageData(0, 0, el.width, el.height).data;
    // The same image without name and highlight, drawn the same size.
    const bare = document.createElement('canvas');
    bare.width = el.width;
    bare.height = el.height;
    const src = el.dataset.src!;
    const pic = new Image();
    pic.src = src;
    await pic.decode();
    const b = bare.getContext('2d')!;
    b.drawImage(pic, 0, 0, el.width, el.height);
    const plain = b.getImageData(0, 0, el.width, el.height).data;
    let inside = 0;
    let outside = 0;
    const margin = 45; // the glow reaches this far beyond the outline
    for (let y = 0; y < el.height; y++) {
      for (let x = 0; x < el.width; x++) {
        const i = (y * el.width + x) * 4;
        const diff = Math.abs(shown[i]! - plain[i]!) + Math.abs(shown[i + 1]! - plain[i + 1]!) + Math.abs(shown[i + 2]! - plain[i + 2]!);
        if (diff < 60) continue;
        const inRegion = x > r.x + 10 && x < r.x + r.width - 10 && y > r.y + 10 && y < r.y + r.height - 10;
        const nearRegion = x > r.x - margin && x < r.x + r.width + margin && y > r.y - margin && y < r.y + r.height + margin;
        if (inRegion) inside++;
        else if (!nearRegion) outside++;
      }
    }
    return { inside, outside, area: (r.width - 20) * (r.height - 20) };
  });
}

/** Taps the middle of the name region of the product preview. */
async function tapNameRegion(page: Page) {
  const canvas = page.locator('canvas[aria-label="personalisation preview"]');
  const box = (await canvas.boundingBox())!;
  const region = JSON.parse((await canvas.getAttribute('data-region'))!) as { x: number; y: number; width: number; height: number };
  const k = box.width / Number(await canvas.getAttribute('width'));
  await page.mouse.click(box.x + (region.x + region.width / 2) * k, box.y + (region.y + region.height / 2) * k);
}

describe('customer journey', () => {
  it('orders a personalised product from the attract screen to the receipt and back', async () => {
    const page = await newPage(browser);
    await page.goto(kiosk.url + '/');
    await page.waitForURL('**/order');
    // The welcome video plays.
    await page.waitForFunction(() => {
      const v = document.querySelector('video');
      return v !== null && v.readyState >= 2 && !v.paused;
    });
    await look(page, '01-attract');

    await page.mouse.click(540, 960);
    await page.waitForURL('**/order/name-entry');
    await typeName(page, 'ANNA');
    await look(page, '02-name-entry');
    await page.getByText("Let's Go!").click();
    await page.waitForURL('**/order/categories');
    await page.getByText('Hi, ANNA! 👋').waitFor();
    await look(page, '03-categories');
    await page.getByRole('button', { name: 'Change' }).click();
    await page.getByRole('dialog', { name: 'Change Your Name' }).waitFor();
    await look(page, '09-change-name');
    await page.getByText("I'm Done!").click();
    await walkToProduct(page);

    const pixels = await namePixels(page);
    expect(pixels.inside).toBeGreaterThan(pixels.area * 0.02);
    expect(pixels.outside).toBe(0);
    await look(page, '04-product');
    await tapNameRegion(page);
    await page.getByRole('dialog', { name: 'Edit Your Name' }).waitFor();
    await look(page, '09-edit-name');
    await page.getByText("I'm Done!").click();
    await page.getByText('Hi, ANNA! 👋').waitFor();

    const before = receiptBytes(kiosk).length;
    await page.getByText('PLACE ORDER').click();
    await page.waitForURL(/\/order\/thank-you\?orderId=\d+$/);
    const orderId = new URL(page.url()).searchParams.get('orderId');
    await page.getByText(`Order #${orderId} has been placed successfully`).waitFor();
    await page.getByText('Automatically returning to home page in 10 seconds...').waitFor();
    await look(page, '05-thank-you');
    const receipt = receiptBytes(kiosk);
    expect(receipt.length).toBeGreaterThan(before);
    expect(receipt.toString('latin1')).toContain(`Order Ref: 01-${orderId!.padStart(4, '0')}`);
    const stored = (await kiosk.api('GET', `/api/orders/${orderId}`)).body as { order: { customer_name: string; product_id: string } };
    expect(stored.order).toMatchObject({ customer_name: 'ANNA', product_id: product.id });

    // Ten seconds later the start screen sends the next customer to the attract screen.
    await page.waitForURL('**/order', { timeout: 60_000 });
    await page.context().close();
  });

  it('takes names as people write them: a hyphen, and an accent from its own key', async () => {
    const page = await newPage(browser);
    await page.goto(kiosk.url + '/order/name-entry');
    const keys: Record<string, string> = { '-': 'hyphen', "'": 'apostrophe', ' ': 'space' };
    const type = async (name: string) => {
      for (const ch of name) await page.getByRole('button', { name: keys[ch] ?? ch, exact: true }).click();
    };
    await type('ANNE-MARIE');
    await page.getByText("Let's Go!").click();
    await page.getByText('Hi, ANNE-MARIE! 👋').waitFor();

    await page.getByRole('button', { name: 'Change' }).click();
    const dialog = page.getByRole('dialog', { name: 'Change Your Name' });
    await dialog.waitFor();
    await dialog.getByText('Clear').click();
    await type('ZOE');
    await page.getByRole('button', { name: 'É Ñ Ł accents', exact: true }).click();
    await page.getByRole('group', { name: 'accents of E' }).waitFor();
    await look(page, '09-name-accents');
    await page.getByRole('button', { name: 'Ë', exact: true }).click();
    await page.getByText("I'm Done!").click();
    await page.getByText('Hi, ZOË! 👋').waitFor();

    await walkToProduct(page);
    await page.getByText('PLACE ORDER').click();
    await page.waitForURL(/\/order\/thank-you\?orderId=\d+$/);
    const orderId = new URL(page.url()).searchParams.get('orderId');
    const stored = (await kiosk.api('GET', `/api/orders/${orderId}`)).body as { order: { customer_name: string } };
    expect(stored.order.customer_name).toBe('ZOË');
    expect(receiptBytes(kiosk).toString('latin1')).toContain(`Order Ref: 01-${orderId!.padStart(4, '0')}`);
    await page.context().close();
  });

  it('reminds a customer without a name and takes one order for two quick taps', async () => {
    const page = await newPage(browser);
    await page.clock.install();
    await page.goto(kiosk.url + '/order/name-entry');
    await page.getByText('Skip for now').click();
    await walkToProduct(page);
    const ordersBefore = await orderCount();

    // Time stands still from here on, so "within a second" does not depend on the machine's speed.
    await page.clock.pauseAt((await page.evaluate(() => Date.now())) + 1000);
    const place = page.getByText('PLACE ORDER');
    await place.click();
    const ok = page.getByText('OK, Got it! 👍');
    await ok.waitFor();
    await screenshot(page, '06-reminder');
    await ok.click();
    // A second tap within the second is ignored: no reminder.
    await place.click();
    await page.clock.runFor(300);
    expect(await ok.count()).toBe(0);
    await page.clock.runFor(1000);
    await place.click();
    await ok.waitFor();
    await audit(page, 'reminder', { pausedClock: true });
    await ok.click();

    // Tap the name region of the picture and type a name there.
    await tapNameRegion(page);
    await page.getByRole('dialog', { name: 'Edit Your Name' }).waitFor();
    await typeName(page, 'BEN');
    await page.getByText("I'm Done!").click();
    await page.getByText('Hi, BEN! 👋').waitFor();

    await page.clock.runFor(1500);
    // Two taps in one go: one order.
    await page.locator('button.btn--order').evaluate((b: HTMLButtonElement) => {
      b.click();
      b.click();
    });
    await page.waitForURL(/thank-you/);
    expect(await orderCount()).toBe(ordersBefore + 1);
    await page.context().close();
  });

  it('after 90 s untouched asks, then forgets the name and returns to the attract screen', async () => {
    const page = await newPage(browser);
    await page.clock.install();
    await page.goto(kiosk.url + '/order/name-entry');
    await typeName(page, 'CLEO');
    await page.getByText("Let's Go!").click();
    await page.getByText('Hi, CLEO! 👋').waitFor();
    await page.clock.runFor(89_000);
    expect(await page.getByText('Are you still there?').count()).toBe(0);
    await page.clock.runFor(2_000);
    await page.getByRole('heading', { name: 'Are you still there?' }).waitFor();
    await look(page, '07-still-there');
    await page.clock.runFor(16_000);
    await page.waitForURL('**/order');
    expect(await page.evaluate(() => localStorage.getItem('pexa_client_userName'))).toBeNull();
    await page.context().close();
  });

  it('shows the tap-to-start fallback when the welcome video cannot play', async () => {
    const page = await newPage(browser);
    await page.route('**/welcome.mp4', (r) => r.abort());
    await page.goto(kiosk.url + '/order');
    await page.getByText('Tap to Start!').waitFor();
    await page.getByText('Touch anywhere to begin').waitFor();
    await look(page, '08-attract-fallback');
    await page.context().close();
  });
});
