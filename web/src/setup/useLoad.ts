import { useCallback, useEffect, useState } from 'react';

export type Load<T> = { kind: 'loading' } | { kind: 'failed' } | { kind: 'ok'; value: T };

/** Loads a tab's data when it opens; `reload` reads it again, showing the old data meanwhile. */
export function useLoad<T>(load: () => Promise<T>): [Load<T>, () => void] {
  const [state, setState] = useState<Load<T>>({ kind: 'loading' });
  const [round, setRound] = useState(0);
  useEffect(() => {
    let live = true;
    // A reload keeps what is shown until the new data is in, so messages beside it stay readable.
    setState((prev) => (prev.kind === 'ok' ? prev : { kind: 'loading' }));
    load().then(
      (value) => live && setState({ kind: 'ok', value }),
      () => live && setState({ kind: 'failed' }),
    );
    return () => {
      live = false;
    };
    // `load` is a fresh closure each render; the round number decides when to read again.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [round]);
  const reload = useCallback(() => setRound((r) => r + 1), []);
  return [state, reload];
}

/** A message or badge that goes away by itself. */
export function useFlash<T>(ms: number): [T | null, (v: T) => void] {
  const [value, setValue] = useState<T | null>(null);
  useEffect(() => {
    if (value === null) return;
    const t = setTimeout(() => setValue(null), ms);
    return () => clearTimeout(t);
  }, [value, ms]);
  return [value, setValue];
}
