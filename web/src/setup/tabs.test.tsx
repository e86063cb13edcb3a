import { act, fireEvent, screen, within } from '@testing-library/react';
import { describe, expect, it, vi } from 'vitest';
import { fakeApi, OFFLINE, Reply, type Handler } from '../test/fakeApi.ts';
import { renderAt } from '../test/render.tsx';

async function openTab(name: string, routes: Record<string, Handler | unknown>) {
  const api = fakeApi({ 'GET /api/network/status': {}, ...routes });
  const view = renderAt('/setup');
  fireEvent.click(await screen.findByRole('tab', { name }));
  return { api, view, panel: () => within(screen.getByRole('tabpanel')) };
}

const network = {
  'GET /api/network/interfaces': [{ name: 'wlan0', ip_addresses: ['192.0.2.7/24'] }],
  'GET /api/network/status': { internet_connected: true, hostname: 'kiosk-1', local_ip: '192.0.2.7', gateway: '192.0.2.254' },
  'GET /api/network/wifi/known': [{ ssid: 'Office', security: 'WPA2', auto_connect: true }],
};
const visible = [
  { ssid: 'CafeNet', signal: 82, security: 'WPA2', in_use: false },
  { ssid: 'GuestNet', signal: 40, security: '', in_use: false },
  { ssid: '', signal: 30, security: 'WPA2', in_use: false },
];

describe('Network tab', () => {
  it('lists status and named networks only, and joins an open network without a password', async () => {
    let joined = false;
    const { api, panel } = await openTab('Network', {
      ...network,
      'GET /api/network/wifi': () => visible.map((n) => ({ ...n, in_use: joined && n.ssid === 'GuestNet' })),
      'POST /api/network/wifi/connect': () => {
        joined = true;
        return { message: 'Successfully connected to WiFi network', ssid: 'GuestNet' };
      },
    });
    await panel().findByText('192.0.2.254');
    expect(panel().getAllByRole('button', { name: 'Connect' })).toHaveLength(2);
    expect(panel().queryByText('(hidden)')).toBeNull();
    fireEvent.click(within(panel().getByText(/GuestNet/).closest('li')!).getByText('Connect'));
    expect(await panel().findByText('✅ Connected to GuestNet!')).toBeTruthy();
    expect(screen.queryByRole('dialog')).toBeNull();
    expect(api.calls.find((c) => c.method === 'POST')?.body).toEqual({ ssid: 'GuestNet', password: '' });
    await panel().findByText(/GuestNet \(Connected\)/);
  });

  it('a failed connect closes the password dialog so its message shows', async () => {
    const { panel } = await openTab('Network', {
      ...network,
      'GET /api/network/wifi': visible,
      'POST /api/network/wifi/connect': new Reply(500, { error: 'Failed to connect to WiFi: nmcli error: wrong key' }),
    });
    fireEvent.click(within((await panel().findByText(/CafeNet/)).closest('li')!).getByText('Connect'));
    const dialog = screen.getByRole('dialog', { name: 'WiFi password for CafeNet' });
    fireEvent.touchEnd(within(dialog).getByRole('button', { name: 'q' }));
    fireEvent.click(within(dialog).getByRole('button', { name: 'Connect' }));
    expect(await panel().findByText('❌ Failed to connect: Failed to connect to WiFi: nmcli error: wrong key')).toBeTruthy();
    expect(screen.queryByRole('dialog')).toBeNull();
  });

  it('the success message stays on screen while the tab reloads slowly', async () => {
    let scans = 0;
    const { panel } = await openTab('Network', {
      ...network,
      'GET /api/network/wifi': () => (++scans === 1 ? visible : new Promise(() => {})),
      'POST /api/network/wifi/connect': { ssid: 'GuestNet' },
    });
    fireEvent.click(within((await panel().findByText(/GuestNet/)).closest('li')!).getByText('Connect'));
    await panel().findByText('✅ Connected to GuestNet!');
    expect(scans).toBe(2);
    expect(panel().getByText(/CafeNet/)).toBeTruthy();
  });

  it('forgets a saved network only once the operator confirms', async () => {
    const { api, panel } = await openTab('Network', { ...network, 'GET /api/network/wifi': [], 'DELETE /api/network/wifi/forget': {} });
    fireEvent.click(await panel().findByText('Forget'));
    fireEvent.click(within(screen.getByRole('dialog', { name: 'Forget Office?' })).getByText('Cancel'));
    expect(api.count('DELETE /api/network/wifi/forget')).toBe(0);
    fireEvent.click(panel().getByText('Forget'));
    fireEvent.click(within(screen.getByRole('dialog', { name: 'Forget Office?' })).getByText('Forget Network'));
    expect(await panel().findByText('✅ Forgot network: Office')).toBeTruthy();
    expect(api.calls.find((c) => c.method === 'DELETE')?.body).toEqual({ ssid: 'Office' });
  });

  it('an unreachable program fails the tab', async () => {
    const off = () => OFFLINE;
    const again = await openTab('Network', {
      'GET /api/network/interfaces': off, 'GET /api/network/wifi': off, 'GET /api/network/status': off, 'GET /api/network/wifi/known': off,
    });
    expect(await again.panel().findByText('Failed to load network information')).toBeTruthy();
  });
});

