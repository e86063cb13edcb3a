import { act, fireEvent, screen } from '@testing-library/react';
import { describe, expect, it, vi } from 'vitest';
import { setCustomerName } from '../shared/customer.ts';
import { demoManifest, fakeApi, OFFLINE, Reply } from '../test/fakeApi.ts';
import { renderAt } from '../test/render.tsx';

/** A picture whose download fails. */
class BrokenImage {
  onload: (() => void) | null = null;
  onerror: (() => void) | null = null;
  set src(_v: string) {
    setTimeout(() => this.onerror?.(), 0);
  }
}

/** A picture that loads at once, 1000 x 1000. */
class LoadedImage {
  onload: (() => void) | null = null;
  onerror: (() => void) | null = null;
  naturalWidth = 1000;
  naturalHeight = 1000;
  set src(_v: string) {
    setTimeout(() => this.onload?.(), 0);
  }
}

const base = { 'GET /api/status': { needsRegistration: false, kioskType: 'order' }, 'GET /api/manifest': demoManifest };

describe('category screen', () => {
  it('shows sub-categories with badges and placeholders, then products', async () => {
    fakeApi(base);
    renderAt('/order/categories');
    expect(await screen.findByText('Pick a mug')).toBeTruthy();
    const classic = screen.getByRole('link', { name: /CLASSIC/ });
    expect(classic.getAttribute('href')).toBe('/order/categories/sub1');
    expect(classic.textContent).toContain('£0.00');
    expect(classic.querySelector('img')?.getAttribute('src')).toBe('/placeholder-image.jpg');
    expect(screen.getByRole('link', { name: /LARGE/ }).textContent).toContain('£12.50');
    expect(screen.getByRole('link', { name: 'Blue mug' }).getAttribute('href')).toBe('/order/products/p1');
  });

  it('says "Category not found" when every category has a parent', async () => {
    fakeApi({ ...base, 'GET /api/manifest': { categories: [{ id: 'a', parentId: 'b', name: 'A' }], products: [] } });
    renderAt('/order/categories');
    expect(await screen.findByText('Category not found')).toBeTruthy();
  });

  it('a manifest that cannot be read shows the error screen', async () => {
    fakeApi({ ...base, 'GET /api/manifest': new Reply(500, { error: 'Failed to read manifest' }) });
    renderAt('/order/categories');
    expect(await screen.findByText('Error')).toBeTruthy();
  });

  it('an unknown page shows the 404 screen', async () => {
    fakeApi(base);
    renderAt('/nowhere');
    expect(await screen.findByText('The requested page could not be found.')).toBeTruthy();
  });
});

describe('placing an order', () => {
  it('asks for a name first, ignores taps within a second, and two taps send one order', async () => {
    const api = fakeApi({ ...base, 'POST /api/process-order': { success: true, order_id: 7, order: { id: 7 } } });
    vi.useFakeTimers({ toFake: ['Date'] });
    const view = renderAt('/order/products/p1');
    const button = await screen.findByText('PLACE ORDER');
    fireEvent.click(button);
    fireEvent.click(await screen.findByText('OK, Got it! 👍'));
    vi.setSystemTime(Date.now() + 900);
    fireEvent.click(button);
    expect(screen.queryByText('OK, Got it! 👍')).toBeNull();
    vi.setSystemTime(Date.now() + 100);
    fireEvent.click(button);
    fireEvent.click(screen.getByText('OK, Got it! 👍'));
    expect(api.count('POST /api/process-order')).toBe(0);

    act(() => setCustomerName('ANNA'));
    vi.setSystemTime(Date.now() + 5000);
    fireEvent.click(button);
    fireEvent.click(button);
    await vi.waitFor(() => expect(view.path()).toBe('/order/thank-you?orderId=7'));
    expect(api.count('POST /api/process-order')).toBe(1);
    expect(api.calls.find((c) => c.method === 'POST')?.body).toEqual({ product_id: 'p1', customized_text: [], customer_name: 'ANNA' });
  });

  it.each([
    ['the reply\'s error text', new Reply(400, { error: 'Invalid order data' }), 'Failed to place order: Invalid order data'],
    ['a refusal without one', new Reply(500, {}), 'Failed to place order: Order placement failed'],
    ['no answer at all', OFFLINE, 'Failed to place order. Please check your connection and try again.'],
  ])('a failed order shows %s and stays', async (_case, reply, text) => {
    setCustomerName('ANNA');
    fakeApi({ ...base, 'POST /api/process-order': () => reply });
    const view = renderAt('/order/products/p1');
    fireEvent.click(await screen.findByText('PLACE ORDER'));
    expect((await screen.findByRole('alert')).textContent).toBe(text);
    expect(view.path()).toBe('/order/products/p1');
  });

  it('while the kiosk places the order a status layer covers the screen, and goes when it answers', async () => {
    setCustomerName('ANNA');
    let answer: (v: unknown) => void = () => {};
    fakeApi({ ...base, 'POST /api/process-order': () => new Promise((r) => (answer = r)) });
    const view = renderAt('/order/products/p1');
    fireEvent.click(await screen.findByText('PLACE ORDER'));
    expect((await screen.findByRole('status')).textContent).toBe('Placing your order...');
    expect(screen.getByRole('status').closest('.status-layer')).toBeTruthy();
    expect(view.path()).toBe('/order/products/p1');
    await act(async () => answer(new Reply(500, {})));
    await screen.findByRole('alert');
    expect(screen.queryByText('Placing your order...')).toBeNull();
  });

  it('a product picture that cannot load leaves the product without a preview', async () => {
    vi.stubGlobal('Image', BrokenImage);
    fakeApi(base);
    renderAt('/order/products/p1');
    await screen.findByText('PLACE ORDER');
    await vi.waitFor(() => expect(screen.queryByText('Loading product...')).toBeNull());
    expect(screen.queryByLabelText('personalisation preview')).toBeNull();
  });
});

