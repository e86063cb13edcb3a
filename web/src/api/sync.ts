// /api/sync: the last catalogue sync and the one under way.
import { asObject, bool, num, str } from './decode.ts';

export interface SyncStatus {
  version?: string | undefined;
  lastSyncTime?: string | undefined;
  lastResult?: string | undefined;
  assetCount?: number | undefined;
}

export interface SyncProgress {
  running: boolean;
  assetsDone: number;
  assetsTotal: number;
  bytesDone: number;
  bytesTotal: number;
  /** The file being fetched; empty between files. */
  currentAsset: string;
}

export function decodeSyncStatus(v: unknown): SyncStatus {
  const o = asObject(v);
  return {
    version: str(o, 'version'),
    lastSyncTime: str(o, 'lastSyncTime'),
    lastResult: str(o, 'lastResult'),
    assetCount: num(o, 'assetCount'),
  };
}

export function decodeSyncProgress(v: unknown): SyncProgress {
  const o = asObject(v);
  return {
    running: bool(o, 'running') ?? false,
    assetsDone: num(o, 'assetsDone') ?? 0,
    assetsTotal: num(o, 'assetsTotal') ?? 0,
    bytesDone: num(o, 'bytesDone') ?? 0,
    bytesTotal: num(o, 'bytesTotal') ?? 0,
    currentAsset: str(o, 'currentAsset') ?? '',
  };
}
