import { useEffect, useState } from 'react';
import { getHealth } from './api.ts';

type VersionState = { kind: 'loading' } | { kind: 'ok'; version: string } | { kind: 'offline' };

export function StartScreen() {
  const [state, setState] = useState<VersionState>({ kind: 'loading' });

  useEffect(() => {
    const ctrl = new AbortController();
    getHealth(ctrl.signal).then(
      (h) => setState({ kind: 'ok', version: h.version }),
      () => {
        if (!ctrl.signal.aborted) setState({ kind: 'offline' });
      },
    );
    return () => ctrl.abort();
  }, []);

  return (
    <main className="start">
      <h1 className="start__title">Pexa Kiosk</h1>
      <p className="start__prompt">Touch to start</p>
      <footer className="start__version" aria-label="version">
        {state.kind === 'ok' && `v${state.version}`}
        {state.kind === 'offline' && 'offline'}
      </footer>
    </main>
  );
}