describe('thank-you screen', () => {
  it('counts down from 10 and returns to the start', async () => {
    fakeApi(base);
    vi.useFakeTimers();
    const view = renderAt('/order/thank-you?orderId=12');
    await vi.waitFor(() => expect(screen.getByText('Order #12 has been placed successfully')).toBeTruthy());
    expect(screen.getByText('Automatically returning to home page in 10 seconds...')).toBeTruthy();
    for (let i = 0; i < 9; i++) await act(() => vi.advanceTimersByTimeAsync(1000));
    expect(screen.getByText('Automatically returning to home page in 1 seconds...')).toBeTruthy();
    await act(() => vi.advanceTimersByTimeAsync(1000));
    expect(view.path()).not.toContain('thank-you');
  });

  it('no longer offers the name for change', async () => {
    setCustomerName('ANNA');
    fakeApi(base);
    renderAt('/order/thank-you?orderId=12');
    await screen.findByText('Order #12 has been placed successfully');
    expect(screen.queryByText('Hi, ANNA! 👋')).toBeNull();
    expect(screen.queryByText('Change')).toBeNull();
  });
});

/** A diagnostics reply with one receipt printer in `status`. */
const receiptPrinter = (status: string) => ({ receiptPrinters: [{ device: '/dev/usb/lp0', status }], photoPrinter: {}, storage: {}, uploads: {} });

describe('the thank-you screen tells the truth', () => {
  it.each([
    ['ready', receiptPrinter('ready'), false],
    ['status unknown (a capture file)', receiptPrinter('unknown'), false],
    ['no diagnostics', new Reply(503, { error: 'Diagnostics service not configured' }), false],
    ['paper out', receiptPrinter('paper_out'), true],
    ['cover open', receiptPrinter('cover_open'), true],
    ['no access to the printer', receiptPrinter('inaccessible'), true],
  ])('receipt printer %s', async (_name, diagnostics, trouble) => {
    fakeApi({ ...base, 'GET /api/status': { needsRegistration: false, kioskType: 'order', kioskNumber: 1 }, 'GET /api/diagnostics': () => diagnostics });
    renderAt('/order/thank-you?orderId=12');
    await vi.waitFor(() => expect(screen.getByLabelText('order number').textContent).toBe('01-0012'));
    if (trouble) {
      expect((await screen.findByRole('alert')).textContent).toBe("Your receipt couldn't print — tell staff your order number 01-0012");
      expect(screen.getByText(/returning to home page in (30|29) seconds/)).toBeTruthy();
      expect(screen.queryByText('Please take your receipt to the till')).toBeNull();
    } else {
      await new Promise((r) => setTimeout(r, 50));
      expect(screen.queryByRole('alert')).toBeNull();
      expect(screen.getByText('Please take your receipt to the till')).toBeTruthy();
      expect(screen.getByText(/returning to home page in (10|9) seconds/)).toBeTruthy();
    }
  });

  it.each([['/order'], ['/order/name-entry']])('%s says so in a strip while receipts are paused, and not otherwise', async (path) => {
    let status = 'paper_out';
    fakeApi({ ...base, 'GET /api/diagnostics': () => receiptPrinter(status), 'GET /api/update/pending': { updateAvailable: false } });
    vi.useFakeTimers({ shouldAdvanceTime: true });
    renderAt(path);
    expect((await screen.findByText(/Receipts are paused/)).getAttribute('role')).toBe('status');
    status = 'ready';
    await act(() => vi.advanceTimersByTimeAsync(30_000));
    await vi.waitFor(() => expect(screen.queryByText(/Receipts are paused/)).toBeNull());
  });
});

