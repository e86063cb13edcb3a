// Software update: the attract screen applies an offered update by itself and reloads once the
// restarted program answers; the setup screen checks and applies one on request. A factory reset
// restarts the kiosk unenrolled; the set-up screen reloads, and the start screen leads to enrolment.
import type { Browser } from 'playwright-core';
import { afterAll, beforeAll, describe, expect, it, onTestFinished } from 'vitest';
import { makeFakes } from './support/fakes.ts';
import { launch, newPage, startKiosk, startSim, type Sim } from './support/harness.ts';

let sim: Sim;
let browser: Browser;

beforeAll(async () => {
  sim = await startSim();
  browser = await launch();
});

afterAll(async () => {
  await browser?.close();
  await sim?.stop();
});

async function kioskWithUpdate(offer: boolean) {
  const fakes = makeFakes();
  onTestFinished(() => fakes.remove());
  if (offer) fakes.offerUpdate('0.3.21');
  const kiosk = await startKiosk(sim, { env: { PATH: fakes.path }, supervise: true });
  return { fakes, kiosk };
}

describe('update and reset', () => {
  it('the attract screen installs an offered update and reloads after the restart', async () => {
    const { fakes, kiosk } = await kioskWithUpdate(true);
    try {
      const page = await newPage(browser);
      await page.goto(kiosk.url + '/order');
      await page.getByText('Updating...').waitFor();
      // The old program answers for a few seconds after the update starts; the page waits for the
      // restarted one before it reloads.
      await page.waitForURL(/_kiosk_reload_ts=\d+/, { timeout: 90_000 });
      expect(kiosk.starts()).toBe(2);
      expect(fakes.calls()).toContain('systemctl --no-ask-password start pexa-client-update.service');
      await page.locator('video, .attract__fallback').first().waitFor();
      expect(await page.getByText('Updating...').count()).toBe(0);
      await page.context().close();
    } finally {
      await kiosk.stop();
    }
  });

  it('the setup screen checks, applies and waits for the restart', async () => {
    const { fakes, kiosk } = await kioskWithUpdate(false);
    try {
      const page = await newPage(browser);
      await page.goto(kiosk.url + '/setup');
      await page.getByRole('tab', { name: 'System' }).click();
      await page.getByText('Check for Updates').click();
      await page.getByText('Up to date').waitFor();
      fakes.offerUpdate('0.3.21');
      await page.getByText('Check for Updates').click();
      await page.getByText('0.3.21').waitFor();
      await page.getByText('Update Now').click();
      await page.getByText('Waiting for app restart... the page will reload automatically.').waitFor();
      await page.waitForURL(/_kiosk_reload_ts=\d+/, { timeout: 90_000 });
      expect(kiosk.starts()).toBe(2);
      await page.context().close();
    } finally {
      await kiosk.stop();
    }
  });

  it('a factory reset restarts the kiosk unenrolled, the page reloads and the start screen leads to enrolment', async () => {
    const { kiosk } = await kioskWithUpdate(false);
    try {
      const page = await newPage(browser);
      await page.clock.install();
      await page.goto(kiosk.url + '/setup');
      await page.getByRole('tab', { name: 'System' }).click();
      await page.getByRole('button', { name: 'Factory Reset' }).click();
      await page.getByText('Yes, Reset Everything').click();
      await page.getByText('Reset complete!').waitFor();
      await page.getByText('Restarting... the page will reload automatically.').waitFor();
      // The program ends a second after its reply and the service manager starts it again.
      for (let i = 0; i < 600 && kiosk.starts() < 2; i++) await new Promise((r) => setTimeout(r, 100));
      expect(kiosk.starts()).toBe(2);
      for (let i = 0; i < 600; i++) {
        const r = await kiosk.api('GET', '/api/health').catch(() => ({ status: 0 }));
        if (r.status === 200) break;
        await new Promise((res) => setTimeout(res, 100));
      }
      // Twelve seconds after the reply the page reloads itself: a fresh set-up screen.
      const reloaded = page.waitForEvent('load');
      await page.clock.runFor(12_000);
      await reloaded;
      await page.getByText('Setup & Configuration').waitFor();
      expect(await page.getByText('Reset complete!').count()).toBe(0);
      // The restarted kiosk is unenrolled, and the start screen sends it to enrolment.
      const status = await kiosk.api('GET', '/api/status');
      expect((status.body as { needsRegistration?: boolean }).needsRegistration).toBe(true);
      await page.goto(kiosk.url + '/');
      await page.waitForURL('**/registration');
      await page.getByText('Welcome!').waitFor();
      await page.context().close();
    } finally {
      await kiosk.stop();
    }
  });
});
