import { asList, asObject, DecodeError } from './decode.ts';
import { decodeDiagnostics } from './diagnostics.ts';
import * as t from './types.ts';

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

async function call<T>(method: string, path: string, decode: (v: unknown) => T, body?: unknown): Promise<T> {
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
    return decode(parsed);
  } catch (err) {
    if (err instanceof DecodeError) throw new ApiError(`${method} ${path}: ${err.message}`, res.status);
    throw err;
  }
}

const q = encodeURIComponent;

export const api = {
  health: () => call('GET', '/api/health', (v) => ({ version: String(asObject(v).version ?? '') })),
  status: () => call('GET', '/api/status', t.decodeKioskStatus),
  manifest: () => call('GET', '/api/manifest', t.decodeManifest),

  placeOrder: (productId: string, customerName: string) =>
    call('POST', '/api/process-order', (v) => t.decodeOrder(asObject(v).order), {
      product_id: productId,
      customized_text: [],
      customer_name: customerName,
    }),
  orderStatus: () => call('GET', '/api/orders/status', t.decodeOrderStatus),
  diagnostics: () => call('GET', '/api/diagnostics', decodeDiagnostics),

  updatePending: () => call('GET', '/api/update/pending', t.decodeUpdateCheck),
  updateCheck: () => call('GET', '/api/update/check', t.decodeUpdateCheck),
  // retry: take again the version this kiosk rolled back (the setup screen's choice only).
  updateApply: (retry = false) =>
    call('POST', '/api/update/apply', t.decodeUpdateApply, retry ? { retry: true } : undefined),
  reset: () => call('POST', '/api/reset', t.decodeSuccess),
  // The page's sign of life for the screen launcher, which starts the browser again without it.
  screenAlive: () => call('POST', '/api/screen/alive', t.decodeNothing),

  lookupOrder: (kiosk: number, order: number) =>
    call('GET', `/api/lookup-order?kiosk=${kiosk}&order=${order}`, t.decodeLookup),
  printOrder: (order: t.Order, rawProduct: unknown, kioskNumber: number) =>
    call('POST', '/api/print-order', t.decodeNothing, { order: order.raw, product: rawProduct, kioskNumber }),
  kiosks: () => call('GET', '/api/kiosks', (v) => asList(v, t.decodeOrderKiosk)),

  rotation: () => call('GET', '/api/display/rotation', (v) => String(asObject(v).currentRotation ?? 'normal')),
  rotate: (rotation: string) => call('POST', '/api/display/rotate', t.decodeNothing, { rotation }),

  interfaces: () => call('GET', '/api/network/interfaces', (v) => asList(v, t.decodeInterface)),
  wifi: () => call('GET', '/api/network/wifi', (v) => asList(v, t.decodeWiFi)),
  knownWifi: () => call('GET', '/api/network/wifi/known', (v) => asList(v, t.decodeKnownWiFi)),
  networkStatus: () => call('GET', '/api/network/status', t.decodeNetworkStatus),
  connectWifi: (ssid: string, password: string) =>
    call('POST', '/api/network/wifi/connect', t.decodeNothing, { ssid, password }),
  forgetWifi: (ssid: string) => call('DELETE', '/api/network/wifi/forget', t.decodeNothing, { ssid }),

  startRegistration: () => call('POST', '/api/registration/start', t.decodeRegistrationStart),
  registrationStatus: (authKey: string) =>
    call('GET', `/api/registration/status?authKey=${q(authKey)}`, t.decodeRegistrationStatus),
  completeRegistration: (r: Omit<t.RegistrationStatus, 'status'>) =>
    call('POST', '/api/registration/complete', t.decodeNothing, {
      apiKey: r.apiKey,
      siteId: r.siteId,
      kioskType: r.kioskType,
      kioskNumber: r.kioskNumber,
    }),

  printers: () => call('GET', '/api/printers', (v) => asList(asObject(v).printers, t.decodePrinter)),
  testPhoto: () => call('POST', '/api/printers/test-photo', t.decodeNothing),
  testPrint: (printer: string) => call('POST', `/api/printers/test-specific?printer=${q(printer)}`, t.decodeNothing),
  networkInfoPrint: (printer: string) =>
    call('POST', `/api/printers/network-info-specific?printer=${q(printer)}`, t.decodeNothing),

  syncStatus: () => call('GET', '/api/sync/status', t.decodeSyncStatus),
  syncNow: () => call('POST', '/api/sync', t.decodeSuccess),
  syncProgress: () => call('GET', '/api/sync/progress', t.decodeSyncProgress),

  operatorStatus: () => call('GET', '/api/operator/status', t.decodeOperatorStatus),
  /** A wrong PIN, a lockout and an uncheckable PIN are outcomes, not errors. */
  verifyOperatorPin: async (pin: string): Promise<t.PinOutcome> => {
    try {
      return await call('POST', '/api/operator/verify', t.decodePinOpen, { pin });
    } catch (err) {
      const refusal = err instanceof ApiError ? t.decodePinRefusal(err.status, err.reply) : null;
      if (refusal) return refusal;
      throw err;
    }
  },
};
