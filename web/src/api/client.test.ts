import { describe, expect, it } from 'vitest';
import { fakeApi, OFFLINE, Reply } from '../test/fakeApi.ts';
import { api, ApiError, errorText, unreachable } from './client.ts';

describe('API client', () => {
  it('decodes a reply, keeping unknown keys out and empty values empty', async () => {
    fakeApi({ 'GET /api/manifest': { categories: null, products: [{ id: 'p', configureRegion: { x: 1, y: 2, width: 3, height: 4 }, extra: 1 }] } });
    const m = await api.manifest();
    expect(m.categories).toEqual([]);
    expect(m.products[0]?.configureRegion).toEqual({ x: 1, y: 2, width: 3, height: 4, color: undefined });
  });

  it('rejects a value of the wrong type', async () => {
    fakeApi({ 'GET /api/kiosks': [{ kioskNumber: '1', address: 'x', online: true }] });
    await expect(api.kiosks()).rejects.toThrow(/kioskNumber/);
  });

  it('tells the reply\'s error, a plain HTTP failure and an unreachable server apart', async () => {
    fakeApi({
      'POST /api/reset': new Reply(500, { success: false, error: 'failed to deregister' }),
      'POST /api/sync': new Reply(502, 'not an object'),
      'GET /api/health': OFFLINE,
    });
    const failure = async (p: Promise<unknown>) => p.then(() => null, (e: unknown) => e as ApiError);
    const reset = await failure(api.reset());
    expect(errorText(reset, 'Factory reset failed')).toBe('failed to deregister');
    const sync = await failure(api.syncNow());
    expect([sync?.status, errorText(sync, 'Sync failed'), unreachable(sync)]).toEqual([502, 'Sync failed', false]);
    const health = await failure(api.health());
    expect(unreachable(health)).toBe(true);
  });

  it('percent-encodes query values', async () => {
    const f = fakeApi({ 'POST /api/printers/test-specific': { success: true }, 'GET /api/registration/status': { status: 'pending' } });
    await api.testPrint('/dev/usb/lp0');
    await api.registrationStatus('a+b/c');
    expect(f.calls.map((c) => c.path)).toEqual(['/api/printers/test-specific?printer=%2Fdev%2Fusb%2Flp0', '/api/registration/status?authKey=a%2Bb%2Fc']);
  });
});
