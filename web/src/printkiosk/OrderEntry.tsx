import { useEffect, useRef, useState } from 'react';
import { useSetupTaps } from '../shared/setupTaps.ts';
import { Key } from '../shared/widgets.tsx';
import { usePrintContext } from './PrintFrame.tsx';
import { KEYPAD_LIMIT } from './scan.ts';

const KEYS = ['1', '2', '3', '4', '5', '6', '7', '8', '9', '-', '0'];

export function OrderEntry() {
  const { error, submit, clearError } = usePrintContext();
  const [typed, setTyped] = useState('');
  const titleTap = useSetupTaps();
  const typedNow = useRef('');
  useEffect(() => {
    typedNow.current = typed;
  }, [typed]);

  // Enter from a keyboard with nothing scanned submits what the keypad holds.
  useEffect(() => {
    const enter = () => {
      const text = typedNow.current;
      setTyped('');
      submit(text);
    };
    window.addEventListener('print-enter', enter);
    return () => window.removeEventListener('print-enter', enter);
  }, [submit]);

  const press = (k: string) => {
    clearError();
    setTyped((t) => (t.length < KEYPAD_LIMIT ? t + k : t));
  };

  return (
    <main className="screen print-entry">
      <header className="title-bar" onClick={titleTap}>
        <h1>Print Kiosk</h1>
      </header>
      <p className="lead">Scan the barcode on the receipt, or type the order number</p>
      <div className="keypad-display" aria-label="typed reference">{typed === '' ? '_ _-_ _ _ _' : typed}</div>
      {/* The line keeps its height, so the keypad under it never moves. */}
      <div className="error-line">{error && <p className="error" role="alert">{error}</p>}</div>
      <div className="keypad">
        {KEYS.map((k) => (
          <Key key={k} onPress={() => press(k)}>{k}</Key>
        ))}
        <Key label="backspace" onPress={() => { clearError(); setTyped((t) => t.slice(0, -1)); }}>⌫</Key>
      </div>
      <div className="row">
        <button type="button" className="btn btn--ghost" onClick={() => { clearError(); setTyped(''); }}>Clear</button>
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