describe('Printers tab', () => {
  it('prints a test page on one printer, a test photo and the network configuration on the first; failures say why', async () => {
    const { api, panel } = await openTab('Printers', {
      'GET /api/printers': { printers: [{ name: 'lp0', description: 'Receipt', type: 'thermal', status: 'ready' }, { name: 'CX02', type: 'photo', status: 'idle' }] },
      'POST /api/printers/test-specific': new Reply(500, { error: 'Failed to print test order to specified printer', details: 'paper out' }),
      'POST /api/printers/test-photo': new Reply(400, { error: 'no product with a picture to print' }),
      'POST /api/printers/network-info-specific': { success: true },
    });
    fireEvent.click((await panel().findAllByText('Print Test Page'))[1]!);
    const failed = await panel().findByText('✗ Failed: Print Test Page');
    expect(failed.classList.contains('btn--bad')).toBe(true);
    expect(panel().getAllByRole('alert')[0]!.textContent).toMatch(/Failed to print test order to specified printer/);
    fireEvent.click(panel().getByText('Print Test Photo'));
    expect(await panel().findByText('no product with a picture to print')).toBeTruthy();
    fireEvent.click(panel().getByText('Print Network Configuration'));
    const printed = await panel().findByText('✓ Printed');
    expect(printed.classList.contains('btn--go')).toBe(true);
    expect(api.calls.filter((c) => c.method === 'POST').map((c) => c.path)).toEqual([
      '/api/printers/test-specific?printer=CX02',
      '/api/printers/test-photo',
      '/api/printers/network-info-specific?printer=lp0',
    ]);
  });

  it('without printers says so, and the network configuration needs one', async () => {
    const { api, panel } = await openTab('Printers', { 'GET /api/printers': { printers: [] } });
    expect(await panel().findByText('No printers found')).toBeTruthy();
    fireEvent.click(panel().getByText('Print Network Configuration'));
    expect(panel().getByText('No printer available for network configuration print')).toBeTruthy();
    expect(api.count('POST /api/printers/network-info-specific')).toBe(0);
  });
});

