// Accessibility audit of what the page shows now: axe-core's WCAG 2.1 A and AA rules, and the touch
// rule of this kiosk (every control at least 78 px each way).
import { readFileSync } from 'node:fs';
import { createRequire } from 'node:module';
import type { Page } from 'playwright-core';
import { expect } from 'vitest';

const webRequire = createRequire(new URL('../../../web/package.json', import.meta.url));
const axeSource = readFileSync(webRequire.resolve('axe-core/axe.min.js'), 'utf8');

// Pinch-zoom is off on purpose: a kiosk screen must not be left zoomed in for the next customer.
// That is the one rule accepted as failing.
const ACCEPTED = new Set(['meta-viewport']);
export const MIN_TARGET_PX = 78;

interface Finding { id: string; impact: string | null; help: string; targets: string[] }

/** `pausedClock`: the page's clock is paused, so it is moved on while axe (which uses timers) runs. */
export async function audit(page: Page, where: string, opts: { pausedClock?: boolean } = {}): Promise<void> {
  if (!(await page.evaluate(() => 'axe' in window))) await page.addScriptTag({ content: axeSource });
  let done = false;
  const running = page.evaluate(async () => {
    const axe = (window as unknown as { axe: { run: (ctx: Document, o: object) => Promise<{ violations: { id: string; impact: string | null; help: string; nodes: { target: string[]; failureSummary?: string }[] }[] }> } }).axe;
    const r = await axe.run(document, { runOnly: { type: 'tag', values: ['wcag2a', 'wcag2aa', 'wcag21a', 'wcag21aa'] }, resultTypes: ['violations'] });
    return r.violations.map((v) => ({ id: v.id, impact: v.impact, help: v.help, targets: v.nodes.map((n) => `${n.target.join(' ')}: ${(n.failureSummary ?? '').replace(/\s+/g, ' ')}`) }));
  }).finally(() => (done = true));
  while (opts.pausedClock && !done) await page.clock.runFor(20);
  const findings = await running;
  const serious = (findings as Finding[]).filter((f) => (f.impact === 'serious' || f.impact === 'critical') && !ACCEPTED.has(f.id));
  expect(serious, `accessibility at ${where}`).toEqual([]);

  const small = await page.evaluate((min) => {
    const out: string[] = [];
    for (const el of document.querySelectorAll<HTMLElement>('button, a[href], [role="tab"], input:not([inputmode="none"]), textarea')) {
      const r = el.getBoundingClientRect();
      if (r.width === 0 || r.height === 0) continue;
      if (r.width < min - 0.5 || r.height < min - 0.5) out.push(`${el.tagName.toLowerCase()} "${(el.getAttribute('aria-label') ?? el.textContent ?? '').trim().slice(0, 30)}" ${Math.round(r.width)}x${Math.round(r.height)}`);
    }
    return out;
  }, MIN_TARGET_PX);
  expect(small, `touch targets under ${MIN_TARGET_PX} px at ${where}`).toEqual([]);
}
