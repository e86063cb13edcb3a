import { fireEvent, screen } from '@testing-library/react';
import { describe, expect, it } from 'vitest';
import { getCustomerName, setCustomerName } from '../shared/customer.ts';
import { OPERATOR_WORD } from '../shared/settings.ts';
import { fakeApi } from '../test/fakeApi.ts';
import { renderAt } from '../test/render.tsx';

const press = (ch: string) => fireEvent.touchEnd(screen.getByRole('button', { name: ch }));

async function openNameEntry() {
  fakeApi({ 'GET /api/status': { needsRegistration: false }, 'GET /api/manifest': { categories: [], products: [] } });
  const view = renderAt('/order/name-entry');
  await screen.findByText('Type your name below ⬇️');
  return view;
}

describe('name entry', () => {
  it('keeps 25 of 26 letters, and backspace removes the last', async () => {
    await openNameEntry();
    for (const ch of 'ABCDEFGHIJKLMNOPQRSTUVWXYZ') press(ch);
    expect(screen.getByLabelText('name').textContent).toBe('ABCDEFGHIJKLMNOPQRSTUVWXY');
    expect(screen.getByText('25/25 letters')).toBeTruthy();
    fireEvent.touchEnd(screen.getByLabelText('backspace'));
    expect(screen.getByText('24/25 letters')).toBeTruthy();
  });

  it('does nothing for a name of only spaces, stores a trimmed name', async () => {
    const view = await openNameEntry();
    press('space');
    press('space');
    fireEvent.click(screen.getByText("Let's Go!"));
    expect(view.path()).toBe('/order/name-entry');
    press('J');
    press('O');
    press('space');
    fireEvent.click(screen.getByText("Let's Go!"));
    expect(getCustomerName()).toBe('JO');
    await screen.findByText('Hi, JO! 👋');
    expect(view.path()).toBe('/order/categories');
  });

  it('the operator access word opens setup without storing a name', async () => {
    setCustomerName('EARLIER');
    const view = await openNameEntry();
    for (const ch of OPERATOR_WORD.toUpperCase()) press(ch);
    fireEvent.click(screen.getByText("Let's Go!"));
    expect(view.path()).toBe('/setup');
    expect(getCustomerName()).toBe('EARLIER');
  });

  it('"Skip for now" forgets the stored name', async () => {
    setCustomerName('EARLIER');
    const view = await openNameEntry();
    fireEvent.click(screen.getByText('Skip for now'));
    expect(getCustomerName()).toBeNull();
    await screen.findByText('Tap here to add your name!');
    expect(view.path()).toBe('/order/categories');
  });
});

describe('name dialog', () => {
  it('stops at its limit and hands back the text on a tap outside', async () => {
    fakeApi({ 'GET /api/status': { needsRegistration: false }, 'GET /api/manifest': { categories: [], products: [] } });
    renderAt('/order/categories');
    fireEvent.click(await screen.findByText('Tap here to add your name!'));
    const dialog = screen.getByRole('dialog', { name: "What's Your Name?" });
    for (let i = 0; i < 30; i++) press('M');
    expect(screen.getByText('25/25')).toBeTruthy();
    fireEvent.click(dialog);
    expect(getCustomerName()).toBe('M'.repeat(25));
  });
});
