import { act, fireEvent, screen } from '@testing-library/react';
import { describe, expect, it, vi } from 'vitest';
import { demoManifest, fakeApi, OFFLINE, Reply } from '../test/fakeApi.ts';
import { renderAt } from '../test/render.tsx';

const tick = (ms: number) => act(() => vi.advanceTimersByTimeAsync(ms));
const waiting = { needsRegistration: true, isConfigured: true, hasManifest: false, kioskType: 'order' };
const ready = { needsRegistration: false, isConfigured: true, hasManifest: true, kioskType: 'order' };
const progress = { running: true, assetsDone: 3, assetsTotal: 12, bytesDone: 2_500_000, bytesTotal: 10_000_000 };

describe('getting ready', () => {
  it.each([
    ['/', '/order'],
    ['/order', '/order'],
    ['/print', '/print'],
  ])('an enrolled kiosk without its first catalogue, opened at %s, waits with the progress, then starts', async (start, area) => {
    let status: object = waiting;
    fakeApi({
      'GET /api/status': () => status,
      'GET /api/sync/progress': progress,
      'GET /api/manifest': demoManifest,
      'GET /api/update/pending': { updateAvailable: false, latestVersion: '' },
    });
    vi.useFakeTimers();
    const view = renderAt(start);
    await tick(0);
    await tick(0);
    expect(view.path()).toBe('/getting-ready');
    expect(screen.getByRole('heading', { name: 'Getting ready' })).toBeTruthy();
    expect(screen.queryByText('Welcome!')).toBeNull();
    await tick(600);
    expect(screen.getByText(/3 of 12 files/)).toBeTruthy();
    status = { ...ready, kioskType: area === '/print' ? 'print' : 'order' };
    await tick(3000);
    await tick(0);
    expect(view.path()).toBe(area);
  });

  it('a kiosk never enrolled still goes to enrolment', async () => {
    fakeApi({ 'GET /api/status': { needsRegistration: true, isConfigured: false, hasManifest: false } });
    const view = renderAt('/');
    await screen.findByText('Welcome!');
    expect(view.path()).toBe('/registration');
  });

  it.each([
    ['a damaged catalogue', new Reply(500, { error: 'Failed to read manifest file' })],
    ['a catalogue that does not decode', { categories: 'none' }],
    ['an unreachable program', OFFLINE],
  ])('%s is found on the attract screen: a tap waits for it, never asks for a name', async (_case, reply) => {
    let manifest: unknown = reply;
    fakeApi({
      'GET /api/status': ready,
      'GET /api/manifest': () => manifest,
      'GET /api/update/pending': { updateAvailable: false, latestVersion: '' },
    });
    vi.useFakeTimers();
    const view = renderAt('/order');
    await tick(0);
    fireEvent.click(screen.getByRole('main'));
    await tick(0);
    expect(view.path()).toBe('/getting-ready');
    manifest = demoManifest;
    await tick(3000);
    await tick(0);
    expect(view.path()).toBe('/order');
    fireEvent.click(screen.getByRole('main'));
    await tick(0);
    expect(view.path()).toBe('/order/name-entry');
  });

  it('five taps on the heading open the setup screen', async () => {
    fakeApi({ 'GET /api/status': waiting, 'GET /api/sync/progress': progress });
    const view = renderAt('/getting-ready');
    const heading = await screen.findByRole('heading', { name: 'Getting ready' });
    for (let i = 0; i < 5; i++) fireEvent.click(heading);
    expect(view.path()).toBe('/setup');
  });
});