describe('Kiosks and Orders tabs', () => {
  it('lists the order kiosks with their reachability', async () => {
    const { panel } = await openTab('Kiosks', {
      'GET /api/kiosks': [{ kioskNumber: 1, address: 'http://192.0.2.1:8080', online: true }, { kioskNumber: 3, address: 'http://192.0.2.3:8080', online: false }],
    });
    expect(within((await panel().findByText('Kiosk 1')).closest('li')!).getByText('Online')).toBeTruthy();
    expect(within(panel().getByText('Kiosk 3').closest('li')!).getByText('Offline')).toBeTruthy();
  });

  it('counts orders and lists each with its reference and upload state', async () => {
    const { panel } = await openTab('Orders', {
      'GET /api/orders/status': {
        kioskNumber: 1,
        orders: [
          { id: 7, customerName: 'ANNA', createdAt: 'not a date', uploaded: true },
          { id: 8, customerName: '', createdAt: '', uploaded: false },
        ],
      },
    });
    expect(await panel().findByText('01-0007')).toBeTruthy();
    expect(panel().getByText('No name')).toBeTruthy();
    expect(panel().getByText('not a date')).toBeTruthy();
    expect(within(panel().getAllByText('Pending')[0]!.closest('div')!).getByText('1')).toBeTruthy();
  });
});

describe('Sync tab', () => {
  it.each([
    ['success', { success: true }, 'Sync Complete!'],
    ['a refusal', new Reply(500, { error: 'admin service down' }), 'Sync Failed: admin service down'],
    ['no answer', OFFLINE, 'Sync Failed: Failed to sync'],
  ])('Sync Now reports %s', async (_case, reply, text) => {
    const { api, panel } = await openTab('Sync', {
      'GET /api/sync/status': { lastSyncTime: '2026-01-02T10:00:00Z', lastResult: 'success', version: 'v9', assetCount: 4 },
      'POST /api/sync': () => reply,
      'GET /api/sync/progress': { running: false },
    });
    fireEvent.click(await panel().findByText('Sync Now'));
    expect(await panel().findByText(text)).toBeTruthy();
    expect(api.count('GET /api/sync/status')).toBe(text === 'Sync Complete!' ? 2 : 1);
  });
});

