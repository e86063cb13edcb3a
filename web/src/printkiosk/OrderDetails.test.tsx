import { act, fireEvent, screen } from '@testing-library/react';
import { describe, expect, it, vi } from 'vitest';
import { fakeApi, OFFLINE, Reply } from '../test/fakeApi.ts';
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

  it.each([
    ['not found', new Reply(404, { error: 'order not found on kiosk' }), "Order 01-0042 wasn't found. Check the number on the receipt."],
    ['an order kiosk failing, the admin service without it', new Reply(502, { error: 'failed to contact order kiosk' }),
      'Kiosk 1 answered with an error, and the admin service does not have order 01-0042 yet. Try again in a minute.'],
    ['neither answering', new Reply(503, { error: 'kiosk 1 is unreachable and admin lookup failed: timeout', adminNotFound: false }),
      'Neither kiosk 1 nor the admin service answered. Check the network, then try again.'],
    ['the order kiosk unreachable, the admin service without the order',
      new Reply(503, { error: 'kiosk 1 is unreachable and admin lookup failed: order not found on admin (may not be uploaded yet)', adminNotFound: true }),
      "Kiosk 1 can't be reached, and the admin service doesn't have order 01-0042 yet. Check that kiosk 1 is on, then try again."],
    ['this kiosk\'s program not answering', OFFLINE, "This kiosk's own program did not answer. Try again in a moment."],
    ['another refusal', new Reply(500, { error: 'failed to load manifest' }), 'failed to load manifest'],
  ])('a lookup failing with %s says so in plain words, and Try Again asks again', async (_case, reply, text) => {
    let n = 0;
    fakeApi({
      'GET /api/status': { needsRegistration: false },
      'GET /api/lookup-order': () => (++n === 1 ? reply : { order, product }),
    });
    renderAt('/print/order/1/42');
    expect((await screen.findByRole('alert')).textContent).toBe(text);
    fireEvent.click(screen.getByText('Try Again'));
    expect(await screen.findByText('DANA')).toBeTruthy();
  });

  it('a scan while an order is shown opens the scanned order; a till barcode is named; Next order returns', async () => {
    const other = { ...order, id: 43, customer_name: 'EVA' };
    fakeApi({
      'GET /api/status': { needsRegistration: false, kioskType: 'print' },
      'GET /api/lookup-order': ({ url }: { url: URL }) => (url.searchParams.get('order') === '43' ? { order: other, product } : { order, product }),
    });
    const view = renderAt('/print/order/1/42');
    expect(await screen.findByText('DANA')).toBeTruthy();
    const field = screen.getByLabelText('scanner input');
    fireEvent.change(field, { target: { value: '5012345678900' } });
    fireEvent.keyDown(field, { key: 'Enter' });
    expect(screen.getByRole('alert').textContent).toMatch(/^That's the till's barcode/);
    expect(screen.getByText('DANA')).toBeTruthy();
    fireEvent.change(field, { target: { value: '01-43' } });
    fireEvent.keyDown(field, { key: 'Enter' });
    expect(await screen.findByText('EVA')).toBeTruthy();
    expect(view.path()).toBe('/print/order/1/43');
    fireEvent.click(screen.getByRole('button', { name: 'Next order' }));
    expect(view.path()).toBe('/print');
  });

  it('shows the date in the kiosk\'s locale', async () => {
    vi.spyOn(navigator, 'language', 'get').mockReturnValue('de-DE');
    fakeApi({ 'GET /api/status': { needsRegistration: false }, 'GET /api/lookup-order': { order, product } });
    renderAt('/print/order/1/42');
    await screen.findByText('DANA');
    const shown = new Date(order.created_at).toLocaleString('de-DE', { dateStyle: 'medium', timeStyle: 'short' });
    expect(screen.getByText(shown)).toBeTruthy();
    expect(shown).toMatch(/02\.01\.2026/);
  });
});
