// A technician on the setup screen: every tab against the real replies of an enrolled order kiosk.
import type { Browser, Page } from 'playwright-core';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { makeFakes, type Fakes } from './support/fakes.ts';
import { launch, look, newPage, receiptBytes, startKiosk, startSim, type Kiosk, type Sim } from './support/harness.ts';

let sim: Sim;
let kiosk: Kiosk;
let browser: Browser;
let page: Page;
let fakes: Fakes;

beforeAll(async () => {
  fakes = makeFakes();
  sim = await startSim();
  kiosk = await startKiosk(sim, { env: { PATH: fakes.path } });
  const manifest = (await kiosk.api('GET', '/api/manifest')).body as { products: { id: string }[] };
  await kiosk.api('POST', '/api/process-order', { product_id: manifest.products[0]!.id, customized_text: [], customer_name: 'EVA' });
  browser = await launch();
  page = await newPage(browser);
  // The technician's way in: the operator access word on the name-entry screen.
  await page.goto(kiosk.url + '/order/name-entry');
  for (const ch of 'SETUP') await page.getByRole('button', { name: ch, exact: true }).click();
  await page.getByText("Let's Go!").click();
  await page.waitForURL('**/setup');
  await page.getByText('Setup & Configuration').waitFor();
  // The screen opens on the Status tab.
  await page.getByRole('tab', { name: 'Status', selected: true }).waitFor();
});

afterAll(async () => {
  await browser?.close();
  await kiosk?.stop();
  await sim?.stop();
  fakes?.remove();
});

const openTab = (name: string) => page.getByRole('tab', { name }).click();
const panel = () => page.getByRole('tabpanel');

describe('setup screen', () => {
  it('Network: status, networks, saved networks and forgetting one', async () => {
    await openTab('Network');
    await panel().getByText('CafeNet').waitFor();
    await expect(panel().getByText('192.0.2.254').count()).resolves.toBe(1);
    await look(page, '30-setup-network');
    await panel().locator('li', { hasText: 'CafeNet' }).getByText('Connect').click();
    await page.getByRole('dialog', { name: 'WiFi password for CafeNet' }).waitFor();
    await look(page, '30-setup-network-password');
    await page.getByRole('dialog').getByText('Cancel').click();
    await panel().locator('li', { hasText: 'Office' }).getByText('Forget').click();
    await page.getByRole('dialog', { name: 'Forget Office?' }).waitFor();
    await look(page, '30-setup-network-forget');
    await page.getByRole('dialog').getByText('Forget Network').click();
    await page.getByText('✅ Forgot network: Office').waitFor();
    expect(fakes.calls()).toContain('nmcli connection delete Office');
  });

  it('Printers: the capture printer prints a test page; the photo printer has its test beside it', async () => {
    await openTab('Printers');
    const before = receiptBytes(kiosk).length;
    await panel().getByText('Print Test Page').first().click();
    await panel().getByText('✓ Printed').waitFor();
    expect(receiptBytes(kiosk).length).toBeGreaterThan(before);
    // Not pressed here: it would reach whatever print spooler this machine runs.
    await panel().getByRole('button', { name: 'Print Test Photo' }).waitFor();
    await look(page, '31-setup-printers');
  });

  it('Kiosks: the site\'s order kiosks with their reachability', async () => {
    await openTab('Kiosks');
    await panel().getByText('Kiosk 1').waitFor();
    await panel().getByText(/Online|Offline/).first().waitFor();
    await look(page, '35-setup-kiosks');
  });

  it('Orders: counts and one row per order', async () => {
    await openTab('Orders');
    await panel().getByText('01-0001').waitFor();
    await panel().getByText('EVA').waitFor();
    await look(page, '32-setup-orders');
  });

  it('Sync: status and Sync Now', async () => {
    await openTab('Sync');
    await panel().getByText('Last Synced').waitFor();
    await panel().getByText('success').waitFor();
    await panel().getByText('Sync Now').click();
    await panel().getByText('Sync Complete!').waitFor({ timeout: 60_000 });
    await look(page, '33-setup-sync');
  });

  it('Status: printers, storage and deliveries at a glance', async () => {
    await openTab('Status');
    const printers = panel().getByRole('list', { name: 'Printers' });
    // The capture file stands in for a printer that cannot answer a status request.
    await printers.locator('li', { hasText: 'Receipt printer' }).getByText('Status unknown').waitFor();
    await printers.locator('li', { hasText: 'Photo printer' }).waitFor();
    await panel().getByText('Orders to upload').waitFor();
    await panel().getByText('Free space').waitFor();
    await panel().getByText('0.3.20').waitFor();
    await look(page, '36-setup-status');
    await panel().getByRole('button', { name: 'Refresh' }).click();
    await panel().getByText('Last heartbeat').waitFor();
  });

  it('System: the version and the factory reset warning', async () => {
    await openTab('System');
    await panel().getByText('0.3.20').waitFor();
    await panel().getByText(/registered again/).waitFor();
    await look(page, '34-setup-system');
    await panel().getByRole('button', { name: 'Factory Reset' }).click();
    await page.getByRole('dialog', { name: 'Confirm factory reset' }).waitFor();
    await page.getByText(/orders? (has|have) not been uploaded yet|Every order has been uploaded/).waitFor();
    await look(page, '34-setup-reset-confirm');
    await page.getByRole('dialog').getByText('Cancel').click();
  });
});
