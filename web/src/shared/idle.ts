import { useEffect, useRef } from 'react';

const TOUCHES = ['pointerdown', 'touchstart', 'keydown'] as const;

/** Calls `onIdle` once `ms` pass without a touch or key; every touch starts the wait again. */
export function useIdleTimeout(ms: number, onIdle: () => void): void {
  const latest = useRef(onIdle);
  useEffect(() => {
    latest.current = onIdle;
  });
  useEffect(() => {
    let timer: ReturnType<typeof setTimeout> | undefined;
    const arm = () => {
      clearTimeout(timer);
      timer = setTimeout(() => latest.current(), ms);
    };
    arm();
    TOUCHES.forEach((e) => window.addEventListener(e, arm, true));
    return () => {
      clearTimeout(timer);
      TOUCHES.forEach((e) => window.removeEventListener(e, arm, true));
    };
  }, [ms]);
}