describe('idle reset', () => {
  it('asks after 90 s without a touch, then clears the name and returns to the attract screen', async () => {
    setCustomerName('ANNA');
    fakeApi(base);
    vi.useFakeTimers();
    const view = renderAt('/order/categories');
    await vi.waitFor(() => expect(screen.getByText('Hi, ANNA! 👋')).toBeTruthy());
    await act(() => vi.advanceTimersByTimeAsync(89_000));
    fireEvent.pointerDown(document.body); // a touch starts the wait again
    await act(() => vi.advanceTimersByTimeAsync(89_000));
    expect(screen.queryByText('Are you still there?')).toBeNull();
    await act(() => vi.advanceTimersByTimeAsync(1_000));
    expect(screen.getByRole('alertdialog', { name: 'Are you still there?' })).toBeTruthy();
    expect(screen.getByText('Starting over in 30 seconds...')).toBeTruthy();
    for (let i = 0; i < 29; i++) await act(() => vi.advanceTimersByTimeAsync(1000));
    expect(view.path()).toBe('/order/categories');
    await act(() => vi.advanceTimersByTimeAsync(1000));
    expect(view.path()).toBe('/order');
    expect(localStorage.getItem('pexa_client_userName')).toBeNull();
  });

  it('a touch on the prompt closes it, keeps the name and starts the wait again', async () => {
    setCustomerName('ANNA');
    fakeApi(base);
    vi.useFakeTimers();
    const view = renderAt('/order/categories');
    await vi.waitFor(() => expect(screen.getByText('Hi, ANNA! 👋')).toBeTruthy());
    await act(() => vi.advanceTimersByTimeAsync(100_000));
    fireEvent.pointerDown(screen.getByRole('button', { name: "I'm still here!" }));
    expect(screen.queryByRole('alertdialog')).toBeNull();
    await act(() => vi.advanceTimersByTimeAsync(89_000));
    expect(screen.queryByRole('alertdialog')).toBeNull();
    await act(() => vi.advanceTimersByTimeAsync(1_000));
    expect(screen.getByText('Starting over in 30 seconds...')).toBeTruthy();
    expect(view.path()).toBe('/order/categories');
    expect(localStorage.getItem('pexa_client_userName')).toBe('ANNA');
  });
});

describe('idle prompt over a dialog', () => {
  it('comes after the name dialog in the page and stands above every layer', async () => {
    setCustomerName('ANNA');
    fakeApi(base);
    vi.useFakeTimers();
    renderAt('/order/products/p1');
    await vi.waitFor(() => expect(screen.getByText('Hi, ANNA! 👋')).toBeTruthy());
    fireEvent.click(screen.getByText('Change'));
    const dialog = screen.getByRole('dialog', { name: 'Edit Your Name' });
    await act(() => vi.advanceTimersByTimeAsync(90_000));
    const prompt = screen.getByRole('alertdialog', { name: 'Are you still there?' });
    expect(prompt.classList.contains('modal--top')).toBe(true);
    expect(dialog.isConnected).toBe(true);
  });
});

describe('editing the name on the product screen', () => {
  async function openProductAsAnna() {
    setCustomerName('ANNA');
    vi.stubGlobal('Image', LoadedImage);
    vi.spyOn(HTMLCanvasElement.prototype, 'getContext').mockReturnValue(null);
    fakeApi(base);
    renderAt('/order/products/p1');
    return screen.findByLabelText('personalisation preview');
  }

  it.each([
    ['the picture', 'Edit your name'],
    ['the Change button', 'Change'],
  ])('%s opens a sheet below the preview, which shows each key as it is typed', async (_case, control) => {
    const canvas = await openProductAsAnna();
    expect(canvas.dataset.name).toBe('ANNA');
    fireEvent.click(screen.getByRole('button', { name: control }));
    const sheet = screen.getByRole('dialog', { name: 'Edit Your Name' });
    expect(sheet.classList.contains('sheet')).toBe(true);
    expect(sheet.closest('.modal')).toBeNull();
    // The preview stays in the page above the sheet; BACK and PLACE ORDER give it their room.
    expect(canvas.isConnected).toBe(true);
    expect(canvas.compareDocumentPosition(sheet) & Node.DOCUMENT_POSITION_FOLLOWING).toBeTruthy();
    expect(screen.queryByText('PLACE ORDER')).toBeNull();
    fireEvent.click(screen.getByRole('button', { name: 'backspace' }));
    expect(canvas.dataset.name).toBe('ANN');
    fireEvent.click(screen.getByRole('button', { name: 'E' }));
    expect(canvas.dataset.name).toBe('ANNE');
    fireEvent.click(screen.getByRole('button', { name: 'Clear' }));
    expect(canvas.dataset.name).toBe('Your name here');
    fireEvent.click(screen.getByRole('button', { name: 'Z' }));
    fireEvent.click(screen.getByText("I'm Done!"));
    expect(screen.queryByRole('dialog')).toBeNull();
    expect(canvas.dataset.name).toBe('Z');
    expect(screen.getByText('Hi, Z! 👋')).toBeTruthy();
    expect(screen.getByText('PLACE ORDER')).toBeTruthy();
  });

  it('closing the sheet with nothing typed keeps the name', async () => {
    const canvas = await openProductAsAnna();
    fireEvent.click(screen.getByText('Change'));
    fireEvent.click(screen.getByRole('button', { name: 'Clear' }));
    fireEvent.click(screen.getByRole('button', { name: 'close' }));
    expect(canvas.dataset.name).toBe('ANNA');
  });
});
