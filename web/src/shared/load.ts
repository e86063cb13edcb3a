import { useCallback, useEffect, useRef, useState, type DependencyList } from 'react';

/** Wraps a callback so that it does nothing once its effect has ended. */
export type Keep = <A extends unknown[]>(f: (...args: A) => void) => (...args: A) => void;

/**
 * An effect whose callbacks wrapped in `keep` stop when it ends: a reply that comes after the screen
 * was left, or after `deps` changed, must not change what the screen now shows.
 */
export function useGuardedEffect(effect: (keep: Keep) => void | (() => void), deps: DependencyList): void {
  useEffect(() => {
    let live = true;
    const keep: Keep =
      (f) =>
      (...args) => {
        if (live) f(...args);
      };
    const end = effect(keep);
    return () => {
      live = false;
      end?.();
    };
    // The caller's deps, checked at the call by the lint rule's additionalHooks.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, deps);
}

export interface LoadTiming {
  /** Asks again at this period while the screen shows. */
  everyMs?: number;
  /** With `everyMs`: the first ask comes after one period rather than at once. */
  late?: boolean;
  /** Asks afresh whenever this changes, dropping the replies to earlier asks. */
  key?: unknown;
}

const ignore = () => undefined;

/**
 * Runs `load` when the screen shows (see `LoadTiming` for when again) and hands its outcome to
 * `onDone` or `onFail`, only while the screen shows and the ask is the current one.
 */
export function useGuardedLoad<T>(
  load: () => Promise<T>,
  onDone: (value: T) => void,
  onFail: (err: unknown) => void = ignore,
  { everyMs, late = false, key }: LoadTiming = {},
): void {
  const latest = useRef({ load, onDone, onFail });
  useEffect(() => {
    latest.current = { load, onDone, onFail };
  });
  useGuardedEffect(
    (keep) => {
      const ask = () => {
        latest.current.load().then(
          keep((v: T) => latest.current.onDone(v)),
          keep((err: unknown) => latest.current.onFail(err)),
        );
      };
      if (everyMs === undefined || !late) ask();
      if (everyMs === undefined) return;
      const every = setInterval(ask, everyMs);
      return () => clearInterval(every);
    },
    [everyMs, late, key],
  );
}

export type Load<T> = { kind: 'loading' } | { kind: 'failed' } | { kind: 'ok'; value: T };

/** Loads a screen's data when it opens; `reload` reads it again, showing the old data meanwhile. */
export function useLoad<T>(load: () => Promise<T>): [Load<T>, () => void] {
  const [state, setState] = useState<Load<T>>({ kind: 'loading' });
  const [round, setRound] = useState(0);
  useGuardedLoad(
    load,
    (value) => setState({ kind: 'ok', value }),
    () => setState({ kind: 'failed' }),
    { key: round },
  );
  const reload = useCallback(() => {
    // A reload keeps what is shown until the new data is in, so messages beside it stay readable.
    setState((prev) => (prev.kind === 'ok' ? prev : { kind: 'loading' }));
    setRound((r) => r + 1);
  }, []);
  return [state, reload];
}
