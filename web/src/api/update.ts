// /api/update: the offered version, the kiosk's record of its last update, and applying one.
import { asObject, bool, str } from './decode.ts';

/** The kiosk's record of its last update: result is installed, probation, rolled-back, refused or failed. */
export interface LastUpdate {
  result: string;
  from: string;
  version: string;
  reason: string;
  at: string;
}

export interface UpdateCheck {
  updateAvailable: boolean;
  latestVersion: string;
  // A version this kiosk rolled back after it did not start properly; only an operator retries it.
  retryVersion: string;
  lastUpdate: LastUpdate | null;
}

export interface UpdateApply {
  success: boolean;
  newVersion: string;
}

export function decodeUpdateCheck(v: unknown): UpdateCheck {
  const o = asObject(v);
  return {
    updateAvailable: bool(o, 'updateAvailable') ?? false,
    latestVersion: str(o, 'latestVersion') ?? '',
    retryVersion: str(o, 'retryVersion') ?? '',
    lastUpdate: decodeLastUpdate(o.lastUpdate),
  };
}

function decodeLastUpdate(v: unknown): LastUpdate | null {
  if (typeof v !== 'object' || v === null) return null;
  const o = asObject(v);
  const result = str(o, 'result');
  if (!result) return null;
  return { result, from: str(o, 'from') ?? '', version: str(o, 'version') ?? '', reason: str(o, 'reason') ?? '', at: str(o, 'at') ?? '' };
}

export function decodeUpdateApply(v: unknown): UpdateApply {
  const o = asObject(v);
  return { success: bool(o, 'success') ?? false, newVersion: str(o, 'newVersion') ?? '' };
}
