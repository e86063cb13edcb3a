// Starts the real kiosk program and the admin simulator on loopback and a headless Chromium at the
// kiosk's portrait resolution. Everything runs inside the network namespace that run-e2e made.
import { spawn, spawnSync, type ChildProcess } from 'node:child_process';
import { mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { createServer } from 'node:net';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { chromium, type Browser, type Page } from 'playwright-core';
import { audit } from './audit.ts';

const binDir = process.env.PEXA_BIN_DIR ?? 'build/asan/bin';
export const outDir = process.env.PEXA_WEB_OUT ?? 'build/web-e2e';
const chromiumPath = process.env.PEXA_CHROMIUM ?? '/usr/bin/chromium';

export async function freePort(): Promise<number> {
  return new Promise((resolve, reject) => {
    const s = createServer();
    s.once('error', reject);
    s.listen(0, '127.0.0.1', () => {
      const addr = s.address();
      s.close(() => resolve(typeof addr === 'object' && addr ? addr.port : 0));
    });
  });
}

export class Proc {
  output = '';
  readonly child: ChildProcess;
  constructor(argv: string[], opts: { cwd?: string; env?: Record<string, string> }) {
    this.child = spawn(argv[0]!, argv.slice(1), {
      cwd: opts.cwd,
      env: { ...process.env, ...opts.env },
      stdio: ['ignore', 'pipe', 'pipe'],
    });
    this.child.stdout?.on('data', (d: Buffer) => (this.output += d.toString()));
    this.child.stderr?.on('data', (d: Buffer) => (this.output += d.toString()));
  }
  async waitFor(text: string | RegExp, ms = 120_000): Promise<string> {
    const end = Date.now() + ms;
    for (;;) {
      const m = typeof text === 'string' ? (this.output.includes(text) ? text : null) : this.output.match(text)?.[0];
      if (m) return m;
      if (this.child.exitCode !== null) throw new Error(`process ended:\n${this.output}`);
      if (Date.now() > end) throw new Error(`timed out waiting for ${String(text)}:\n${this.output}`);
      await sleep(50);
    }
  }
  async stop(): Promise<void> {
    if (this.child.exitCode !== null || this.child.signalCode !== null) return;
    const done = new Promise((r) => this.child.once('exit', r));
    this.child.kill('SIGTERM');
    await Promise.race([done, sleep(5000)]);
    if (this.child.exitCode === null) this.child.kill('SIGKILL');
  }
}

export const sleep = (ms: number) => new Promise((r) => setTimeout(r, ms));

// A countdown that sets its next second's timer only after the screen has redrawn outlives one long
// clock.runFor: the later seconds would pass in real time. These run the page's clock a second at
// a time, so each redraw comes between two steps.
export async function tick(page: Page, ms: number): Promise<void> {
  for (let left = ms; left > 0; left -= 1000) await page.clock.runFor(Math.min(1000, left));
}

/** Ticks the page's clock until the page's path is `path`, for at most `ms` of the page's time. */
export async function tickUntilURL(page: Page, path: string, ms: number): Promise<void> {
  const at = (u: URL) => u.pathname === path;
  for (let left = ms; left > 0 && !at(new URL(page.url())); left -= 1000) await page.clock.runFor(1000);
  await page.waitForURL(at, { timeout: 5_000 });
}

export interface Sim {
  url: string;
  apiKey: string;
  site: string;
  control: (method: string, path: string, body?: unknown) => Promise<unknown>;
  stop: () => Promise<void>;
}

export async function startSim(opts: { video?: string | undefined; approveAfter?: number; orderKiosk?: string; approveType?: string } = {}): Promise<Sim> {
  const data = mkdtempSync(join(tmpdir(), 'pexa-web-sim-'));
  const argv = [join(binDir, 'pexa-admin-sim'), '--listen', '127.0.0.1:0', '--data', data, '--site', 'demo-site', '--api-key', 'sim-demo-key'];
  if (opts.video) argv.push('--video', opts.video);
  if (opts.approveAfter !== undefined) argv.push('--approve-after', String(opts.approveAfter));
  if (opts.approveType) argv.push('--approve-type', opts.approveType);
  if (opts.orderKiosk) argv.push('--order-kiosk', opts.orderKiosk);
  const p = new Proc(argv, {});
  const line = await p.waitFor(/listening on http:\/\/[0-9.:]+/);
  const url = line.replace('listening on ', '');
  const control = async (method: string, path: string, body?: unknown) => {
    const res = await fetch(url + path, { method, ...(body === undefined ? {} : { body: JSON.stringify(body), headers: { 'Content-Type': 'application/json' } }) });
    return res.json();
  };
  return {
    url,
    apiKey: 'sim-demo-key',
    site: 'demo-site',
    control,
    stop: async () => {
      await p.stop();
      rmSync(data, { recursive: true, force: true });
    },
  };
}

export interface Kiosk {
  url: string;
  dir: string;
  receipt: string;
  proc: Proc;
  starts: () => number;
  api: (method: string, path: string, body?: unknown) => Promise<{ status: number; body: unknown }>;
  stop: () => Promise<void>;
}

export async function startKiosk(
  sim: Sim,
  opts: { enrolled?: 'order' | 'print' | false; kioskNumber?: number; env?: Record<string, string>; port?: number; supervise?: boolean } = {},
): Promise<Kiosk> {
  const dir = mkdtempSync(join(tmpdir(), 'pexa-web-kiosk-'));
  const work = join(dir, 'work');
  mkdirSync(join(work, 'resources'), { recursive: true });
  mkdirSync(join(dir, 'devroot/dev/usb'), { recursive: true });
  const receipt = join(dir, 'devroot/dev/usb/lp0');
  writeFileSync(receipt, '');
  const enrolled = opts.enrolled ?? 'order';
  if (enrolled) {
    const config = { apiKey: sim.apiKey, siteId: sim.site, baseUrl: sim.url, kioskType: enrolled, kioskNumber: opts.kioskNumber ?? 1 };
    writeFileSync(join(work, 'resources/config.json'), JSON.stringify(config, null, 2), { mode: 0o600 });
  }
  const port = opts.port ?? (await freePort());
  const env: Record<string, string> = {
    PEXA_LISTEN_ADDR: `127.0.0.1:${port}`,
    PEXA_ADMIN_URL: sim.url,
    PEXA_DEVICE_ROOT: join(dir, 'devroot'),
    ...(enrolled ? { PEXA_API_KEY: sim.apiKey, PEXA_SITE_ID: sim.site, PEXA_SYNC_ON_STARTUP: 'true' } : {}),
    ...opts.env,
  };
  let starts = 0;
  let stopping = false;
  const run = (): Proc => {
    starts += 1;
    const p = new Proc([join(binDir, 'pexa-client')], { cwd: work, env });
    // Like the service manager: a program that ends (after an update or a factory reset) starts again.
    if (opts.supervise) {
      p.child.once('exit', () => {
        setTimeout(() => {
          if (!stopping) kiosk.proc = run();
        }, 200);
      });
    }
    return p;
  };
  const proc = run();
  const url = `http://127.0.0.1:${port}`;
  const end = Date.now() + 180_000;
  for (;;) {
    try {
      if ((await fetch(`${url}/api/health`)).ok) break;
    } catch {
      // not up yet
    }
    if (proc.child.exitCode !== null) throw new Error(`kiosk ended:\n${proc.output}`);
    if (Date.now() > end) throw new Error(`kiosk did not start:\n${proc.output}`);
    await sleep(100);
  }
  const api = async (method: string, path: string, body?: unknown) => {
    const res = await fetch(url + path, { method, ...(body === undefined ? {} : { body: JSON.stringify(body), headers: { 'Content-Type': 'application/json' } }) });
    const text = await res.text();
    let parsed: unknown = text;
    try {
      parsed = JSON.parse(text);
    } catch {
      // keep the text
    }
    return { status: res.status, body: parsed };
  };
  const kiosk: Kiosk = {
    url,
    dir,
    receipt,
    proc,
    starts: () => starts,
    api,
    stop: async () => {
      stopping = true;
      await kiosk.proc.stop();
      rmSync(dir, { recursive: true, force: true });
    },
  };
  return kiosk;
}

/** Sets the operator PIN with the package's own command, into a file of the test's own (its development aid). */
export function setOperatorPin(file: string, pin: string): void {
  const r = spawnSync(join(binDir, 'pexa-client-operator-pin'), ['set'], {
    input: `${pin}\n`,
    env: { ...process.env, PEXA_OPERATOR_PIN_FILE: file },
    encoding: 'utf8',
  });
  if (r.status !== 0) throw new Error(`pexa-client-operator-pin set: ${r.stderr}`);
}

export function receiptBytes(k: Kiosk): Buffer {
  return readFileSync(k.receipt);
}

export interface Product { id: string; categoryId: string; configureRegion?: unknown }
interface Category { id: string; parentId?: string }

/** The catalogue's first personalised product, and the category ids from the root down to its category. */
export async function personalisedProduct(kiosk: Kiosk): Promise<{ product: Product; path: string[] }> {
  const manifest = (await kiosk.api('GET', '/api/manifest')).body as { categories: Category[]; products: Product[] };
  const product = manifest.products.find((p) => p.configureRegion)!;
  const path: string[] = [];
  for (let id: string | undefined = product.categoryId; id; id = manifest.categories.find((c) => c.id === id)?.parentId) path.unshift(id);
  return { product, path };
}

export async function launch(): Promise<Browser> {
  return chromium.launch({
    executablePath: chromiumPath,
    headless: true,
    args: ['--no-sandbox', '--autoplay-policy=no-user-gesture-required'],
  });
}

export async function newPage(browser: Browser): Promise<Page> {
  const context = await browser.newContext({ viewport: { width: 1080, height: 1920 }, hasTouch: true });
  // Generous waits: the machine is shared and the kiosk is a sanitizer build; nothing here times speed.
  context.setDefaultTimeout(90_000);
  const page = await context.newPage();
  page.on('pageerror', (e) => console.error('page error:', e.message));
  return page;
}

/** The screen at 1080 x 1920, and a half-size copy for the README (docs/screens) when ffmpeg is here. */
export async function screenshot(page: Page, name: string): Promise<void> {
  const dir = join(outDir, 'screenshots');
  mkdirSync(join(dir, 'half'), { recursive: true });
  const full = join(dir, `${name}.png`);
  await page.screenshot({ path: full });
  spawnSync('ffmpeg', ['-loglevel', 'error', '-y', '-i', full, '-vf', 'scale=iw/2:ih/2:flags=lanczos', join(dir, 'half', `${name}.png`)]);
}

/** A screen the journeys pass through: photographed and audited for accessibility. */
export async function look(page: Page, name: string, opts: { pausedClock?: boolean } = {}): Promise<void> {
  await screenshot(page, name);
  await audit(page, name, opts);
}

/**
 * The contrast of an element's text with what is drawn behind it, read from the screen's pixels:
 * the text is hidden for one screenshot of its box, and the ratio is taken against the 5 % of
 * background pixels closest to the text's colour (so a picture's worst part counts, a stray pixel not).
 */
export async function textContrast(page: Page, selector: string): Promise<number> {
  const el = page.locator(selector).first();
  const { color, clip } = await el.evaluate((e: HTMLElement) => {
    const c = getComputedStyle(e).color;
    e.dataset.savedStyle = e.getAttribute('style') ?? '';
    e.style.setProperty('color', 'transparent', 'important');
    e.style.setProperty('text-shadow', 'none', 'important');
    // What lies behind the letters themselves, not the rounded corners of the element's box.
    const range = document.createRange();
    range.selectNodeContents(e);
    const r = range.getBoundingClientRect();
    return { color: c, clip: { x: r.x, y: r.y, width: Math.max(1, r.width), height: Math.max(1, r.height) } };
  });
  const png = (await page.screenshot({ clip, animations: 'disabled' })).toString('base64');
  await el.evaluate((e: HTMLElement) => e.setAttribute('style', e.dataset.savedStyle ?? ''));
  return page.evaluate(async ({ png, color }) => {
    const lum = (r: number, g: number, b: number) => {
      const f = (v: number) => {
        const s = v / 255;
        return s <= 0.03928 ? s / 12.92 : ((s + 0.055) / 1.055) ** 2.4;
      };
      return 0.2126 * f(r) + 0.7152 * f(g) + 0.0722 * f(b);
    };
    const [r, g, b] = color.match(/\d+/g)!.map(Number) as [number, number, number];
    const text = lum(r, g, b);
    const img = new Image();
    img.src = `data:image/png;base64,${png}`;
    await img.decode();
    const c = document.createElement('canvas');
    c.width = img.width;
    c.height = img.height;
    const ctx = c.getContext('2d')!;
    ctx.drawImage(img, 0, 0);
    const d = ctx.getImageData(0, 0, c.width, c.height).data;
    const ratios: number[] = [];
    for (let i = 0; i < d.length; i += 4) {
      const bg = lum(d[i]!, d[i + 1]!, d[i + 2]!);
      ratios.push((Math.max(text, bg) + 0.05) / (Math.min(text, bg) + 0.05));
    }
    ratios.sort((x, y) => x - y);
    return ratios[Math.floor(ratios.length * 0.05)]!;
  }, { png, color });
}
