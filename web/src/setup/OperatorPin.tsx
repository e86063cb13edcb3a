import { useEffect, useState } from 'react';
import { api } from '../api/client.ts';
import type { PinOutcome } from '../api/operatorAccess.ts';
import { useGuardedLoad } from '../shared/load.ts';
import { BackButton, Key, Spinner } from '../shared/widgets.tsx';

const PIN_MAX = 8;
const PIN_MIN = 4;
const KEYS = ['1', '2', '3', '4', '5', '6', '7', '8', '9'];

/** How the operator got in: with the PIN, or without one because none is set. */
export type Access = 'pin' | 'no-pin';

function lockedText(seconds: number): string {
  const m = Math.floor(seconds / 60);
  const s = String(seconds % 60).padStart(2, '0');
  return `Too many wrong PINs. Try again in ${m}:${s}.`;
}

/**
 * The PIN step in front of the setup screen. With no PIN set it hands over at once; a PIN file the
 * kiosk cannot use keeps setup closed.
 */
export function OperatorPin({ onOpen }: { onOpen: (access: Access) => void }) {
  const [state, setState] = useState<'checking' | 'pin' | 'unavailable' | 'failed'>('checking');
  const [pin, setPin] = useState('');
  const [busy, setBusy] = useState(false);
  const [message, setMessage] = useState<string | null>(null);
  const [lockedFor, setLockedFor] = useState(0);

  // Asked once per visit of the screen.
  useGuardedLoad(
    api.operatorStatus,
    (s) => {
      if (s.pin === 'none') return onOpen('no-pin');
      setState(s.pin === 'set' ? 'pin' : 'unavailable');
      setLockedFor(s.retryAfterSeconds);
    },
    () => setState('failed'),
  );

  // The lockout counts down on screen; the kiosk decides when it ends.
  useEffect(() => {
    if (lockedFor <= 0) return;
    const t = setTimeout(() => setLockedFor((s) => s - 1), 1000);
    return () => clearTimeout(t);
  }, [lockedFor]);

  const submit = async () => {
    if (pin.length < PIN_MIN || busy) return;
    setBusy(true);
    let outcome: PinOutcome;
    try {
      outcome = await api.verifyOperatorPin(pin);
    } catch {
      setBusy(false);
      setMessage('The PIN could not be checked. Try again.');
      return;
    }
    setBusy(false);
    setPin('');
    if (outcome.kind === 'open') return onOpen(outcome.pinSet ? 'pin' : 'no-pin');
    if (outcome.kind === 'wrong') {
      setMessage(`Wrong PIN. ${outcome.attemptsLeft} ${outcome.attemptsLeft === 1 ? 'try' : 'tries'} left.`);
    } else if (outcome.kind === 'locked') {
      setMessage(null);
      setLockedFor(outcome.retryAfterSeconds);
    } else {
      setState('unavailable');
    }
  };

  if (state === 'checking') {
    return (
      <main className="screen screen--center">
        <Spinner label="Loading..." />
      </main>
    );
  }

  const locked = lockedFor > 0;
  // No digit while locked or while a check is under way, so none is lost or added to the next PIN.
  const digit = (k: string) => !locked && !busy && setPin((p) => (p.length < PIN_MAX ? p + k : p));
  return (
    <main className="screen operator-pin">
      <header className="title-bar">
        <BackButton />
        <h1>Operator PIN</h1>
      </header>
      {state === 'unavailable' && (
        <p className="error" role="alert">
          The operator PIN cannot be checked: its file on the kiosk is damaged or unreadable. Set the PIN again
          on the kiosk (pexa-client-operator-pin set).
        </p>
      )}
      {state === 'failed' && <p className="error" role="alert">Failed to connect to server</p>}
      {state === 'pin' && (
        <>
          <p className="lead">Enter the operator PIN to open the setup screen</p>
          <div className="keypad-display pin-display" aria-label="PIN digits typed">
            {pin === '' ? '- - - -' : '●'.repeat(pin.length)}
          </div>
          {locked && <p className="error" role="alert">{lockedText(lockedFor)}</p>}
          {!locked && message && <p className="error" role="alert">{message}</p>}
          <div className="keypad" aria-disabled={locked || busy}>
            {KEYS.map((k) => (
              <Key key={k} onPress={() => digit(k)}>{k}</Key>
            ))}
            <Key label="clear" onPress={() => setPin('')}>C</Key>
            <Key onPress={() => digit('0')}>0</Key>
            <Key label="backspace" onPress={() => setPin((p) => p.slice(0, -1))}>⌫</Key>
          </div>
          <button
            type="button"
            className="btn btn--go"
            disabled={locked || busy || pin.length < PIN_MIN}
            onClick={() => void submit()}
          >
            {busy ? 'Checking...' : 'Open Setup'}
          </button>
        </>
      )}
    </main>
  );
}
