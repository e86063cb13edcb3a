import { act, fireEvent, screen } from '@testing-library/react';
import { describe, expect, it, vi } from 'vitest';
import { fakeApi, Reply } from '../test/fakeApi.ts';
import { renderAt } from '../test/render.tsx';

const order = { id: 42, product_id: 'p1', customized_text: ['Happy', 'Birthday'], customer_name: 'DANA', created_at: '2026-01-02T10:00:00Z' };
const product = { id: 'p1', name: 'Blue mug', price: 9.5 };

describe('order details', () => {
  it('shows the order, prints it as received, and returns to the entry after 60 s alone', async () => {
    const api = fakeApi({
      'GET /api/status': { needsRegistration: false, kioskType: 'print' },
      'GET /api/lookup-order': { order, product },
      'POST /api/print-order': { success: true },
    });
    vi.useFakeTimers();
    const view = renderAt('/print/order/1/42');
    await act(() => vi.advanceTimersByTimeAsync(0));
    expect(screen.getByText('01-0042')).toBeTruthy();
    expect(screen.getByText('£9.50')).toBeTruthy();
    expect(api.calls.find((c) => c.path.startsWith('/api/lookup-order'))?.path).toBe('/api/lookup-order?kiosk=1&order=42');

    await act(() => vi.advanceTimersByTimeAsync(50_000));
    fireEvent.click(screen.getByText('Print'));
    await act(() => vi.advanceTimersByTimeAsync(0));
    expect(screen.getByText('Printed')).toBeTruthy();
    expect(api.calls.find((c) => c.method === 'POST')?.body).toEqual({ order, product, kioskNumber: 1 });
    // Printing restarted the wait.
    await act(() => vi.advanceTimersByTimeAsync(59_000));
    expect(view.path()).toBe('/print/order/1/42');
    await act(() => vi.advanceTimersByTimeAsync(1_000));
    expect(view.path()).toBe('/print');
  });

  it.each([
    ['a lookup', 'GET /api/lookup-order'],
    ['a print', 'POST /api/print-order'],
  ])('leaving while %s runs does not bring the entry screen back a minute later', async (_case, slow) => {
    let finish: () => void = () => {};
    const hold = new Promise<void>((r) => (finish = r));
    const held = (reply: unknown) => async () => {
      await hold;
      return reply;
    };
    fakeApi({
      'GET /api/status': { needsRegistration: false, kioskType: 'print' },
      'GET /api/lookup-order': slow === 'GET /api/lookup-order' ? held({ order, product }) : { order, product },
      'POST /api/print-order': held({ success: true }),
    });
    vi.useFakeTimers();
    const view = renderAt('/print/order/1/42');
    await act(() => vi.advanceTimersByTimeAsync(0));
    if (slow === 'POST /api/print-order') fireEvent.click(screen.getByText('Print'));
    await act(() => view.router.navigate('/setup'));
    finish();
    await act(() => vi.advanceTimersByTimeAsync(61_000));
    expect(view.path()).toBe('/setup');
  });

  it.each([
    ['/print/order/1/0', 'Invalid order ID'],
    ['/print/order/1/abc', 'Invalid order ID'],
  ])('%s shows %s', async (path, text) => {
    fakeApi({ 'GET /api/status': { needsRegistration: false } });
    renderAt(path);
    expect((await screen.findByRole('alert')).textContent).toBe(text);
  });

  it('a failed lookup shows the reply\'s error and Try Again asks again', async () => {
    let n = 0;
    fakeApi({
      'GET /api/status': { needsRegistration: false },
      'GET /api/lookup-order': () => (++n === 1 ? new Reply(404, { error: 'order not found on kiosk' }) : { order, product }),
    });
    renderAt('/print/order/1/42');
    expect((await screen.findByRole('alert')).textContent).toBe('order not found on kiosk');
    fireEvent.click(screen.getByText('Try Again'));
    expect(await screen.findByText('DANA')).toBeTruthy();
  });
});
