import type { WiFiNetwork } from '../api/network.ts';

/** A network that asks for a password; an open one is joined with none. */
export function secured(n: { security: string }): boolean {
  return n.security !== '' && n.security !== 'open';
}

/** Networks a kiosk can be asked to join: a hidden network has no name to join it by. */
export function joinable(networks: WiFiNetwork[]): WiFiNetwork[] {
  return networks.filter((n) => n.ssid.trim() !== '');
}
