import { vi } from 'vitest';

export type Handler = (req: { url: URL; body: unknown }) => unknown;

/** A reply with a status other than 200. */
export class Reply {
  constructor(readonly status: number, readonly body: unknown) {}
}

/** Thrown by a handler: the request never reaches a server. */
export const OFFLINE = Symbol('offline');

/**
 * A stand-in for the kiosk's API: handlers keyed by "METHOD /path", every request recorded.
 * Unknown routes answer 404 like the real router; no operator PIN is set unless a test's routes say so.
 */
export function fakeApi(given: Record<string, Handler | unknown>) {
  // A kiosk without an operator PIN unless a test sets one.
  const routes: Record<string, Handler | unknown> = { 'GET /api/operator/status': { pin: 'none', retryAfterSeconds: 0 }, ...given };
  const calls: { method: string; path: string; body: unknown }[] = [];
  const fetchMock = vi.fn(async (input: RequestInfo | URL, init?: RequestInit) => {
    const url = new URL(String(input), 'http://kiosk.test');
    const method = init?.method ?? 'GET';
    const body: unknown = typeof init?.body === 'string' ? JSON.parse(init.body) : undefined;
    calls.push({ method, path: url.pathname + url.search, body });
    const key = `${method} ${url.pathname}`;
    if (!(key in routes)) return new Response('404 page not found', { status: 404 });
    const h = routes[key];
    let out: unknown;
    try {
      out = typeof h === 'function' ? await (h as Handler)({ url, body }) : h;
    } catch (e) {
      if (e === OFFLINE) throw new TypeError('Failed to fetch', { cause: e });
      throw e;
    }
    if (out === OFFLINE) throw new TypeError('Failed to fetch');
    const reply = out instanceof Reply ? out : new Reply(200, out);
    return new Response(JSON.stringify(reply.body), { status: reply.status, headers: { 'Content-Type': 'application/json' } });
  });
  vi.stubGlobal('fetch', fetchMock);
  return { calls, fetch: fetchMock, count: (key: string) => calls.filter((c) => `${c.method} ${c.path.split('?')[0]}` === key).length };
}

export const demoManifest = {
  backgroundColor: '#102030',
  categories: [
    { id: 'root', name: 'Mugs', headerText: 'Pick a mug' },
    { id: 'sub1', parentId: 'root', name: 'Classic', price: 0 },
    { id: 'sub2', parentId: 'root', name: 'Large', price: 12.5, thumbnailImage: '/images/large.png' },
  ],
  products: [
    {
      id: 'p1',
      categoryId: 'root',
      name: 'Blue mug',
      price: 9.99,
      thumbnailImage: '/images/p1.png',
      productImage: '/images/p1-full.png',
      configureRegion: { x: 10, y: 20, width: 300, height: 100, color: '#123456' },
    },
  ],
};
