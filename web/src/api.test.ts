import { afterEach, describe, expect, it, vi } from 'vitest';
import { getHealth } from './api.ts';

function reply(status: number, body: unknown): Response {
  return new Response(JSON.stringify(body), {
    status,
    headers: { 'Content-Type': 'application/json' },
  });
}

afterEach(() => {
  vi.unstubAllGlobals();
});

describe('getHealth', () => {
  it('asks /api/health and returns the parsed reply', async () => {
    const fetchMock = vi.fn().mockResolvedValue(reply(200, { status: 'ok', version: '0.3.20' }));
    vi.stubGlobal('fetch', fetchMock);

    await expect(getHealth()).resolves.toEqual({ status: 'ok', version: '0.3.20' });
    expect(fetchMock).toHaveBeenCalledOnce();
    expect(fetchMock.mock.calls[0]?.[0]).toBe('/api/health');
  });

  it('rejects on a non-200 status even when the body looks healthy', async () => {
    vi.stubGlobal('fetch', vi.fn().mockResolvedValue(reply(503, { status: 'ok', version: '0.3.20' })));
    await expect(getHealth()).rejects.toThrow(/503/);
  });

  it('rejects a 200 reply that lacks a version', async () => {
    vi.stubGlobal('fetch', vi.fn().mockResolvedValue(reply(200, { status: 'ok' })));
    await expect(getHealth()).rejects.toThrow();
  });
});
