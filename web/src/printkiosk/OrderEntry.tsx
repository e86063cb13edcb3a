import { useEffect, useRef, useState } from 'react';
import { useNavigate } from 'react-router';
import { Key } from '../shared/widgets.tsx';
import { KEYPAD_LIMIT, parseReference, SCAN_SETTLE_MS } from './scan.ts';

const KEYS = ['1', '2', '3', '4', '5', '6', '7', '8', '9', '-', '0'];

export function OrderEntry() {
  const navigate = useNavigate();
  const [typed, setTyped] = useState('');
  const [error, setError] = useState<string | null>(null);
  const scanField = useRef<HTMLInputElement>(null);
  const settle = useRef<ReturnType<typeof setTimeout>>(undefined);
  const errorTimer = useRef<ReturnType<typeof setTimeout>>(undefined);
  const taps = useRef<number[]>([]);

  const submit = (text: string) => {
    const r = parseReference(text);
    if (r === null) return;
    if ('path' in r) {
      void navigate(r.path);
      return;
    }
    setError(r.error);
    clearTimeout(errorTimer.current);
    errorTimer.current = setTimeout(() => setError(null), 3000);
  };

  // A barcode scanner types like a keyboard: keep the invisible field focused at all times.
  useEffect(() => {
    const focus = () => scanField.current?.focus();
    focus();
    const every = setInterval(focus, 1000);
    window.addEventListener('pointerdown', focus);
    return () => {
      clearInterval(every);
      window.removeEventListener('pointerdown', focus);
      clearTimeout(settle.current);
      clearTimeout(errorTimer.current);
    };
  }, []);

  const onScanChange = () => {
    clearTimeout(settle.current);
    settle.current = setTimeout(() => {
      const field = scanField.current;
      if (field && field.value.length > 2) {
        const text = field.value;
        field.value = '';
        submit(text);
      }
    }, SCAN_SETTLE_MS);
  };

  const onScanKey = (e: React.KeyboardEvent<HTMLInputElement>) => {
    if (e.key !== 'Enter') return;
    e.preventDefault();
    clearTimeout(settle.current);
    const field = e.currentTarget;
    if (field.value !== '') {
      const text = field.value;
      field.value = '';
      submit(text);
    } else {
      const text = typed;
      setTyped('');
      submit(text);
    }
  };

  const press = (k: string) => {
    setError(null);
    setTyped((t) => (t.length < KEYPAD_LIMIT ? t + k : t));
  };

  const titleTap = () => {
    const now = Date.now();
    const last = taps.current[taps.current.length - 1];
    taps.current = last !== undefined && now - last <= 2000 ? [...taps.current, now] : [now];
    if (taps.current.length >= 5) {
      taps.current = [];
      void navigate('/setup');
    }
  };

  return (
    <main className="screen print-entry">
      <input
        ref={scanField}
        className="scan-field"
        aria-label="scanner input"
        // Focused all the time for the scanner: it must never call up an on-screen keyboard.
        inputMode="none"
        autoComplete="off"
        onChange={onScanChange}
        onKeyDown={onScanKey}
      />
      <header className="title-bar" onClick={titleTap}>
        <h1>Print Kiosk</h1>
      </header>
      <p className="lead">Scan barcode or enter order number</p>
      <div className="keypad-display" aria-label="typed reference">{typed === '' ? '_ _-_ _ _ _' : typed}</div>
      {error && <p className="error" role="alert">{error}</p>}
      <div className="keypad">
        {KEYS.map((k) => (
          <Key key={k} onPress={() => press(k)}>{k}</Key>
        ))}
        <Key label="backspace" onPress={() => { setError(null); setTyped((t) => t.slice(0, -1)); }}>⌫</Key>
      </div>
      <div className="row">
        <button type="button" className="btn btn--ghost" onClick={() => { setError(null); setTyped(''); }}>Clear</button>
        <button
          type="button"
          className="btn btn--go"
          onClick={() => {
            const text = typed;
            setTyped('');
            submit(text);
          }}
        >
          Look Up
        </button>
      </div>
    </main>
  );
}
