// A new kiosk from the welcome screen through rotation, the connection check, joining WiFi and the
// operator's approval on the admin simulator to the ordering screens; an enrolled kiosk still
// without its catalogue, which customers see getting ready.
import type { Server } from 'node:net';
import type { Browser } from 'playwright-core';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { makeFakes, type Fakes } from './support/fakes.ts';
import { listenForInternetCheck } from './support/internet.ts';
import { launch, look, newPage, startKiosk, startSim, type Kiosk, type Sim } from './support/harness.ts';

let sim: Sim;
let kiosk: Kiosk;
let browser: Browser;
let fakes: Fakes;
let internet: Server;

beforeAll(async () => {
  fakes = makeFakes();
  internet = await listenForInternetCheck();
  sim = await startSim({ video: process.env.PEXA_WELCOME_VIDEO, approveAfter: 2 });
  kiosk = await startKiosk(sim, { enrolled: false, env: { PATH: fakes.path } });
  browser = await launch();
});

afterAll(async () => {
  await browser?.close();
  await kiosk?.stop();
  await sim?.stop();
  internet?.close();
  fakes?.remove();
});

describe('enrolment', () => {
  it('turns the screen, joins WiFi, pairs with the admin service and reaches the ordering screens', async () => {
    const page = await newPage(browser);
    await page.goto(kiosk.url + '/');
    await page.waitForURL('**/registration');
    await page.getByText('Welcome!').waitFor();
    await look(page, '20-enrol-welcome');
    await page.getByText("Let's Start!").click();

    // Rotation: the fake display reports "normal"; choose and apply "left".
    await page.locator('.choice--current', { hasText: 'normal' }).waitFor();
    await page.getByRole('button', { name: /^left/ }).click();
    await page.locator('.choice--selected', { hasText: 'left' }).waitFor();
    await look(page, '20-enrol-rotation');
    await page.getByText('Apply').click();
    await page.locator('.choice--current', { hasText: 'left' }).waitFor();
    expect(fakes.calls()).toContain('xrandr --output HDMI-1 --rotate left');
    // A turned screen turns back by itself unless kept.
    const keep = page.getByRole('dialog', { name: 'Keep this orientation?' });
    await keep.getByText(/Turning back to normal in \d+ seconds/).waitFor();
    await look(page, '20-enrol-rotation-keep');
    await keep.getByRole('button', { name: 'Keep' }).click();
    await page.getByText('Looks Good!').click();

    // No internet yet: join the WiFi network with a password typed on the dialog's keyboard.
    await page.getByText('Oops! We need the internet!').waitFor();
    await look(page, '21-enrol-no-connection');
    await page.getByText('Connect to WiFi').click();
    await page.getByText('Pick a WiFi Network!').waitFor();
    await look(page, '21-enrol-wifi');
    await page.getByRole('button', { name: /CafeNet/ }).click();
    const dialog = page.getByRole('dialog', { name: 'WiFi password for CafeNet' });
    for (const ch of 'cafe') await dialog.getByRole('button', { name: ch, exact: true }).click();
    await dialog.getByRole('button', { name: 'layout 123' }).click();
    for (const ch of '42!') await dialog.getByRole('button', { name: ch, exact: true }).click();
    await look(page, '22-enrol-password');
    await dialog.getByRole('button', { name: 'Connect' }).click();
    await page.getByText("You're Connected!").waitFor({ timeout: 30_000 });
    await look(page, '22-enrol-connected');
    expect(fakes.calls()).toContain('nmcli device wifi connect CafeNet password cafe42!');

    // Pairing: the simulator approves at the second poll (polls 4 s apart).
    await page.getByText('Continue').click();
    await page.getByText('Your Kiosk Name:').waitFor();
    await look(page, '23-enrol-pending');
    await page.getByText('Your kiosk is ready to use!').waitFor({ timeout: 90_000 });
    await look(page, '24-enrol-done');
    await page.waitForURL('**/order', { timeout: 30_000 });
    const status = (await kiosk.api('GET', '/api/status')).body as { needsRegistration: boolean; kioskType: string };
    expect(status).toMatchObject({ needsRegistration: false, kioskType: 'order' });
    await page.context().close();
  });
});

describe('an enrolled kiosk without its catalogue', () => {
  it('shows customers "Getting ready", not enrolment, and the attract screen once the catalogue is in', async () => {
    const waiting = await startKiosk(sim, { env: { PEXA_SYNC_ON_STARTUP: 'false' } });
    try {
      const page = await newPage(browser);
      await page.goto(waiting.url + '/');
      await page.waitForURL('**/getting-ready');
      await page.getByRole('heading', { name: 'Getting ready' }).waitFor();
      expect(await page.getByText('Welcome!').count()).toBe(0);
      await look(page, '13-getting-ready');
      expect((await waiting.api('POST', '/api/sync')).status).toBe(200);
      await page.waitForURL('**/order', { timeout: 60_000 });
      await page.context().close();
    } finally {
      await waiting.stop();
    }
  });
});
