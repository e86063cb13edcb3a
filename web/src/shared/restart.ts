// After an update the program restarts; wait for it to answer again, then reload the page fresh.
export class RestartTimeout extends Error {
  constructor() {
    super('Timed out waiting for app restart');
  }
}

export async function waitForRestart(timeoutMs = 60_000, everyMs = 1_000): Promise<void> {
  const deadline = Date.now() + timeoutMs;
  for (;;) {
    await new Promise((r) => setTimeout(r, everyMs));
    try {
      const res = await fetch('/api/health', { cache: 'no-store' });
      if (res.ok) break;
    } catch {
      // Still restarting.
    }
    if (Date.now() >= deadline) throw new RestartTimeout();
  }
  const url = new URL(window.location.href);
  url.searchParams.set('_kiosk_reload_ts', String(Date.now()));
  window.location.replace(url.toString());
}
