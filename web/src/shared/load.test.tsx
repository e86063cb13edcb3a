import { act, renderHook } from '@testing-library/react';
import { describe, expect, it, vi } from 'vitest';
import { useGuardedLoad, useLoad } from './load.ts';

// A load whose replies the test hands out one by one, in any order.
function heldReplies() {
  const waiting: ((v: string) => void)[] = [];
  const load = vi.fn(() => new Promise<string>((resolve) => waiting.push(resolve)));
  const answer = async (i: number, v: string) => act(async () => waiting[i]?.(v));
  return { load, answer };
}

describe('guarded load', () => {
  it('drops a reply that comes after the screen was left', async () => {
    const { load, answer } = heldReplies();
    const done = vi.fn();
    const view = renderHook(() => useGuardedLoad(load, done));
    view.unmount();
    await answer(0, 'late');
    expect(load).toHaveBeenCalledTimes(1);
    expect(done).not.toHaveBeenCalled();
  });

  it('shows the reply to the latest reload only, whatever order the replies come in', async () => {
    const { load, answer } = heldReplies();
    const view = renderHook(() => useLoad(load));
    act(() => view.result.current[1]());
    await answer(1, 'new');
    await answer(0, 'old');
    expect(view.result.current[0]).toEqual({ kind: 'ok', value: 'new' });
    act(() => view.result.current[1]());
    expect(view.result.current[0]).toEqual({ kind: 'ok', value: 'new' }); // kept while reading again
  });

  it.each([
    [false, [1, 2, 3, 4]],
    [true, [0, 1, 2, 3]],
  ])('asks every period (the first one late: %s) until the screen is left', async (late, asks) => {
    vi.useFakeTimers();
    const load = vi.fn(async () => 'v');
    const view = renderHook(() => useGuardedLoad(load, () => undefined, undefined, { everyMs: 1_000, late }));
    const seen = [load.mock.calls.length];
    for (let i = 0; i < 3; i++) {
      await act(() => vi.advanceTimersByTimeAsync(1_000));
      seen.push(load.mock.calls.length);
    }
    expect(seen).toEqual(asks);
    view.unmount();
    await act(() => vi.advanceTimersByTimeAsync(5_000));
    expect(load).toHaveBeenCalledTimes(asks[3] ?? 0);
  });
});
