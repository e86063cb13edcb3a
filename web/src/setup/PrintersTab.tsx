import { api } from '../api/client.ts';
import type { Printer } from '../api/types.ts';
import { Spinner } from '../shared/widgets.tsx';
import { PrinterWarnings } from './StatusTab.tsx';
import { useFlash, useLoad } from './useLoad.ts';
import { useState } from 'react';

type Badge = 'Success!' | 'Failed';

function PrintButton({ idle, busyText, run }: { idle: string; busyText: string; run: () => Promise<unknown> }) {
  const [busy, setBusy] = useState(false);
  const [badge, flash] = useFlash<Badge>(3000);
  const press = async () => {
    setBusy(true);
    try {
      await run();
      flash('Success!');
    } catch {
      flash('Failed');
    } finally {
      setBusy(false);
    }
  };
  return (
    <button type="button" className={`btn ${badge === 'Failed' ? 'btn--bad' : ''}`} disabled={busy} onClick={() => void press()}>
      {busy ? busyText : badge ?? idle}
    </button>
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
