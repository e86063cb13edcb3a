import { act, fireEvent, screen } from '@testing-library/react';
import { describe, expect, it, vi } from 'vitest';
import { fakeApi, OFFLINE, Reply } from '../test/fakeApi.ts';
import { renderAt } from '../test/render.tsx';

/** A kiosk whose PIN is "2468", with the lockout after five wrong ones, as the real route answers. */
function kioskWithPin(start: { failures?: number; lockedFor?: number } = {}) {
  let failures = start.failures ?? 0;
  let lockedFor = start.lockedFor ?? 0;
  return fakeApi({
    'GET /api/operator/status': () => ({ pin: 'set', retryAfterSeconds: lockedFor }),
    'POST /api/operator/verify': ({ body }: { body: unknown }) => {
      if (lockedFor > 0) return new Reply(429, { error: 'Too many wrong PINs', retryAfterSeconds: lockedFor });
      if ((body as { pin: string }).pin === '2468') {
        failures = 0;
        return { pinSet: true, success: true };
      }
      failures += 1;
      if (failures < 5) return new Reply(401, { error: 'Wrong PIN', attemptsLeft: 5 - failures });
      lockedFor = 300;
      return new Reply(429, { error: 'Too many wrong PINs', retryAfterSeconds: 300 });
    },
    'GET /api/network/status': {},
  });
}

async function typePin(pin: string) {
  for (const d of pin) fireEvent.click(await screen.findByRole('button', { name: d }));
  fireEvent.click(screen.getByRole('button', { name: 'Open Setup' }));
}

const setupShown = () => screen.queryByText('Setup & Configuration') !== null;

describe('operator PIN before the setup screen', () => {
  it('no PIN set: setup opens at once with a plain notice', async () => {
    fakeApi({ 'GET /api/network/status': {} });
    renderAt('/setup');
    await screen.findByText('Setup & Configuration');
    expect(screen.getByRole('note').textContent).toContain('No operator PIN is set');
  });

  it('a wrong PIN says how many tries are left; the right one opens setup without the notice', async () => {
    const api = kioskWithPin();
    renderAt('/setup');
    await screen.findByText('Enter the operator PIN to open the setup screen');
    expect((screen.getByRole('button', { name: 'Open Setup' }) as HTMLButtonElement).disabled).toBe(true);
    await typePin('1111');
    expect((await screen.findByRole('alert')).textContent).toBe('Wrong PIN. 4 tries left.');
    expect(screen.getByLabelText('PIN digits typed').textContent).toBe('- - - -');
    expect(setupShown()).toBe(false);
    await typePin('2468');
    await screen.findByText('Setup & Configuration');
    expect(screen.queryByRole('note')).toBeNull();
    expect(api.calls.filter((c) => c.method === 'POST').map((c) => c.body)).toEqual([{ pin: '1111' }, { pin: '2468' }]);
  });

  it('the digits are masked and stop at eight', async () => {
    kioskWithPin();
    renderAt('/setup');
    for (const d of '1234567890') fireEvent.click(await screen.findByRole('button', { name: d }));
    expect(screen.getByLabelText('PIN digits typed').textContent).toBe('●'.repeat(8));
    fireEvent.click(screen.getByRole('button', { name: 'backspace' }));
    expect(screen.getByLabelText('PIN digits typed').textContent).toBe('●'.repeat(7));
  });

  it('the fifth wrong PIN locks the keypad, and the right PIN is refused while locked', async () => {
    const api = kioskWithPin({ failures: 4 });
    renderAt('/setup');
    await typePin('1111');
    expect((await screen.findByRole('alert')).textContent).toBe('Too many wrong PINs. Try again in 5:00.');
    for (const d of '2468') fireEvent.click(screen.getByRole('button', { name: d }));
    expect(screen.getByLabelText('PIN digits typed').textContent).toBe('- - - -');
    expect((screen.getByRole('button', { name: 'Open Setup' }) as HTMLButtonElement).disabled).toBe(true);
    expect(api.count('POST /api/operator/verify')).toBe(1);
    expect(setupShown()).toBe(false);
  });

  it('a lockout that began before (another visit, a restart) shows at once and counts down', async () => {
    kioskWithPin({ lockedFor: 61 });
    vi.useFakeTimers({ shouldAdvanceTime: true });
    renderAt('/setup');
    expect((await screen.findByRole('alert')).textContent).toBe('Too many wrong PINs. Try again in 1:01.');
    await act(() => vi.advanceTimersByTimeAsync(1000));
    await act(() => vi.advanceTimersByTimeAsync(1000));
    expect(screen.getByRole('alert').textContent).toBe('Too many wrong PINs. Try again in 0:59.');
  });

  it.each([
    ['a PIN file the kiosk cannot use', { 'GET /api/operator/status': { pin: 'unavailable', retryAfterSeconds: 0 } }, /cannot be checked/],
    ['no answer from the kiosk', { 'GET /api/operator/status': () => OFFLINE }, /Failed to connect to server/],
    ['a kiosk without the route', { 'GET /api/operator/status': new Reply(404, {}) }, /Failed to connect to server/],
  ])('%s keeps setup closed', async (_name, routes, text) => {
    fakeApi(routes);
    renderAt('/setup');
    expect((await screen.findByRole('alert')).textContent).toMatch(text);
    expect(screen.queryByRole('button', { name: 'Open Setup' })).toBeNull();
    expect(setupShown()).toBe(false);
  });

  it('the three-minute idle return ends the access: the next visit asks again', async () => {
    kioskWithPin();
    const view = renderAt('/setup');
    await typePin('2468');
    await screen.findByText('Setup & Configuration');
    vi.useFakeTimers();
    fireEvent.pointerDown(document.body);
    await act(() => vi.advanceTimersByTimeAsync(180_000));
    expect(view.path()).not.toBe('/setup');
    vi.useRealTimers();
    await act(() => view.router.navigate('/setup'));
    await screen.findByText('Enter the operator PIN to open the setup screen');
    expect(setupShown()).toBe(false);
  });
});