describe('System tab', () => {
  it('checks, finds nothing, then applies an offered update and waits for the restart', async () => {
    let offered = false;
    const { panel } = await openTab('System', {
      'GET /api/health': { status: 'ok', version: '0.3.20' },
      'GET /api/update/check': () => ({ updateAvailable: offered, latestVersion: offered ? '0.3.21' : '' }),
      'POST /api/update/apply': { success: true, newVersion: '0.3.21' },
    });
    expect(await panel().findByText('0.3.20')).toBeTruthy();
    fireEvent.click(panel().getByText('Check for Updates'));
    expect(await panel().findByText('Up to date')).toBeTruthy();
    offered = true;
    fireEvent.click(panel().getByText('Check for Updates'));
    fireEvent.click(await panel().findByText('Update Now'));
    expect(await panel().findByText('Waiting for app restart... the page will reload automatically.')).toBeTruthy();
  });

  it.each([
    [new Reply(500, { error: 'apt failed' }), 'apt failed'],
    [{ success: false, newVersion: '' }, 'Update failed'],
    [OFFLINE, 'Failed to connect to server'],
  ])('a failed apply shows its reason (%#)', async (reply, text) => {
    const { panel } = await openTab('System', {
      'GET /api/health': { version: '0.3.20' },
      'GET /api/update/check': { updateAvailable: true, latestVersion: '0.3.21' },
      'POST /api/update/apply': () => reply,
    });
    fireEvent.click(await panel().findByText('Check for Updates'));
    fireEvent.click(await panel().findByText('Update Now'));
    expect((await panel().findByRole('alert')).textContent).toBe(text);
  });

  it('offers a rolled-back version as a retry that only the operator starts', async () => {
    const { api, panel } = await openTab('System', {
      'GET /api/health': { version: '0.3.20' },
      'GET /api/update/check': {
        updateAvailable: false,
        currentVersion: '0.3.20',
        latestVersion: '',
        retryVersion: '0.3.21',
        lastUpdate: {
          result: 'rolled-back',
          from: '0.3.20',
          version: '0.3.21',
          reason: 'pexa-client 0.3.21 was restarted during its probation',
          at: '2026-01-02T03:04:05Z',
        },
      },
      'POST /api/update/apply': { success: true, newVersion: '0.3.21' },
    });
    await panel().findByText('0.3.20');
    fireEvent.click(panel().getByText('Check for Updates'));
    expect(await panel().findByText(/did not start properly, so this kiosk went back to 0\.3\.20/)).toBeTruthy();
    // The last update's outcome, and why.
    expect(
      panel().getByText(
        'Last update: Update to 0.3.21 rolled back to 0.3.20 (2026-01-02 03:04:05 UTC): pexa-client 0.3.21 was restarted during its probation.',
      ),
    ).toBeTruthy();
    expect(api.count('POST /api/update/apply')).toBe(0);
    fireEvent.click(panel().getByText('Try 0.3.21 Again'));
    expect(await panel().findByText('Waiting for app restart... the page will reload automatically.')).toBeTruthy();
    expect(api.calls.find((c) => c.path === '/api/update/apply')?.body).toEqual({ retry: true });
  });

  it.each([
    [{ kioskNumber: 1, orders: [{ id: 1, uploaded: true }, { id: 2, uploaded: false }, { id: 3, uploaded: false }] },
      '2 orders have not been uploaded yet. The kiosk tries to send them first; any it cannot send are lost.'],
    [{ kioskNumber: 1, orders: [{ id: 1, uploaded: true }] }, 'Every order has been uploaded.'],
    [new Reply(500, { error: 'database locked' }), 'The orders not yet uploaded could not be counted.'],
  ])('factory reset says how many orders are not uploaded (%#)', async (orders, text) => {
    fakeApi({ 'GET /api/network/status': {}, 'GET /api/health': { version: '0.3.20' }, 'GET /api/orders/status': orders });
    renderAt('/setup');
    fireEvent.click(await screen.findByRole('tab', { name: 'System' }));
    fireEvent.click(await screen.findByRole('button', { name: 'Factory Reset' }));
    await vi.waitFor(() => expect(screen.getByLabelText('orders not uploaded').textContent).toBe(text));
  });

  it('factory reset asks first, then resets', async () => {
    const { api, panel } = await openTab('System', { 'GET /api/health': { version: '0.3.20' }, 'POST /api/reset': { success: true } });
    fireEvent.click(await panel().findByRole('button', { name: 'Factory Reset' }));
    fireEvent.click(screen.getByText('Cancel'));
    expect(api.count('POST /api/reset')).toBe(0);
    fireEvent.click(panel().getByRole('button', { name: 'Factory Reset' }));
    fireEvent.click(screen.getByText('Yes, Reset Everything'));
    expect(await panel().findByText('Reset complete!')).toBeTruthy();
    expect(api.count('POST /api/reset')).toBe(1);
  });
});

describe('setup screen tabs', () => {
  it('opens on the Status tab, first in the row', async () => {
    fakeApi({ 'GET /api/network/status': {} });
    renderAt('/setup');
    const tabs = await screen.findAllByRole('tab');
    expect(tabs[0]!.textContent).toBe('Status');
    expect(tabs[0]!.getAttribute('aria-selected')).toBe('true');
  });
});

describe('setup screen left alone', () => {
  it('returns to the start screen after three minutes without a touch', async () => {
    const { view } = await openTab('System', { 'GET /api/health': { version: '0.3.20' }, 'GET /api/status': () => new Promise(() => {}) });
    vi.useFakeTimers();
    await act(() => vi.advanceTimersByTimeAsync(170_000));
    fireEvent.pointerDown(document.body);
    await act(() => vi.advanceTimersByTimeAsync(170_000));
    expect(view.path()).toBe('/setup');
    await act(() => vi.advanceTimersByTimeAsync(10_000));
    expect(view.path()).toBe('/');
  });
});
