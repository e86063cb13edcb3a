import { afterEach, describe, expect, it, vi } from 'vitest';
import { INSTANCE_HEADER } from '../api/health.ts';
import { currentInstance, RestartTimeout, waitForInstance } from './restart.ts';

// Health as the program answers it over time: one entry per poll, null while it is down.
function healthSequence(runs: (string | null)[]) {
  let i = 0;
  const fetchMock = vi.fn(async () => {
    const run = runs[Math.min(i++, runs.length - 1)] ?? null;
    if (run === null) throw new TypeError('Failed to fetch');
    return new Response('{"status":"ok"}', { status: 200, headers: { [INSTANCE_HEADER]: run } });
  });
  vi.stubGlobal('fetch', fetchMock);
  return fetchMock;
}

afterEach(() => {
  vi.useRealTimers();
  vi.unstubAllGlobals();
});

describe('waiting for the restart after an update', () => {
  it('ignores the run seen before the update until another one answers', async () => {
    vi.useFakeTimers();
    const polls = healthSequence(['old', 'old', null, null, 'new']);
    let done = false;
    const wait = waitForInstance({ previous: 'old' }).then(() => (done = true));
    await vi.advanceTimersByTimeAsync(4_000);
    expect(done).toBe(false);
    await vi.advanceTimersByTimeAsync(1_000);
    await wait;
    expect(polls).toHaveBeenCalledTimes(5);
  });

  it('takes the first answer when the earlier run is unknown (Retry Reload)', async () => {
    vi.useFakeTimers();
    const polls = healthSequence(['old']);
    const wait = waitForInstance();
    await vi.advanceTimersByTimeAsync(1_000);
    await wait;
    expect(polls).toHaveBeenCalledTimes(1);
  });

  it('gives up after the time-out when the program never comes back changed', async () => {
    vi.useFakeTimers();
    healthSequence(['old']);
    const wait = waitForInstance({ previous: 'old', timeoutMs: 5_000 });
    const failed = expect(wait).rejects.toBeInstanceOf(RestartTimeout);
    await vi.advanceTimersByTimeAsync(6_000);
    await failed;
  });

  it('reads the current run, or null when the program cannot be reached', async () => {
    healthSequence(['abc', null]);
    expect(await currentInstance()).toBe('abc');
    expect(await currentInstance()).toBeNull();
  });
});
