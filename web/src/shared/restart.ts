// After an update the program restarts; wait for it to answer again, then reload the page fresh.
import { api } from '../api/client.ts';

export class RestartTimeout extends Error {
  constructor() {
    super('Timed out waiting for app restart');
  }
}

/** The run of the program answering now, or null when it cannot be told. */
export async function currentInstance(): Promise<string | null> {
  try {
    return (await api.health()).instance;
  } catch {
    return null;
  }
}

export interface RestartWait {
  /** The run seen before the update: its answers do not count, since it has not restarted yet. */
  previous?: string | null;
  timeoutMs?: number;
  everyMs?: number;
}

/** Polls health until a run other than `previous` answers (any run when null). */
export async function waitForInstance({ previous = null, timeoutMs = 60_000, everyMs = 1_000 }: RestartWait = {}): Promise<void> {
  const deadline = Date.now() + timeoutMs;
  for (;;) {
    await new Promise((r) => setTimeout(r, everyMs));
    try {
      const { instance } = await api.health();
      if (previous === null || instance !== previous) return;
    } catch {
      // Still restarting.
    }
    if (Date.now() >= deadline) throw new RestartTimeout();
  }
}

export async function waitForRestart(wait: RestartWait = {}): Promise<void> {
  await waitForInstance(wait);
  const url = new URL(window.location.href);
  url.searchParams.set('_kiosk_reload_ts', String(Date.now()));
  window.location.replace(url.toString());
}
