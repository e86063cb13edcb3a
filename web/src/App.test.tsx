import { cleanup, render, screen } from '@testing-library/react';
import { MemoryRouter } from 'react-router';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { App } from './App.tsx';

function renderAt(path: string) {
  return render(
    <MemoryRouter initialEntries={[path]}>
      <App />
    </MemoryRouter>,
  );
}

afterEach(() => {
  cleanup();
  vi.unstubAllGlobals();
});

describe('start screen', () => {
  it('shows the version reported by the program', async () => {
    vi.stubGlobal(
      'fetch',
      vi.fn().mockResolvedValue(new Response(JSON.stringify({ status: 'ok', version: '0.3.20' }))),
    );
    renderAt('/');

    expect(screen.getByText('Pexa Kiosk')).toBeTruthy();
    expect(await screen.findByText('v0.3.20')).toBeTruthy();
  });

  it('still renders on an unknown path when the program is unreachable', async () => {
    vi.stubGlobal('fetch', vi.fn().mockRejectedValue(new TypeError('Failed to fetch')));
    renderAt('/some/unknown/page');

    expect(screen.getByText('Pexa Kiosk')).toBeTruthy();
    expect(screen.getByText('Touch to start')).toBeTruthy();
    expect(await screen.findByText('offline')).toBeTruthy();
  });
});
