import { useEffect, useRef, useState } from 'react';
import { Outlet, useNavigate, useOutletContext } from 'react-router';
import { useRegistrationGuard } from '../shared/registrationGuard.ts';
import { parseReference, SCAN_SETTLE_MS } from './scan.ts';

export interface PrintContext {
  /** The last reference that led nowhere, said in plain words; null when there is none. */
  error: string | null;
  /** Takes a typed or scanned reference: opens its order, or says why it cannot. */
  submit: (text: string) => void;
  clearError: () => void;
}

export function usePrintContext(): PrintContext {
  return useOutletContext<PrintContext>();
}

/**
 * The print kiosk's screens, with the barcode scanner's field under all of them: a scan is taken on
 * every screen, also while an order is shown.
 */
export function PrintFrame() {
  const ready = useRegistrationGuard('print');
  const navigate = useNavigate();
  const [error, setError] = useState<string | null>(null);
  const scanField = useRef<HTMLInputElement>(null);
  const settle = useRef<ReturnType<typeof setTimeout>>(undefined);
  const errorTimer = useRef<ReturnType<typeof setTimeout>>(undefined);

  const clearError = () => {
    clearTimeout(errorTimer.current);
    setError(null);
  };
  const submit = (text: string) => {
    const r = parseReference(text);
    if (r === null) return;
    if ('path' in r) {
      clearError();
      void navigate(r.path);
      return;
    }
    setError(r.error);
    clearTimeout(errorTimer.current);
    errorTimer.current = setTimeout(() => setError(null), 3000);
  };

  // A barcode scanner types like a keyboard: keep the invisible field focused at all times.
  useEffect(() => {
    if (!ready) return;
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
  }, [ready]);

  if (!ready) return <main className="screen screen--center"><p>Loading...</p></main>;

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
    const text = field.value;
    field.value = '';
    // Enter on an empty field is the keypad's: the screen that has one listens for it.
    if (text !== '') submit(text);
    else window.dispatchEvent(new CustomEvent('print-enter'));
  };

  return (
    <>
      <input
        ref={scanField}
        className="scan-field"
        aria-label="scanner input"
        // Focused all the time for the scanner: it must never call up an on-screen keyboard.
        inputMode="none"
        autoComplete="off"
        onChange={onScanChange}
        onKeyDown={onScanKey}
        // A tapped button takes the focus (and a disabled one drops it): the scanner gets it back at once.
        onBlur={() => setTimeout(() => scanField.current?.focus(), 0)}
      />
      <Outlet context={{ error, submit, clearError } satisfies PrintContext} />
    </>
  );
}
