import { act, fireEvent, screen } from '@testing-library/react';
import { describe, expect, it, vi } from 'vitest';
import { fakeApi } from '../test/fakeApi.ts';
import { renderAt } from '../test/render.tsx';

async function openEntry() {
  fakeApi({ 'GET /api/status': { needsRegistration: false, kioskType: 'print' }, 'GET /api/lookup-order': new Promise(() => {}) });
  const view = renderAt('/print');
  await screen.findByText('Print Kiosk');
  // The frame focuses its scanner field once it has drawn; on a busy machine that can follow the title.
  await vi.waitFor(() => expect(document.activeElement).toBe(screen.getByLabelText('scanner input')), { timeout: 2000 });
  return { view, field: screen.getByLabelText('scanner input') as HTMLInputElement };
}

/** A scanner types a piece, waits a little, types the next. */
function typePieces(field: HTMLInputElement, pieces: string[], gapMs: number) {
  for (const piece of pieces) {
    fireEvent.change(field, { target: { value: field.value + piece } });
    act(() => vi.advanceTimersByTime(gapMs));
  }
}

describe('order-number entry', () => {
  it('submits a scan arriving in pieces less than 100 ms apart once, whole', async () => {
    const { view, field } = await openEntry();
    vi.useFakeTimers();
    expect(document.activeElement).toBe(field);
    expect(field.inputMode).toBe('none'); // a focused field must not call up an on-screen keyboard
    typePieces(field, ['01', '-00', '4', '2'], 60);
    expect(view.path()).toBe('/print');
    act(() => vi.advanceTimersByTime(100));
    expect(view.path()).toBe('/print/order/1/42');
    expect(field.value).toBe('');
  });

  it('takes the focus back from a tapped button at once, so the next scan is not lost', async () => {
    const { field } = await openEntry();
    act(() => screen.getByText('Clear').focus());
    expect(document.activeElement).not.toBe(field);
    await vi.waitFor(() => expect(document.activeElement).toBe(field), { timeout: 200 });
  });

  it('ignores a settled field of two characters, and Enter submits at once', async () => {
    const { view, field } = await openEntry();
    vi.useFakeTimers();
    typePieces(field, ['12'], 200);
    expect(view.path()).toBe('/print');
    fireEvent.change(field, { target: { value: '12-7' } });
    fireEvent.keyDown(field, { key: 'Enter' });
    expect(view.path()).toBe('/print/order/12/7');
  });

  it('keypad stops at ten characters, shows the format error for three seconds, Enter submits the keypad', async () => {
    const { view, field } = await openEntry();
    vi.useFakeTimers();
    for (const k of '123-45678901') fireEvent.click(screen.getByRole('button', { name: k }));
    expect(screen.getByLabelText('typed reference').textContent).toBe('123-456789');
    const keypad = document.querySelector('.keypad')!;
    const slot = keypad.previousElementSibling!;
    expect(slot.className).toBe('error-line');
    fireEvent.click(screen.getByText('Look Up'));
    expect(screen.getByRole('alert').textContent).toBe('Invalid format. Use kiosk-order (e.g. 01-42)');
    // The error takes the line kept for it, so the keypad does not move.
    expect(slot.contains(screen.getByRole('alert'))).toBe(true);
    expect(keypad.previousElementSibling).toBe(slot);
    act(() => vi.advanceTimersByTime(3000));
    expect(screen.queryByRole('alert')).toBeNull();
    for (const k of '3-9') fireEvent.click(screen.getByRole('button', { name: k }));
    fireEvent.keyDown(field, { key: 'Enter' });
    expect(view.path()).toBe('/print/order/3/9');
  });

  it('five taps on the title bar, each within 2 seconds, open the setup screen', async () => {
    fakeApi({ 'GET /api/status': { needsRegistration: false } });
    const view = renderAt('/print');
    const title = await screen.findByText('Print Kiosk');
    vi.useFakeTimers();
    for (let i = 0; i < 4; i++) fireEvent.click(title);
    act(() => vi.advanceTimersByTime(2500)); // too slow: the count starts again
    for (let i = 0; i < 4; i++) fireEvent.click(title);
    expect(view.path()).toBe('/print');
    fireEvent.click(title);
    expect(view.path()).toBe('/setup');
  });
});
