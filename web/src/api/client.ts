import { asList, asObject, DecodeError, decodeNothing, decodeSuccess } from './decode.ts';
import { decodeDiagnostics } from './diagnostics.ts';
import { decodeHealth } from './health.ts';
import { decodeManifest } from './manifest.ts';
import { decodeInterface, decodeKnownWiFi, decodeNetworkStatus, decodeWiFi } from './network.ts';
import { decodeOperatorStatus, decodePinOpen, decodePinRefusal, type PinOutcome } from './operatorAccess.ts';
import { decodeOrder, decodeOrderStatus, type Order } from './orders.ts';
import { decodePrinter } from './printers.ts';
import { decodeLookup, decodeOrderKiosk } from './printKiosk.ts';
import {
  decodeKioskStatus,
  decodeRegistrationStart,
  decodeRegistrationStatus,
  type RegistrationStatus,
} from './registration.ts';
import { decodeSyncProgress, decodeSyncStatus } from './sync.ts';
import { decodeUpdateApply, decodeUpdateCheck } from './update.ts';

/**
 * A failed call. `status` is null when the server could not be reached at all; `serverError`
 * holds the reply's "error" text when it sent one.
 */
export class ApiError extends Error {
  readonly status: number | null;
  readonly serverError: string | undefined;
  readonly reply: unknown;

  constructor(message: string, status: number | null, serverError?: string, reply?: unknown) {
    super(message);
    this.status = status;
    this.serverError = serverError;
    this.reply = reply;
  }
}

/** The reply's own error text, else the screen's fallback. */
export function errorText(err: unknown, fallback: string): string {
  return err instanceof ApiError && err.serverError ? err.serverError : fallback;
}

export function unreachable(err: unknown): boolean {
  return err instanceof ApiError && err.status === null;
}

async function call<T>(method: string, path: string, decode: (v: unknown, headers: Headers) => T, body?: unknown): Promise<T> {
  const init: RequestInit = { method, cache: 'no-store' };
  if (body !== undefined) {
    init.body = JSON.stringify(body);
    init.headers = { 'Content-Type': 'application/json' };
  }
  let res: Response;
  try {
    res = await fetch(path, init);
  } catch (err) {
    throw new ApiError(`${method} ${path}: ${String(err)}`, null);
  }
  let parsed: unknown = null;
  const text = await res.text();
  if (text !== '') {
    try {
      parsed = JSON.parse(text);
    } catch {
      if (res.ok) throw new ApiError(`${method} ${path}: reply is not JSON`, res.status);
    }
  }
  if (!res.ok) {
    const o = typeof parsed === 'object' && parsed !== null ? (parsed as Record<string, unknown>) : {};
    const serverError = typeof o.error === 'string' && o.error !== '' ? o.error : undefined;
    throw new ApiError(`${method} ${path}: HTTP ${res.status}`, res.status, serverError, parsed);
  }
  try {
    return decode(parsed, res.headers);
  } catch (err) {
    if (err instanceof DecodeError) throw new ApiError(`${method} ${path}: ${err.message}`, res.status);
    throw err;
  }
}

const q = encodeURIComponent;

export const api = {
  health: () => call('GET', '/api/health', decodeHealth),
  status: () => call('GET', '/api/status', decodeKioskStatus),
  manifest: () => call('GET', '/api/manifest', decodeManifest),

  placeOrder: (productId: string, customerName: string) =>
    call('POST', '/api/process-order', (v) => decodeOrder(asObject(v).order), {
      product_id: productId,
      customized_text: [],
      customer_name: customerName,
    }),
  orderStatus: () => call('GET', '/api/orders/status', decodeOrderStatus),
  diagnostics: () => call('GET', '/api/diagnostics', decodeDiagnostics),

  updatePending: () => call('GET', '/api/update/pending', decodeUpdateCheck),
  updateCheck: () => call('GET', '/api/update/check', decodeUpdateCheck),
  // retry: take again the version this kiosk rolled back (the setup screen's choice only).
  updateApply: (retry = false) =>
    call('POST', '/api/update/apply', decodeUpdateApply, retry ? { retry: true } : undefined),
  reset: () => call('POST', '/api/reset', decodeSuccess),
  // The page's sign of life for the screen launcher, which starts the browser again without it.
  screenAlive: () => call('POST', '/api/screen/alive', decodeNothing),

  lookupOrder: (kiosk: number, order: number) =>
    call('GET', `/api/lookup-order?kiosk=${kiosk}&order=${order}`, decodeLookup),
  printOrder: (order: Order, rawProduct: unknown, kioskNumber: number) =>
    call('POST', '/api/print-order', decodeNothing, { order: order.raw, product: rawProduct, kioskNumber }),
  kiosks: () => call('GET', '/api/kiosks', (v) => asList(v, decodeOrderKiosk)),

  rotation: () => call('GET', '/api/display/rotation', (v) => String(asObject(v).currentRotation ?? 'normal')),
  rotate: (rotation: string) => call('POST', '/api/display/rotate', decodeNothing, { rotation }),

  interfaces: () => call('GET', '/api/network/interfaces', (v) => asList(v, decodeInterface)),
  wifi: () => call('GET', '/api/network/wifi', (v) => asList(v, decodeWiFi)),
  knownWifi: () => call('GET', '/api/network/wifi/known', (v) => asList(v, decodeKnownWiFi)),
  networkStatus: () => call('GET', '/api/network/status', decodeNetworkStatus),
  connectWifi: (ssid: string, password: string) =>
    call('POST', '/api/network/wifi/connect', decodeNothing, { ssid, password }),
  forgetWifi: (ssid: string) => call('DELETE', '/api/network/wifi/forget', decodeNothing, { ssid }),

  startRegistration: () => call('POST', '/api/registration/start', decodeRegistrationStart),
  registrationStatus: (authKey: string) =>
    call('GET', `/api/registration/status?authKey=${q(authKey)}`, decodeRegistrationStatus),
  completeRegistration: (r: Omit<RegistrationStatus, 'status'>) =>
    call('POST', '/api/registration/complete', decodeNothing, {
      apiKey: r.apiKey,
      siteId: r.siteId,
      kioskType: r.kioskType,
      kioskNumber: r.kioskNumber,
    }),

  printers: () => call('GET', '/api/printers', (v) => asList(asObject(v).printers, decodePrinter)),
  testPhoto: () => call('POST', '/api/printers/test-photo', decodeNothing),
  testPrint: (printer: string) => call('POST', `/api/printers/test-specific?printer=${q(printer)}`, decodeNothing),
  networkInfoPrint: (printer: string) =>
    call('POST', `/api/printers/network-info-specific?printer=${q(printer)}`, decodeNothing),

  syncStatus: () => call('GET', '/api/sync/status', decodeSyncStatus),
  syncNow: () => call('POST', '/api/sync', decodeSuccess),
  syncProgress: () => call('GET', '/api/sync/progress', decodeSyncProgress),

  operatorStatus: () => call('GET', '/api/operator/status', decodeOperatorStatus),
  /** A wrong PIN, a lockout and an uncheckable PIN are outcomes, not errors. */
  verifyOperatorPin: async (pin: string): Promise<PinOutcome> => {
    try {
      return await call('POST', '/api/operator/verify', decodePinOpen, { pin });
    } catch (err) {
      const refusal = err instanceof ApiError ? decodePinRefusal(err.status, err.reply) : null;
      if (refusal) return refusal;
      throw err;
    }
  },
};
