import { api, errorText, unreachable } from '../api/client.ts';
import type { Printer } from '../api/printers.ts';
import { Spinner } from '../shared/widgets.tsx';
import { PrinterWarnings } from './StatusTab.tsx';
import { useLoad } from '../shared/load.ts';
import { useFlash } from './flash.ts';
import { useState } from 'react';

type Outcome = { ok: true } | { ok: false; reason: string };

/** Why a test print failed, as the kiosk said it. */
function failureReason(err: unknown): string {
  return unreachable(err) ? 'the kiosk program did not answer' : errorText(err, 'unknown error');
}

/** A test print's button: green when it printed, red with the reason when not (the reason stays until the next try). */
export function PrintButton({ idle, busyText, run }: { idle: string; busyText: string; run: () => Promise<unknown> }) {
  const [busy, setBusy] = useState(false);
  const [outcome, setOutcome] = useState<Outcome | null>(null);
  const [success, flash] = useFlash<true>(3000);
  const press = async () => {
    setBusy(true);
    setOutcome(null);
    try {
      await run();
      setOutcome({ ok: true });
      flash(true);
    } catch (err) {
      setOutcome({ ok: false, reason: failureReason(err) });
    } finally {
      setBusy(false);
    }
  };
  const failed = outcome !== null && !outcome.ok;
  const tone = failed ? 'btn--bad' : success ? 'btn--go' : '';
  return (
    <span className="print-test">
      <button type="button" className={`btn ${tone}`} disabled={busy} onClick={() => void press()}>
        {busy ? busyText : failed ? `✗ Failed: ${idle}` : success ? '✓ Printed' : idle}
      </button>
      {failed && <span className="print-test__reason" role="alert">{outcome.reason}</span>}
    </span>
  );
}

export function PrintersTab() {
  const [s] = useLoad(api.printers);
  const [note, flash] = useFlash<string>(3000);
  if (s.kind === 'loading') return <Spinner />;
  if (s.kind === 'failed') return <p className="error">Failed to load printers</p>;
  const printers: Printer[] = s.value;
  const first = printers[0];
  return (
    <>
      <PrinterWarnings />
      {printers.length === 0 ? (
        <p>No printers found</p>
      ) : (
        <ul className="list">
          {printers.map((p) => (
            <li key={p.name} className="list__item">
              <strong>{p.description || p.name}</strong>
              <span className="muted">{p.name} · {p.type} · {p.status}</span>
              <PrintButton idle="Print Test Page" busyText="Printing..." run={() => api.testPrint(p.name)} />
            </li>
          ))}
        </ul>
      )}
      <div className="list__item">
        <strong>Photo printer</strong>
        <PrintButton idle="Print Test Photo" busyText="Printing photo..." run={() => api.testPhoto()} />
      </div>
      {note && <p className="error">{note}</p>}
      {first ? (
        <PrintButton idle="Print Network Configuration" busyText="Printing Network Info..." run={() => api.networkInfoPrint(first.name)} />
      ) : (
        <button type="button" className="btn" onClick={() => flash('No printer available for network configuration print')}>
          Print Network Configuration
        </button>
      )}
    </>
  );
}
