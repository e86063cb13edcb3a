import { fireEvent, screen, within } from '@testing-library/react';
import { describe, expect, it } from 'vitest';
import { fakeApi, Reply } from '../test/fakeApi.ts';
import { renderAt } from '../test/render.tsx';

const healthy = {
  checkedAt: '2026-12-15T10:00:00Z',
  receiptPrinters: [{ device: '/dev/usb/lp0', status: 'ready', checkedAt: '2026-12-15T10:00:00Z', lastAnswer: { at: '2026-12-15T10:00:00Z' } }],
  photoPrinter: { queue: 'CitizenCX02', status: 'idle', reason: '', alerts: [], accepting: true, jobsWaiting: 0, lastJob: null },
  storage: { path: 'resources', freeBytes: 5 * 1024 ** 3, totalBytes: 16 * 1024 ** 3, floorBytes: 200 * 1024 ** 2, low: false },
  uploads: {
    ordersPending: 0, oldestPendingAt: null, oldestPendingAgeSeconds: null, printReportsQueued: 0,
    lastUploadAt: null, lastSyncAt: '2026-12-15T09:55:00Z', lastHeartbeatAt: '2026-12-15T09:59:00Z',
  },
  uptimeSeconds: 3 * 3600 + 25 * 60,
  version: '0.3.21',
  warnings: [],
};

const troubled = {
  ...healthy,
  receiptPrinters: [
    { device: '/dev/usb/lp0', status: 'paper_out', lastAnswer: { at: '2026-12-15T10:00:00Z', paperOut: true } },
    { device: '/dev/ttyUSB0', status: 'unknown', detail: 'no answer', lastAnswer: null },
  ],
  photoPrinter: { ...healthy.photoPrinter, status: 'paused', reason: 'media-empty: load paper', jobsWaiting: 2, lastJob: { id: 'CitizenCX02-7', state: 'waiting' } },
  storage: { ...healthy.storage, freeBytes: 50 * 1024 ** 2, low: true },
  uploads: { ...healthy.uploads, ordersPending: 3, oldestPendingAgeSeconds: 7200 },
  warnings: ['Receipt printer /dev/usb/lp0: paper out', 'Photo printer paused: media-empty: load paper', 'Low disk space: 50 MB free'],
};

async function openTab(name: string) {
  fireEvent.click(await screen.findByRole('tab', { name }));
}

describe('setup status tab', () => {
  it('shows a healthy kiosk in plain words', async () => {
    fakeApi({ 'GET /api/status': { needsRegistration: false }, 'GET /api/diagnostics': healthy });
    renderAt('/setup');
    await openTab('Status');
    expect(await screen.findByText('All good')).toBeTruthy();
    const printers = screen.getByRole('list', { name: 'Printers' });
    expect(within(printers).getAllByText('Ready').length).toBe(2);
    expect(screen.getByText('5120 MB')).toBeTruthy();
    expect(screen.getByText('3 h 25 min')).toBeTruthy();
    expect(screen.getByText('0.3.21')).toBeTruthy();
    expect(screen.getByText('Never')).toBeTruthy(); // no upload yet
  });

  it('lists what needs a hand, with the printers\' words and colours, and refreshes on request', async () => {
    let calls = 0;
    const api = fakeApi({
      'GET /api/status': { needsRegistration: false },
      'GET /api/diagnostics': () => (++calls === 1 ? troubled : healthy),
    });
    renderAt('/setup');
    await openTab('Status');
    const warnings = await screen.findByRole('list', { name: 'Warnings' });
    expect(within(warnings).getByText('Receipt printer /dev/usb/lp0: paper out')).toBeTruthy();
    expect(within(warnings).getAllByText('Attention').length).toBe(3);
    const printers = screen.getByRole('list', { name: 'Printers' });
    expect(within(printers).getByText('Paper out').className).toBe('badge badge--bad');
    expect(within(printers).getByText('Status unknown').className).toBe('badge');
    expect(within(printers).getByText('Paused').className).toBe('badge badge--bad');
    expect(within(printers).getByText(/media-empty: load paper · 2 waiting · last job waiting/)).toBeTruthy();
    expect(screen.getByText('oldest 2 h 0 min')).toBeTruthy();
    expect(screen.getByText('Low').className).toBe('badge badge--bad');

    fireEvent.click(screen.getByRole('button', { name: 'Refresh' }));
    expect(await screen.findByText('All good')).toBeTruthy();
    expect(api.count('GET /api/diagnostics')).toBe(2);
  });

  it('warns on the Printers tab only when a printer reports a problem', async () => {
    fakeApi({
      'GET /api/status': { needsRegistration: false },
      'GET /api/printers': { printers: [{ name: '/dev/usb/lp0', type: 'thermal', status: 'ready', description: 'USB Thermal Printer' }], count: 1 },
      'GET /api/diagnostics': troubled,
    });
    renderAt('/setup');
    await openTab('Printers');
    const alert = await screen.findByRole('alert');
    expect(alert.textContent).toContain('Receipt printer /dev/usb/lp0: Paper out');
    expect(alert.textContent).toContain('Photo printer: Paused (media-empty: load paper)');
    expect(alert.textContent).not.toContain('/dev/ttyUSB0'); // status unknown is not a problem
  });

  it('a failed or refused status call says so and leaves the Printers tab alone', async () => {
    fakeApi({
      'GET /api/status': { needsRegistration: false },
      'GET /api/printers': { printers: null, count: 0 },
      'GET /api/diagnostics': new Reply(503, { error: 'Diagnostics service not configured' }),
    });
    renderAt('/setup');
    await openTab('Status');
    expect(await screen.findByText('Failed to load the kiosk status')).toBeTruthy();
    await openTab('Printers');
    expect(await screen.findByText('No printers found')).toBeTruthy();
    expect(screen.queryByRole('alert')).toBeNull();
  });
});
