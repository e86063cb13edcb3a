// Weeks on screen: one page serves many customers without a reload, as the kiosk's browser does.
// Each round is a customer who orders (attract, name, categories, product, order, thank-you, back to
// attract) and one who walks away at the categories (the idle reset brings the attract screen back),
// with the page's clock driven by the test. The page's JavaScript heap (after a forced collection)
// and its DOM node count are read along the way; after warm-up they must not keep growing.
import { writeFileSync } from 'node:fs';
import { join } from 'node:path';
import type { Browser, CDPSession, Locator, Page } from 'playwright-core';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { launch, newPage, outDir, personalisedProduct, startKiosk, startSim, tickUntilURL, type Kiosk, type Product, type Sim } from './support/harness.ts';

// A few rounds in the ordinary run; PEXA_LONG_RUN_ROUNDS=200 for the figures (about five seconds a round
// against the sanitizer build).
const ROUNDS = Number(process.env.PEXA_LONG_RUN_ROUNDS ?? 6);
const WARM_UP = Math.max(1, Math.min(20, Math.floor(ROUNDS / 4)));

let sim: Sim;
let kiosk: Kiosk;
let browser: Browser;
let product: Product;
let path: string[];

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

// Taps are delivered as click events on the element once it is there: the other journeys check what
// a finger can reach; this one repeats the screens many times on a shared machine.
const tap = async (l: Locator) => {
  await l.waitFor();
  await l.dispatchEvent('click');
};

async function toCategories(page: Page, name: string | null) {
  await page.waitForURL('**/order');
  await tap(page.locator('main.attract'));
  await page.waitForURL('**/order/name-entry');
  if (name === null) {
    await tap(page.getByText('Skip for now'));
  } else {
    for (const ch of name) await tap(page.getByRole('button', { name: ch, exact: true }));
    await tap(page.getByText("Let's Go!"));
  }
  await page.waitForURL('**/order/categories');
}

async function orderOne(page: Page) {
  await toCategories(page, 'ANNA');
  for (const id of path.slice(1)) await tap(page.locator(`a[href="/order/categories/${id}"]`));
  await tap(page.locator(`a[href="/order/products/${product.id}"]`));
  await page.locator('canvas[aria-label="personalisation preview"]').waitFor();
  await page.clock.fastForward(1_500); // the one-tap-per-second rule counts from the last tap
  await tap(page.getByText('PLACE ORDER'));
  await page.waitForURL(/thank-you/);
  await tickUntilURL(page, '/order', 40_000);
}

async function walkAway(page: Page) {
  await toCategories(page, null);
  await page.getByText('Tap here to add your name!').waitFor();
  // The screen's wait starts once it has rendered; jump again if the first jump came before that.
  const prompt = page.getByRole('heading', { name: 'Are you still there?' });
  for (let i = 0; i < 5 && !(await prompt.isVisible()); i++) {
    await page.clock.fastForward(91_000);
    await prompt.waitFor({ timeout: 5_000 }).catch(() => undefined);
  }
  await prompt.waitFor();
  await tickUntilURL(page, '/order', 40_000);
}

interface Sample { round: number; heapBytes: number; nodes: number; listeners: number }

// With PEXA_LONG_RUN_HEAP_DIFF=1, heap snapshots after warm-up and at the end are compared: what
// grew, by object kind and name, goes to long-run-heap-diff.json (to find what a growth is made of).
const HEAP_DIFF = process.env.PEXA_LONG_RUN_HEAP_DIFF === '1';
type Census = Map<string, { count: number; bytes: number }>;

