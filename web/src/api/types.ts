import { asList, asObject, bool, DecodeError, num, str, strList, type Json } from './decode.ts';

export interface Region {
  x: number;
  y: number;
  width: number;
  height: number;
  color?: string | undefined;
}

export interface Category {
  id: string;
  parentId?: string | undefined;
  name: string;
  headerImage?: string | undefined;
  headerText?: string | undefined;
  backgroundColor?: string | undefined;
  backgroundImage?: string | undefined;
  thumbnailImage?: string | undefined;
  price?: number | undefined;
}

export interface Product {
  id: string;
  categoryId?: string | undefined;
  name?: string | undefined;
  price?: number | undefined;
  headerImage?: string | undefined;
  thumbnailImage?: string | undefined;
  backgroundColor?: string | undefined;
  backgroundImage?: string | undefined;
  productImage?: string | undefined;
  configureRegion?: Region | undefined;
}

export interface Manifest {
  backgroundColor?: string | undefined;
  backgroundImage?: string | undefined;
  categories: Category[];
  products: Product[];
}

export interface Order {
  id: number;
  product_id: string;
  customized_text: string[];
  customer_name: string;
  created_at: string;
  /** The record as the server sent it, handed back unchanged when printing. */
  raw: Json;
}

export interface LookedUpOrder {
  order: Order;
  product: Product;
  rawProduct: Json;
}

export interface KioskStatus {
  needsRegistration: boolean;
  /** Enrolled (settings stored); with `hasManifest` false it waits for its first catalogue. */
  isConfigured: boolean;
  hasManifest: boolean;
  kioskType?: string | undefined;
  kioskNumber?: number | undefined;
}

export interface RegistrationStart {
  authKey: string;
  friendlyName: string;
}

export interface RegistrationStatus {
  status: string;
  apiKey: string;
  siteId: string;
  kioskType: string;
  kioskNumber: number;
}

export interface NetworkInterface {
  name: string;
  ip_addresses: string[];
  mac_address: string;
  is_up: boolean;
}

export interface WiFiNetwork {
  ssid: string;
  signal: number;
  security: string;
  in_use: boolean;
}

export interface KnownWiFiNetwork {
  ssid: string;
  security: string;
  auto_connect: boolean;
}

export interface NetworkStatus {
  hostname?: string | undefined;
  internet_connected: boolean;
  local_ip?: string | undefined;
  gateway?: string | undefined;
}

export interface Printer {
  name: string;
  type: string;
  status: string;
  description: string;
}

export interface OrderKioskStatus {
  kioskNumber: number;
  address: string;
  online: boolean;
}

export interface OrderUploadEntry {
  id: number;
  kioskNumber: number;
  customerName: string;
  createdAt: string;
  uploaded: boolean;
}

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

// ---- decoders ----

export function decodeRegion(v: unknown): Region {
  const o = asObject(v, 'configureRegion');
  return {
    x: num(o, 'x') ?? 0,
    y: num(o, 'y') ?? 0,
    width: num(o, 'width') ?? 0,
    height: num(o, 'height') ?? 0,
    color: str(o, 'color'),
  };
}

export function decodeCategory(v: unknown): Category {
  const o = asObject(v, 'category');
  return {
    id: str(o, 'id') ?? '',
    parentId: str(o, 'parentId'),
    name: str(o, 'name') ?? '',
    headerImage: str(o, 'headerImage'),
    headerText: str(o, 'headerText'),
    backgroundColor: str(o, 'backgroundColor'),
    backgroundImage: str(o, 'backgroundImage'),
    thumbnailImage: str(o, 'thumbnailImage'),
    price: num(o, 'price'),
  };
}

export function decodeProduct(v: unknown): Product {
  const o = asObject(v, 'product');
  return {
    id: str(o, 'id') ?? '',
    categoryId: str(o, 'categoryId'),
    name: str(o, 'name'),
    price: num(o, 'price'),
    headerImage: str(o, 'headerImage'),
    thumbnailImage: str(o, 'thumbnailImage'),
    backgroundColor: str(o, 'backgroundColor'),
    backgroundImage: str(o, 'backgroundImage'),
    productImage: str(o, 'productImage'),
    configureRegion: o.configureRegion == null ? undefined : decodeRegion(o.configureRegion),
  };
}

export function decodeManifest(v: unknown): Manifest {
  const o = asObject(v, 'manifest');
  return {
    backgroundColor: str(o, 'backgroundColor'),
    backgroundImage: str(o, 'backgroundImage'),
    categories: asList(o.categories, decodeCategory, 'categories'),
    products: asList(o.products, decodeProduct, 'products'),
  };
}

export function decodeOrder(v: unknown): Order {
  const o = asObject(v, 'order');
  return {
    id: num(o, 'id') ?? 0,
    product_id: str(o, 'product_id') ?? '',
    customized_text: strList(o, 'customized_text'),
    customer_name: str(o, 'customer_name') ?? '',
    created_at: str(o, 'created_at') ?? '',
    raw: o,
  };
}

export function decodeLookup(v: unknown): LookedUpOrder {
  const o = asObject(v);
  const rawProduct = asObject(o.product ?? {}, 'product');
  return { order: decodeOrder(o.order), product: decodeProduct(rawProduct), rawProduct };
}

export function decodeKioskStatus(v: unknown): KioskStatus {
  const o = asObject(v);
  return {
    needsRegistration: bool(o, 'needsRegistration') ?? false,
    isConfigured: bool(o, 'isConfigured') ?? false,
    hasManifest: bool(o, 'hasManifest') ?? false,
    kioskType: str(o, 'kioskType'),
    kioskNumber: num(o, 'kioskNumber'),
  };
}

