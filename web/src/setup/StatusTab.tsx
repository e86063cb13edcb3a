import { api } from '../api/client.ts';
import type { Diagnostics, PhotoPrinterHealth, ReceiptPrinterHealth } from '../api/diagnostics.ts';
import { Spinner } from '../shared/widgets.tsx';
import { localTime } from '../shared/format.ts';
import { useLoad } from '../shared/load.ts';

type Tone = 'ok' | 'warn' | 'bad' | 'none';

/** Plain words and a colour for each receipt-printer status. */
const RECEIPT: Record<string, [string, Tone]> = {
  ready: ['Ready', 'ok'],
  paper_near_end: ['Paper low', 'warn'],
  paper_out: ['Paper out', 'bad'],
  cover_open: ['Cover open', 'bad'],
  error: ['Printer error', 'bad'],
  offline: ['Off-line', 'bad'],
  inaccessible: ['No access', 'bad'],
  busy: ['Printing', 'none'],
  unknown: ['Status unknown', 'none'],
};

const PHOTO: Record<string, [string, Tone]> = {
  idle: ['Ready', 'ok'],
  printing: ['Printing', 'ok'],
  paused: ['Paused', 'bad'],
  disabled: ['Not accepting photos', 'bad'],
  none: ['No photo printer', 'none'],
  unknown: ['Status unknown', 'none'],
};

export function receiptWords(status: string): [string, Tone] {
  return RECEIPT[status] ?? [status, 'none'];
}

export function photoWords(status: string): [string, Tone] {
  return PHOTO[status] ?? [status, 'none'];
}

function Badge({ words }: { words: [string, Tone] }) {
  const [text, tone] = words;
  return <span className={tone === 'none' ? 'badge' : `badge badge--${tone}`}>{text}</span>;
}

/** The printer problems an operator should fix, one sentence each. */
export function printerProblems(d: Diagnostics): string[] {
  const out: string[] = [];
  for (const p of d.receiptPrinters) {
    const [text, tone] = receiptWords(p.status);
    if (tone === 'bad' || tone === 'warn') out.push(`Receipt printer ${p.device}: ${text}`);
  }
  const [text, tone] = photoWords(d.photoPrinter.status);
  if (tone === 'bad') out.push(`Photo printer: ${text}${d.photoPrinter.reason ? ` (${d.photoPrinter.reason})` : ''}`);
  return out;
}

function when(t: string | null): string {
  return t ? localTime(t) : 'Never';
}

function duration(seconds: number): string {
  const s = Math.max(0, Math.floor(seconds));
  const d = Math.floor(s / 86400);
  const h = Math.floor((s % 86400) / 3600);
  const m = Math.floor((s % 3600) / 60);
  if (d > 0) return `${d} d ${h} h`;
  if (h > 0) return `${h} h ${m} min`;
  return `${m} min`;
}

function megabytes(bytes: number): string {
  return `${Math.floor(bytes / (1024 * 1024))} MB`;
}

function ReceiptRow({ p }: { p: ReceiptPrinterHealth }) {
  return (
    <li className="list__item">
      <strong>Receipt printer</strong>
      <span className="muted">{p.device}</span>
      <Badge words={receiptWords(p.status)} />
    </li>
  );
}

function PhotoRow({ p }: { p: PhotoPrinterHealth }) {
  return (
    <li className="list__item">
      <strong>Photo printer</strong>
      <span className="muted">
        {p.reason || p.queue}
        {p.status !== 'none' && ` · ${p.jobsWaiting} waiting`}
        {p.lastJob && ` · last job ${p.lastJob.state}`}
      </span>
      <Badge words={photoWords(p.status)} />
    </li>
  );
}

/** The setup screen's "Status" tab: printers, spooler, storage and delivery at a glance. */
export function StatusTab() {
  const [s, reload] = useLoad(api.diagnostics);
  if (s.kind === 'loading') return <Spinner />;
  if (s.kind === 'failed') return <p className="error">Failed to load the kiosk status</p>;
  const d = s.value;
  return (
    <>
      {d.warnings.length === 0 ? (
        <p>
          <span className="badge badge--ok">All good</span>
        </p>
      ) : (
        <ul className="list" aria-label="Warnings">
          {d.warnings.map((w) => (
            <li key={w} className="list__item">
              <span className="badge badge--bad">Attention</span>
              <span>{w}</span>
            </li>
          ))}
        </ul>
      )}
      <ul className="list" aria-label="Printers">
        {d.receiptPrinters.length === 0 && (
          <li className="list__item">
            <strong>Receipt printer</strong>
            <span className="badge badge--bad">None found</span>
          </li>
        )}
        {d.receiptPrinters.map((p) => (
          <ReceiptRow key={p.device} p={p} />
        ))}
        <PhotoRow p={d.photoPrinter} />
      </ul>
      <div className="stats">
        <div>
          <span>Orders to upload</span>
          <strong>{d.uploads.ordersPending}</strong>
          {d.uploads.oldestPendingAgeSeconds !== null && <span className="muted">oldest {duration(d.uploads.oldestPendingAgeSeconds)}</span>}
        </div>
        <div>
          <span>Print reports queued</span>
          <strong>{d.uploads.printReportsQueued}</strong>
        </div>
        <div>
          <span>Free space</span>
          <strong>{d.storage.error ? '?' : megabytes(d.storage.freeBytes)}</strong>
          {d.storage.low && <span className="badge badge--bad">Low</span>}
        </div>
      </div>
      <ul className="list" aria-label="Kiosk">
        <li className="list__item"><span>Last sync</span><span className="muted">{when(d.uploads.lastSyncAt)}</span></li>
        <li className="list__item"><span>Last heartbeat</span><span className="muted">{when(d.uploads.lastHeartbeatAt)}</span></li>
        <li className="list__item"><span>Last upload</span><span className="muted">{when(d.uploads.lastUploadAt)}</span></li>
        <li className="list__item"><span>Running for</span><span className="muted">{duration(d.uptimeSeconds)}</span></li>
        <li className="list__item"><span>Version</span><span className="muted">{d.version}</span></li>
      </ul>
      <button type="button" className="btn" onClick={reload}>
        Refresh
      </button>
    </>
  );
}

/** On the Printers tab: what the printers report that needs a hand, nothing when all is well. */
export function PrinterWarnings() {
  const [s] = useLoad(api.diagnostics);
  if (s.kind !== 'ok') return null;
  const problems = printerProblems(s.value);
  if (problems.length === 0) return null;
  return (
    <div role="alert" className="error">
      {problems.map((p) => (
        <p key={p}>{p}</p>
      ))}
    </div>
  );
}
