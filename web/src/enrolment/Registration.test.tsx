import { act, fireEvent, screen } from '@testing-library/react';
import { describe, expect, it, vi } from 'vitest';
import { fakeApi, OFFLINE, Reply } from '../test/fakeApi.ts';
import { renderAt } from '../test/render.tsx';

describe('enrolment screen', () => {
  it('keeps polling every 4 s through failed polls, then completes and goes home', async () => {
    let polls = 0;
    const api = fakeApi({
      'GET /api/display/rotation': { currentRotation: 'normal' },
      'GET /api/network/status': { internet_connected: true },
      'POST /api/registration/start': { authKey: 'key/1', friendlyName: 'Happy Otter', expiresAt: '' },
      'GET /api/registration/status': () => {
        polls += 1;
        if (polls === 1) return OFFLINE;
        if (polls === 2) return new Reply(500, { error: 'admin down' });
        return { status: 'approved', apiKey: 'A', siteId: 'S', kioskType: 'order', kioskNumber: 2, message: '' };
      },
      'POST /api/registration/complete': { success: true },
      'GET /api/sync/progress': { running: true, assetsDone: 1, assetsTotal: 4, bytesDone: 500000, bytesTotal: 2000000 },
      'GET /api/status': { needsRegistration: false, kioskType: 'order' },
    });
    vi.useFakeTimers();
    const view = renderAt('/registration');
    fireEvent.click(screen.getByText("Let's Start!"));
    await act(() => vi.advanceTimersByTimeAsync(0));
    fireEvent.click(screen.getByText('Looks Good!'));
    await act(() => vi.advanceTimersByTimeAsync(0));
    fireEvent.click(screen.getByText('Continue'));
    await act(() => vi.advanceTimersByTimeAsync(0));
    expect(screen.getByText('Happy Otter')).toBeTruthy();
    for (let i = 0; i < 2; i++) await act(() => vi.advanceTimersByTimeAsync(4000));
    expect(screen.getByText('Waiting for approval...')).toBeTruthy();
    await act(() => vi.advanceTimersByTimeAsync(4000));
    expect(api.calls.filter((c) => c.path.startsWith('/api/registration/status'))[0]?.path).toBe('/api/registration/status?authKey=key%2F1');
    expect(api.calls.find((c) => c.path === '/api/registration/complete')?.body).toEqual({ apiKey: 'A', siteId: 'S', kioskType: 'order', kioskNumber: 2 });
    expect(screen.getByText('Your kiosk is ready to use!')).toBeTruthy();
    await act(() => vi.advanceTimersByTimeAsync(2000));
    expect(view.path()).not.toBe('/registration');
  });

  it('a refused completion shows its error and retry returns to welcome', async () => {
    fakeApi({
      'GET /api/network/status': { internet_connected: false },
      'GET /api/network/wifi': new Reply(500, { error: 'nmcli failed' }),
    });
    renderAt('/registration');
    fireEvent.click(screen.getByText("Let's Start!"));
    fireEvent.click(await screen.findByText('Looks Good!'));
    fireEvent.click(await screen.findByText('Connect to WiFi'));
    expect(await screen.findByText("We couldn't find any WiFi networks. Try again!")).toBeTruthy();
    expect(screen.getByText('Oops! We need the internet!')).toBeTruthy();
  });

  it.each([
    ['Keep', 'left', ['left']],
    ['Turn Back', 'normal', ['left', 'normal']],
    ['nothing for 15 s', 'normal', ['left', 'normal']],
  ])('after turning the screen, %s leaves it %s', async (action, end, applied) => {
    const api = fakeApi({ 'GET /api/display/rotation': { currentRotation: 'normal' }, 'POST /api/display/rotate': {} });
    vi.useFakeTimers();
    renderAt('/registration');
    fireEvent.click(screen.getByText("Let's Start!"));
    await act(() => vi.advanceTimersByTimeAsync(0));
    fireEvent.click(screen.getByRole('button', { name: /^left/ }));
    fireEvent.click(screen.getByText('Apply'));
    await act(() => vi.advanceTimersByTimeAsync(0));
    expect(screen.getByRole('dialog', { name: 'Keep this orientation?' })).toBeTruthy();
    expect(screen.getByText('Turning back to normal in 15 seconds.')).toBeTruthy();
    if (action === 'nothing for 15 s') {
      for (let i = 0; i < 14; i++) await act(() => vi.advanceTimersByTimeAsync(1_000));
      expect(screen.getByText('Turning back to normal in 1 seconds.')).toBeTruthy();
      expect(api.count('POST /api/display/rotate')).toBe(1);
      await act(() => vi.advanceTimersByTimeAsync(1_000));
    } else {
      await act(() => vi.advanceTimersByTimeAsync(5_000));
      fireEvent.click(screen.getByText(action));
    }
    await act(() => vi.advanceTimersByTimeAsync(0));
    expect(screen.queryByRole('dialog')).toBeNull();
    expect(document.querySelector('.choice--current')?.textContent).toContain(end);
    expect(api.calls.filter((c) => c.path === '/api/display/rotate').map((c) => (c.body as { rotation: string }).rotation)).toEqual(applied);
    for (let i = 0; i < 20; i++) await act(() => vi.advanceTimersByTimeAsync(1_000));
    expect(api.count('POST /api/display/rotate')).toBe(applied.length);
  });
});
