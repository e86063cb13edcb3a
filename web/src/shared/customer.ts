import { useSyncExternalStore } from 'react';

// The customer's name survives a page reload and nothing else.
const KEY = 'pexa_client_userName';
const listeners = new Set<() => void>();

export function getCustomerName(): string | null {
  return localStorage.getItem(KEY);
}

export function setCustomerName(name: string | null): void {
  if (name === null) localStorage.removeItem(KEY);
  else localStorage.setItem(KEY, name);
  listeners.forEach((l) => l());
}

export function hasName(name: string | null): name is string {
  return name !== null && name.trim() !== '';
}

function subscribe(l: () => void) {
  listeners.add(l);
  return () => listeners.delete(l);
}

export function useCustomerName(): string | null {
  return useSyncExternalStore(subscribe, getCustomerName);
}
