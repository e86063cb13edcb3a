// /api/network: interfaces, Wi-Fi networks in reach and saved, and the connection's state.
import { asObject, bool, num, str, strList } from './decode.ts';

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