async function census(cdp: CDPSession): Promise<Census> {
  const chunks: string[] = [];
  const onChunk = ({ chunk }: { chunk: string }) => chunks.push(chunk);
  cdp.on('HeapProfiler.addHeapSnapshotChunk', onChunk);
  await cdp.send('HeapProfiler.takeHeapSnapshot', { reportProgress: false });
  cdp.off('HeapProfiler.addHeapSnapshotChunk', onChunk);
  const snap = JSON.parse(chunks.join('')) as {
    snapshot: { meta: { node_fields: string[]; node_types: [string[]] } };
    nodes: number[];
    strings: string[];
  };
  const fields = snap.snapshot.meta.node_fields;
  const [typeAt, nameAt, sizeAt] = ['type', 'name', 'self_size'].map((f) => fields.indexOf(f)) as [number, number, number];
  const out: Census = new Map();
  for (let i = 0; i < snap.nodes.length; i += fields.length) {
    const type = snap.snapshot.meta.node_types[0][snap.nodes[i + typeAt]!]!;
    const name = type === 'string' || type === 'concatenated string' ? '(string)' : snap.strings[snap.nodes[i + nameAt]!]!.slice(0, 80);
    const key = `${type}: ${name}`;
    const entry = out.get(key) ?? { count: 0, bytes: 0 };
    entry.count++;
    entry.bytes += snap.nodes[i + sizeAt]!;
    out.set(key, entry);
  }
  return out;
}

function grown(before: Census, after: Census) {
  return [...after]
    .map(([key, a]) => ({ key, count: a.count - (before.get(key)?.count ?? 0), bytes: a.bytes - (before.get(key)?.bytes ?? 0) }))
    .filter((d) => d.bytes > 0)
    .sort((x, y) => y.bytes - x.bytes)
    .slice(0, 40);
}

describe('a page that stays open', () => {
  it(`serves ${ROUNDS} customers without its heap or DOM growing after warm-up`, async () => {
    const page = await newPage(browser);
    const cdp = await page.context().newCDPSession(page);
    await cdp.send('Performance.enable');
    const sample = async (round: number): Promise<Sample> => {
      await cdp.send('HeapProfiler.collectGarbage');
      const { metrics } = await cdp.send('Performance.getMetrics');
      const m = (name: string) => metrics.find((x) => x.name === name)?.value ?? 0;
      return { round, heapBytes: m('JSHeapUsedSize'), nodes: m('Nodes'), listeners: m('JSEventListeners') };
    };
    await page.clock.install();
    await page.goto(kiosk.url + '/');
    await page.evaluate(() => ((window as unknown as { sameDocument?: boolean }).sameDocument = true));
    const samples: Sample[] = [];
    const started = Date.now();
    let warm: Census | undefined;
    for (let round = 1; round <= ROUNDS; round++) {
      await orderOne(page);
      await walkAway(page);
      if (HEAP_DIFF && round === WARM_UP) warm = await census(cdp);
      if (HEAP_DIFF && round === ROUNDS && warm) {
        const diff = grown(warm, await census(cdp));
        writeFileSync(join(outDir, 'long-run-heap-diff.json'), JSON.stringify(diff, null, 2));
        console.log('long run heap growth:', JSON.stringify(diff.slice(0, 15)));
      }
      if (round >= WARM_UP && (round === WARM_UP || round % 5 === 0 || round === ROUNDS)) {
        samples.push(await sample(round));
        console.log('long run sample:', JSON.stringify(samples[samples.length - 1]));
      }
    }
    const report = { rounds: ROUNDS, warmUp: WARM_UP, seconds: Math.round((Date.now() - started) / 1000), samples };
    writeFileSync(join(outDir, 'long-run.json'), JSON.stringify(report, null, 2));
    console.log('long run:', JSON.stringify(report));

    // The page never reloaded: the same document served every customer.
    expect(await page.evaluate(() => (window as unknown as { sameDocument?: boolean }).sameDocument)).toBe(true);
    const base = samples[0]!;
    const last = samples[samples.length - 1]!;
    // Generous bounds: noise is a few hundred kilobytes and nodes; a leak of one screen per customer
    // would add megabytes and thousands of nodes over this many rounds.
    expect(last.heapBytes - base.heapBytes).toBeLessThan(Math.max(4_000_000, base.heapBytes * 0.5));
    expect(last.nodes - base.nodes).toBeLessThan(1_000);
    expect(last.listeners - base.listeners).toBeLessThan(200);
  }, 120_000 + ROUNDS * 90_000);
});