export function decodeRegistrationStart(v: unknown): RegistrationStart {
  const o = asObject(v);
  return { authKey: str(o, 'authKey') ?? '', friendlyName: str(o, 'friendlyName') ?? '' };
}

export function decodeRegistrationStatus(v: unknown): RegistrationStatus {
  const o = asObject(v);
  return {
    status: str(o, 'status') ?? '',
    apiKey: str(o, 'apiKey') ?? '',
    siteId: str(o, 'siteId') ?? '',
    kioskType: str(o, 'kioskType') ?? '',
    kioskNumber: num(o, 'kioskNumber') ?? 0,
  };
}

export function decodeInterface(v: unknown): NetworkInterface {
  const o = asObject(v, 'interface');
  return {
    name: str(o, 'name') ?? '',
    ip_addresses: strList(o, 'ip_addresses'),
    mac_address: str(o, 'mac_address') ?? '',
    is_up: bool(o, 'is_up') ?? false,
  };
}

export function decodeWiFi(v: unknown): WiFiNetwork {
  const o = asObject(v, 'network');
  return {
    ssid: str(o, 'ssid') ?? '',
    signal: num(o, 'signal') ?? 0,
    security: str(o, 'security') ?? '',
    in_use: bool(o, 'in_use') ?? false,
  };
}

export function decodeKnownWiFi(v: unknown): KnownWiFiNetwork {
  const o = asObject(v, 'saved network');
  return {
    ssid: str(o, 'ssid') ?? '',
    security: str(o, 'security') ?? '',
    auto_connect: bool(o, 'auto_connect') ?? false,
  };
}

export function decodeNetworkStatus(v: unknown): NetworkStatus {
  const o = asObject(v);
  // Each key is used only when it has its own type; the route promises no more.
  const text = (k: string) => (typeof o[k] === 'string' ? (o[k] as string) : undefined);
  return {
    hostname: text('hostname'),
    internet_connected: o.internet_connected === true,
    local_ip: text('local_ip'),
    gateway: text('gateway'),
  };
}

export function decodePrinter(v: unknown): Printer {
  const o = asObject(v, 'printer');
  return {
    name: str(o, 'name') ?? '',
    type: str(o, 'type') ?? '',
    status: str(o, 'status') ?? '',
    description: str(o, 'description') ?? '',
  };
}

export function decodeOrderKiosk(v: unknown): OrderKioskStatus {
  const o = asObject(v, 'kiosk');
  return {
    kioskNumber: num(o, 'kioskNumber') ?? 0,
    address: str(o, 'address') ?? '',
    online: bool(o, 'online') ?? false,
  };
}

export function decodeOrderStatus(v: unknown): OrderUploadEntry[] {
  const o = asObject(v);
  const kioskNumber = num(o, 'kioskNumber') ?? 0;
  return asList(o.orders, (e) => decodeOrderUploadEntry(e, kioskNumber), 'orders');
}

function decodeOrderUploadEntry(v: unknown, kioskNumber: number): OrderUploadEntry {
  const o = asObject(v, 'order');
  return {
    id: num(o, 'id') ?? 0,
    kioskNumber,
    customerName: str(o, 'customerName') ?? '',
    createdAt: str(o, 'createdAt') ?? '',
    uploaded: bool(o, 'uploaded') ?? false,
  };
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

export function decodeSuccess(v: unknown): { success: boolean } {
  return { success: bool(asObject(v), 'success') ?? false };
}

export function decodeNothing(): null {
  return null;
}

/** Whether the setup screen asks for an operator PIN: "none" (no PIN set), "set", or "unavailable" (its file cannot be used). */
export interface OperatorStatus {
  pin: 'none' | 'set' | 'unavailable';
  retryAfterSeconds: number;
}

export function decodeOperatorStatus(v: unknown): OperatorStatus {
  const o = asObject(v);
  const pin = str(o, 'pin');
  return {
    pin: pin === 'none' || pin === 'set' ? pin : 'unavailable',
    retryAfterSeconds: num(o, 'retryAfterSeconds') ?? 0,
  };
}

/** A PIN check's outcome: open (with or without a PIN set), wrong, refused for a while, or not checkable. */
export type PinOutcome =
  | { kind: 'open'; pinSet: boolean }
  | { kind: 'wrong'; attemptsLeft: number }
  | { kind: 'locked'; retryAfterSeconds: number }
  | { kind: 'unavailable' };

export function decodePinOpen(v: unknown): PinOutcome {
  const o = asObject(v);
  if (bool(o, 'success') !== true) throw new DecodeError('"success": expected true');
  return { kind: 'open', pinSet: bool(o, 'pinSet') ?? true };
}

/** The refusals of POST /api/operator/verify, from the reply of a failed call (null for any other failure). */
export function decodePinRefusal(status: number | null, reply: unknown): PinOutcome | null {
  const o = typeof reply === 'object' && reply !== null && !Array.isArray(reply) ? (reply as Json) : {};
  if (status === 401) return { kind: 'wrong', attemptsLeft: num(o, 'attemptsLeft') ?? 0 };
  if (status === 429) return { kind: 'locked', retryAfterSeconds: num(o, 'retryAfterSeconds') ?? 300 };
  if (status === 503) return { kind: 'unavailable' };
  return null;
}
