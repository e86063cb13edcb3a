import { useSyncExternalStore } from 'react';

// The kind of kiosk the current area belongs to; set by the area frame.
export type KioskKind = 'order' | 'print' | null;
let kind: KioskKind = null;
const listeners = new Set<() => void>();

function setKind(k: string) {
  kind = k === 'order' || k === 'print' ? k : null;
  listeners.forEach((l) => l());
}

export function useKioskKind() {
  const value = useSyncExternalStore(
    (l) => {
      listeners.add(l);
      return () => listeners.delete(l);
    },
    () => kind,
  );
  return { kind: value, setKind };
}
