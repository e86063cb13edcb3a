// A customer at an order kiosk: attract screen, name, categories, the personalised preview, the
// order and its receipt, the thank-you countdown; the reminder, the one-per-second rule, idle reset.
import { writeFileSync } from 'node:fs';
import { join } from 'node:path';
import type { Browser, Page } from 'playwright-core';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { audit } from './support/audit.ts';
import { launch, look, newPage, outDir, personalisedProduct, receiptBytes, screenshot, startKiosk, startSim, textContrast, tick, tickUntilURL, type Kiosk, type Product, type Sim } from './support/harness.ts';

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
    const sheet = page.getByRole('dialog', { name: 'Edit Your Name' });
    await sheet.waitFor();
    // The sheet leaves the preview in view above it, and the preview follows each key.
    const canvas = page.locator('canvas[aria-label="personalisation preview"]');
    await sheet.getByRole('button', { name: 'S', exact: true }).click();
    await page.waitForFunction(() => document.querySelector('canvas')?.dataset.name === 'ANNAS');
    const [shown, under] = [(await canvas.boundingBox())!, (await sheet.boundingBox())!];
    expect(shown.y + shown.height).toBeLessThanOrEqual(under.y + 1);
    expect((shown.width * shown.height) / (1080 * 1920)).toBeGreaterThan(0.2);
    await look(page, '09-edit-name');
    await sheet.getByRole('button', { name: 'backspace' }).click();
    await page.waitForFunction(() => document.querySelector('canvas')?.dataset.name === 'ANNA');
    await page.getByText("I'm Done!").click();
    await page.getByText('Hi, ANNA! 👋').waitFor();

    const before = receiptBytes(kiosk).length;
    await page.getByText('PLACE ORDER').click();
    await page.waitForURL(/\/order\/thank-you\?orderId=\d+$/);
    const orderId = new URL(page.url()).searchParams.get('orderId');
    await page.getByText(`Order #${orderId} has been placed successfully`).waitFor();
    // The reference printed on the receipt, large, for staff at the till.
    await page.getByText(`01-${orderId!.padStart(4, '0')}`, { exact: true }).waitFor();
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

  it('while the order is placed a layer blocks BACK, so a second tap cannot abandon or repeat it', async () => {
    const page = await newPage(browser);
    await page.goto(kiosk.url + '/order/name-entry');
    await typeName(page, 'DORA');
    await page.getByText("Let's Go!").click();
    await walkToProduct(page);
    const ordersBefore = await orderCount();
    let release: () => void = () => {};
    const held = new Promise<void>((r) => (release = r));
    await page.route('**/api/process-order', async (route) => {
      await held;
      await route.continue();
    });
    await page.getByText('PLACE ORDER').click();
    await page.getByText('Placing your order...').waitFor();
    await look(page, '04-product-placing');
    // Taps where BACK and "Change" are land on the layer.
    for (const name of ['BACK', 'Change']) {
      const box = (await page.getByRole('button', { name, exact: true }).boundingBox())!;
      await page.mouse.click(box.x + box.width / 2, box.y + box.height / 2);
    }
    await page.waitForTimeout(300);
    expect(page.url()).toContain(`/order/products/${product.id}`);
    expect(await page.getByRole('dialog').count()).toBe(0);
    release();
    await page.waitForURL(/thank-you/);
    expect(await orderCount()).toBe(ordersBefore + 1);
    await page.context().close();
  });

  it('after 90 s untouched asks on top of an open dialog, then forgets the name and returns to the attract screen', async () => {
    const page = await newPage(browser);
    await page.clock.install();
    await page.goto(kiosk.url + '/order/name-entry');
    await typeName(page, 'CLEO');
    await page.getByText("Let's Go!").click();
    await page.getByText('Hi, CLEO! 👋').waitFor();
    // The customer left with the name dialog open.
    await page.getByRole('button', { name: 'Change' }).click();
    await page.getByRole('dialog', { name: 'Change Your Name' }).waitFor();
    await page.clock.runFor(89_000);
    expect(await page.getByText('Are you still there?').count()).toBe(0);
    await page.clock.runFor(2_000);
    await page.getByRole('heading', { name: 'Are you still there?' }).waitFor();
    // What the eye sees at the prompt's middle is the prompt, not the dialog drawn later in the page.
    const onTop = await page.evaluate(() => {
      const box = document.querySelector('[role="alertdialog"] .modal__box')!.getBoundingClientRect();
      return document.elementFromPoint(box.x + box.width / 2, box.y + box.height / 2)?.closest('[role="alertdialog"]') !== null;
    });
    expect(onTop).toBe(true);
    await look(page, '07-still-there');
    // From here the page's time moves only with the test, a second at a time: the prompt counts down
    // to one, still on the screen it was on, and then starts over.
    await page.clock.pauseAt((await page.evaluate(() => Date.now())) + 1);
    const shown = Number((await page.getByText(/Starting over in \d+ seconds/).textContent())!.match(/\d+/)![0]);
    expect(shown).toBeGreaterThan(20);
    await tick(page, (shown - 1) * 1000);
    await page.getByText('Starting over in 1 seconds').waitFor();
    expect(page.url()).toContain('/order/categories');
    await tickUntilURL(page, '/order', 5_000);
    expect(await page.evaluate(() => localStorage.getItem('pexa_client_userName'))).toBeNull();
    await page.context().close();
  });

  it("the preview takes at least half the screen; the name's height for 4, 9 and 12 letters", async () => {
    // A 21.5" 16:9 panel at 1080 x 1920: 476 mm tall, so 0.248 mm a pixel.
    const MM_PER_PX = (21.5 * 25.4 * 16) / Math.hypot(16, 9) / 1920;
    const page = await newPage(browser);
    const manifest = (await kiosk.api('GET', '/api/manifest')).body as { products: Product[] };
    const figures: Record<string, unknown>[] = [];
    for (const p of manifest.products.filter((x) => x.configureRegion)) {
      const row: Record<string, unknown> = { product: p.id };
      for (const name of ['ANNA', 'ALEXANDRA', 'MAXIMILIANNA']) {
        await page.goto(kiosk.url + '/order/name-entry');
        await page.evaluate((n) => localStorage.setItem('pexa_client_userName', n), name);
        await page.goto(`${kiosk.url}/order/products/${p.id}`);
        const canvas = page.locator('canvas[aria-label="personalisation preview"]');
        await canvas.waitFor();
        await page.waitForFunction(() => Number(document.querySelector('canvas')?.dataset.fontPx) > 16);
        const m = await canvas.evaluate(async (el: HTMLCanvasElement, text: string) => {
          const ctx = document.createElement('canvas').getContext('2d')!;
          const cap = (px: number, family: string) => {
            ctx.font = `bold ${px}px ${family}`;
            return ctx.measureText('H').actualBoundingBoxAscent;
          };
          const box = el.getBoundingClientRect();
          const capPx = cap(Number(el.dataset.fontPx), '"Liberation Sans", Arial, sans-serif') * (box.height / el.height);
          // The former layout for comparison: the picture fitted into 800 x 600, the name in bold Arial.
          const pic = new Image();
          pic.src = el.dataset.src!;
          await pic.decode();
          const r = JSON.parse(el.dataset.region!) as { width: number; height: number };
          const k = Math.min(800 / pic.naturalWidth, 600 / pic.naturalHeight) / (el.width / pic.naturalWidth);
          let before = 16;
          for (let px = 16; px <= 200; px++) {
            ctx.font = `bold ${px}px Arial`;
            if (ctx.measureText(text).width <= r.width * k - 10 && px <= r.height * k - 10) before = px;
          }
          return { share: (box.width * box.height) / (window.innerWidth * window.innerHeight), capPx, capBefore: cap(before, 'Arial') };
        }, name);
        row.previewShare = Math.round(m.share * 1000) / 10;
        row[`name${name.length}mm`] = Math.round(m.capPx * MM_PER_PX * 10) / 10;
        row[`name${name.length}mmBefore`] = Math.round(m.capBefore * MM_PER_PX * 10) / 10;
      }
      figures.push(row);
    }
    writeFileSync(join(outDir, 'preview-figures.json'), JSON.stringify(figures, null, 2));
    console.log('preview figures', JSON.stringify(figures));
    for (const f of figures) expect(f.previewShare as number, String(f.product)).toBeGreaterThanOrEqual(50);
    await page.context().close();
  }, 900_000); // three names on every product of the demo: dozens of page loads on a sanitizer build

  it('text over catalogue pictures reads at 4.5:1 or better, measured from the pixels', async () => {
    const page = await newPage(browser);
    const manifest = (await kiosk.api('GET', '/api/manifest')).body as { categories: { id: string; headerText?: string }[]; products: Product[] };
    const rows: [string, string][] = [];
    for (const c of manifest.categories) rows.push([`/order/categories/${c.id}`, c.headerText ? '.catalogue__heading' : '']);
    for (const p of manifest.products) rows.push([`/order/products/${p.id}`, '']);
    for (const [where, heading] of rows) {
      await page.goto(kiosk.url + where);
      await page.getByRole('button', { name: 'BACK' }).waitFor();
      await page.evaluate(() => document.fonts.ready);
      for (const selector of [heading, '.btn--back', '.product-caption'].filter((x) => x !== '')) {
        if ((await page.locator(selector).count()) === 0) continue;
        expect(await textContrast(page, selector), `${selector} at ${where}`).toBeGreaterThanOrEqual(4.5);
      }
    }
    await page.context().close();
  });

  it('a pinch leaves the screen at its size for the next customer', async () => {
    const page = await newPage(browser);
    await page.goto(kiosk.url + '/order/name-entry');
    await page.getByText('Skip for now').click();
    await page.waitForURL('**/order/categories');
    const cdp = await page.context().newCDPSession(page);
    for (const [x, y] of [[540, 960], [300, 600]]) {
      await cdp.send('Input.synthesizePinchGesture', { x, y, scaleFactor: 3, gestureSourceType: 'touch' });
    }
    expect(await page.evaluate(() => window.visualViewport?.scale)).toBe(1);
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
