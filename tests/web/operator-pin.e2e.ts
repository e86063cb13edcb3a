// The operator's way into setup on a kiosk with a PIN set by root's command: the access word, then the PIN.
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import type { Browser, Page } from 'playwright-core';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { launch, look, newPage, setOperatorPin, startKiosk, startSim, type Kiosk, type Sim } from './support/harness.ts';

let sim: Sim;
let kiosk: Kiosk;
let browser: Browser;
let page: Page;
let pinDir: string;

beforeAll(async () => {
  pinDir = mkdtempSync(join(tmpdir(), 'pexa-web-pin-'));
  const pinFile = join(pinDir, 'operator-pin');
  setOperatorPin(pinFile, '2468');
  sim = await startSim();
  kiosk = await startKiosk(sim, { env: { PEXA_OPERATOR_PIN_FILE: pinFile } });
  browser = await launch();
  page = await newPage(browser);
});

afterAll(async () => {
  await browser?.close();
  await kiosk?.stop();
  await sim?.stop();
  if (pinDir) rmSync(pinDir, { recursive: true, force: true });
});

async function accessWord() {
  await page.goto(kiosk.url + '/order/name-entry');
  for (const ch of 'SETUP') await page.getByRole('button', { name: ch, exact: true }).click();
  await page.getByText("Let's Go!").click();
  await page.waitForURL('**/setup');
  await page.getByText('Enter the operator PIN to open the setup screen').waitFor();
}

async function typePin(pin: string) {
  for (const d of pin) await page.getByRole('button', { name: d, exact: true }).click();
  await page.getByRole('button', { name: 'Open Setup' }).click();
}

describe('operator PIN', () => {
  it('the access word leads to the PIN; a wrong PIN is refused, the right one opens setup', async () => {
    await accessWord();
    await look(page, '29-operator-pin');
    await typePin('1111');
    await page.getByText('Wrong PIN. 4 tries left.').waitFor();
    await look(page, '29-operator-pin-wrong');
    await expect(page.getByText('Setup & Configuration').count()).resolves.toBe(0);
    await typePin('2468');
    await page.getByText('Setup & Configuration').waitFor();
    await expect(page.getByRole('note').count()).resolves.toBe(0);
    expect(kiosk.proc.output).toContain('Operator: PIN accepted');
    expect(kiosk.proc.output).not.toContain('2468');
  });

  it('five wrong PINs, then the right one is refused, also on the next visit', async () => {
    await accessWord();
    for (const left of ['4 tries', '3 tries', '2 tries', '1 try']) {
      await typePin('1357');
      await page.getByText(`Wrong PIN. ${left} left.`).waitFor();
    }
    await typePin('1357');
    await page.getByText(/Too many wrong PINs\. Try again in [45]:\d\d\./).waitFor();
    await look(page, '29-operator-pin-locked');
    await expect(page.getByRole('button', { name: 'Open Setup' }).isDisabled()).resolves.toBe(true);
    // The keypad is shut; asked directly, the kiosk refuses the right PIN too.
    const direct = await kiosk.api('POST', '/api/operator/verify', { pin: '2468' });
    expect(direct.status).toBe(429);
    await accessWord();
    await page.getByText(/Too many wrong PINs/).waitFor();
    await expect(page.getByText('Setup & Configuration').count()).resolves.toBe(0);
  });
});
