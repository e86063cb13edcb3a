import { useCallback, useEffect, useRef } from 'react';

const TOUCHES = ['pointerdown', 'touchstart', 'keydown'] as const;

/**
 * A wait of `ms` that ends in `onExpire`; the returned `restart` begins it again. It ends with the
 * screen, and a restart that comes after (a reply arriving late) does not start it again.
 */
export function useInactivityTimer(ms: number, onExpire: () => void): () => void {
  const latest = useRef(onExpire);
  useEffect(() => {
    latest.current = onExpire;
  });
  const timer = useRef<ReturnType<typeof setTimeout>>(undefined);
  const shown = useRef(false);
  useEffect(() => {
    shown.current = true;
    return () => {
      shown.current = false;
      clearTimeout(timer.current);
    };
  }, []);
  return useCallback(() => {
    clearTimeout(timer.current);
    if (shown.current) timer.current = setTimeout(() => latest.current(), ms);
  }, [ms]);
}

/** Calls `onIdle` once `ms` pass without a touch or key; every touch calls `onTouch` and starts the wait again. */
export function useIdleTimeout(ms: number, onIdle: () => void, onTouch?: () => void): void {
  const restart = useInactivityTimer(ms, onIdle);
  const touched = useRef(onTouch);
  useEffect(() => {
    touched.current = onTouch;
  });
  useEffect(() => {
    const touch = () => {
      touched.current?.();
      restart();
    };
    restart();
    TOUCHES.forEach((e) => window.addEventListener(e, touch, true));
    return () => TOUCHES.forEach((e) => window.removeEventListener(e, touch, true));
  }, [restart]);
}
