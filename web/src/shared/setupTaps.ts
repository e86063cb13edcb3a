import { useRef } from 'react';
import { useNavigate } from 'react-router';

/**
 * Five taps on a screen's title, each within 2 s of the last, open setup: how a technician reaches
 * it on a screen that offers customers no way there.
 */
export function useSetupTaps(): () => void {
  const navigate = useNavigate();
  const taps = useRef<number[]>([]);
  return () => {
    const now = Date.now();
    const last = taps.current[taps.current.length - 1];
    taps.current = last !== undefined && now - last <= 2000 ? [...taps.current, now] : [now];
    if (taps.current.length >= 5) {
      taps.current = [];
      void navigate('/setup');
    }
  };
}
