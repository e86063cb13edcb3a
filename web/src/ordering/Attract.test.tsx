import { act, fireEvent, screen } from '@testing-library/react';
import { describe, expect, it, vi } from 'vitest';
import { failedUpdate, noteUpdateAttempt } from '../shared/updateMemory.ts';
import { demoManifest, fakeApi, OFFLINE, Reply } from '../test/fakeApi.ts';
import { renderAt } from '../test/render.tsx';

const offer = { updateAvailable: true, latestVersion: '0.3.21' };
const base = {
  'GET /api/status': { needsRegistration: false, kioskType: 'order' },
  'GET /api/update/pending': offer,
  'GET /api/manifest': demoManifest,
};
const tick = (ms: number) => act(() => vi.advanceTimersByTimeAsync(ms));

describe('attract screen updates', () => {
  it.each([
    ['a refused apply', new Reply(500, { error: 'apt failed' })],
    ['an apply that did not succeed', { success: false, newVersion: '0.3.21' }],
    ['an apply that installed nothing', { success: true, newVersion: '' }],
    ['an unreachable program', OFFLINE],
  ])('%s uncovers the screen, which starts an order again; the next round tries again', async (_case, reply) => {
    const api = fakeApi({ ...base, 'POST /api/update/apply': () => reply, 'GET /api/health': { status: 'ok' } });
    vi.useFakeTimers();
    const view = renderAt('/order');
    await tick(0);
    await tick(0);
    expect(screen.queryByText('Updating...')).toBeNull();
    expect(api.count('POST /api/update/apply')).toBe(1);
    fireEvent.click(screen.getByRole('main'));
    await tick(0);
    expect(view.path()).toBe('/order/name-entry');
    await tick(30_000);
    expect(api.count('GET /api/update/pending')).toBeGreaterThanOrEqual(1);
  });

  it('a restart that never comes is logged, uncovered and not applied again by itself', async () => {
    const log = vi.spyOn(console, 'log').mockImplementation(() => {});
    let release: () => void = () => {};
    const applied = new Promise<void>((r) => (release = r));
    const api = fakeApi({
      ...base,
      'POST /api/update/apply': async () => {
        await applied;
        return { success: true, newVersion: '0.3.21' };
      },
      'GET /api/health': OFFLINE,
    });
    vi.useFakeTimers();
    renderAt('/order');
    await tick(0);
    expect(screen.getByText('Updating...')).toBeTruthy();
    release();
    await tick(59_000);
    expect(screen.getByText('Updating...')).toBeTruthy();
    await tick(3_000);
    expect(log).toHaveBeenCalledWith('Auto-update restart wait timed out or failed');
    expect(screen.queryByText('Updating...')).toBeNull();
    expect(failedUpdate()).toBe('0.3.21');
    await tick(90_000);
    expect(api.count('POST /api/update/apply')).toBe(1);
    expect(screen.queryByText('Updating...')).toBeNull();
  });

  it('a restarted program still offered the version it applied does not apply it again', async () => {
    noteUpdateAttempt('0.3.21');
    const api = fakeApi({ ...base, 'POST /api/update/apply': { success: true, newVersion: '0.3.21' } });
    vi.useFakeTimers();
    renderAt('/order');
    await tick(0);
    await tick(30_000);
    expect(api.count('GET /api/update/pending')).toBe(2);
    expect(api.count('POST /api/update/apply')).toBe(0);
    expect(failedUpdate()).toBe('0.3.21');
  });
});
