// GET /api/diagnostics: the kiosk's health at a glance.
import { asList, asObject, bool, num, str, strList, type Json } from './decode.ts';

export interface ReceiptPrinterHealth {
  device: string;
  /** ready, paper_near_end, paper_out, cover_open, error, offline, unknown, busy or inaccessible */
  status: string;
  detail: string;
  checkedAt: string | null;
  lastAnswerAt: string | null;
}

export interface PhotoPrinterHealth {
  queue: string;
  /** idle, printing, paused, disabled, none or unknown */
  status: string;
  reason: string;
  alerts: string[];
  accepting: boolean;
  jobsWaiting: number;
  lastJob: { id: string; state: string } | null;
}

export interface Diagnostics {
  checkedAt: string;
  receiptPrinters: ReceiptPrinterHealth[];
  photoPrinter: PhotoPrinterHealth;
  storage: { path: string; freeBytes: number; totalBytes: number; floorBytes: number; low: boolean; error: string };
  uploads: {
    ordersPending: number;
    oldestPendingAt: string | null;
    oldestPendingAgeSeconds: number | null;
    printReportsQueued: number;
    lastUploadAt: string | null;
    lastSyncAt: string | null;
    lastHeartbeatAt: string | null;
  };
  uptimeSeconds: number;
  version: string;
  warnings: string[];
}

function obj(o: Json, key: string): Json {
  const v = o[key];
  if (v === undefined || v === null) return {};
  return asObject(v, key);
}

function decodeReceiptPrinter(v: unknown): ReceiptPrinterHealth {
  const o = asObject(v, 'receipt printer');
  const last = obj(o, 'lastAnswer');
  return {
    device: str(o, 'device') ?? '',
    status: str(o, 'status') ?? 'unknown',
    detail: str(o, 'detail') ?? '',
    checkedAt: str(o, 'checkedAt') ?? null,
    lastAnswerAt: str(last, 'at') ?? null,
  };
}

function decodePhotoPrinter(o: Json): PhotoPrinterHealth {
  const job = o.lastJob === undefined || o.lastJob === null ? null : asObject(o.lastJob, 'lastJob');
  return {
    queue: str(o, 'queue') ?? '',
    status: str(o, 'status') ?? 'unknown',
    reason: str(o, 'reason') ?? '',
    alerts: strList(o, 'alerts'),
    accepting: bool(o, 'accepting') ?? false,
    jobsWaiting: num(o, 'jobsWaiting') ?? 0,
    lastJob: job ? { id: str(job, 'id') ?? '', state: str(job, 'state') ?? '' } : null,
  };
}

export function decodeDiagnostics(v: unknown): Diagnostics {
  const o = asObject(v);
  const storage = obj(o, 'storage');
  const uploads = obj(o, 'uploads');
  return {
    checkedAt: str(o, 'checkedAt') ?? '',
    receiptPrinters: asList(o.receiptPrinters, decodeReceiptPrinter, 'receiptPrinters'),
    photoPrinter: decodePhotoPrinter(obj(o, 'photoPrinter')),
    storage: {
      path: str(storage, 'path') ?? '',
      freeBytes: num(storage, 'freeBytes') ?? 0,
      totalBytes: num(storage, 'totalBytes') ?? 0,
      floorBytes: num(storage, 'floorBytes') ?? 0,
      low: bool(storage, 'low') ?? false,
      error: str(storage, 'error') ?? '',
    },
    uploads: {
      ordersPending: num(uploads, 'ordersPending') ?? 0,
      oldestPendingAt: str(uploads, 'oldestPendingAt') ?? null,
      oldestPendingAgeSeconds: num(uploads, 'oldestPendingAgeSeconds') ?? null,
      printReportsQueued: num(uploads, 'printReportsQueued') ?? 0,
      lastUploadAt: str(uploads, 'lastUploadAt') ?? null,
      lastSyncAt: str(uploads, 'lastSyncAt') ?? null,
      lastHeartbeatAt: str(uploads, 'lastHeartbeatAt') ?? null,
    },
    uptimeSeconds: num(o, 'uptimeSeconds') ?? 0,
    version: str(o, 'version') ?? '',
    warnings: strList(o, 'warnings'),
  };
}
