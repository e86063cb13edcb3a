import { useEffect, useRef, useState } from 'react';
import { useNavigate } from 'react-router';
import { api } from '../api/client.ts';
import type { UpdateCheck } from '../api/update.ts';
import { useGuardedLoad } from '../shared/load.ts';
import { ReceiptsPausedStrip, useReceiptsStopped } from '../shared/receipts.tsx';
import { currentInstance, waitForRestart } from '../shared/restart.ts';
import {
  clearUpdateAttempt,
  failedUpdate,
  lastUpdateAttempt,
  noteUpdateAttempt,
  rememberFailedUpdate,
} from '../shared/updateMemory.ts';

export const WELCOME_VIDEO = '/resources/videos/welcome.mp4';

export function Attract() {
  const navigate = useNavigate();
  const [fallback, setFallback] = useState(false);
  const [updating, setUpdating] = useState(false);
  const video = useRef<HTMLVideoElement>(null);
  const attempt = useRef(false);
  const receiptsStopped = useReceiptsStopped();
  // The catalogue is read before the name is asked for, so a damaged one never meets a customer.
  const catalogue = useRef<Promise<boolean> | null>(null);
  useEffect(() => {
    catalogue.current = api.manifest().then(
      () => true,
      () => false,
    );
  }, []);

  useEffect(() => {
    // No data half a second after mounting: the welcome video is missing or unplayable.
    const t = setTimeout(() => {
      const v = video.current;
      if (!v || v.readyState < HTMLMediaElement.HAVE_CURRENT_DATA) setFallback(true);
    }, 500);
    return () => clearTimeout(t);
  }, []);

  // Asked now and every 30 s; not while an update is under way.
  const askPending = () => (attempt.current ? Promise.resolve(null) : api.updatePending());
  const offer = async (pending: UpdateCheck | null) => {
    if (pending === null) return;
    const offered = pending.latestVersion;
    if (!pending.updateAvailable) {
      clearUpdateAttempt();
      return;
    }
    if (offered !== '' && offered === failedUpdate()) return;
    if (offered !== '' && offered === lastUpdateAttempt()) {
      // Applied, restarted, and still offered: it did not install.
      rememberFailedUpdate(offered);
      return;
    }
    attempt.current = true;
    setUpdating(true);
    const stop = () => {
      attempt.current = false;
      setUpdating(false);
    };
    const previous = await currentInstance();
    let version: string;
    try {
      const applied = await api.updateApply();
      if (!applied.success || applied.newVersion === '') return stop();
      version = offered || applied.newVersion;
    } catch {
      return stop();
    }
    noteUpdateAttempt(version);
    try {
      await waitForRestart({ previous });
    } catch {
      console.log('Auto-update restart wait timed out or failed');
      rememberFailedUpdate(version);
      stop();
    }
  };
  useGuardedLoad(askPending, (pending) => void offer(pending), undefined, { everyMs: 30_000 });

  const start = () => {
    if (attempt.current) return;
    void catalogue.current?.then((ok) => {
      if (ok) void navigate('/order/name-entry');
      else void navigate('/getting-ready', { replace: true });
    });
  };

  return (
    <main className="attract" onClick={start}>
      {fallback ? (
        <div className="attract__fallback">
          <h1>Tap to Start!</h1>
          <p>Touch anywhere to begin</p>
        </div>
      ) : (
        <video
          ref={video}
          className="attract__video"
          src={WELCOME_VIDEO}
          autoPlay
          muted
          loop
          playsInline
          onError={() => setFallback(true)}
        />
      )}
      {receiptsStopped && <ReceiptsPausedStrip />}
      {updating && (
        <div className="cover" role="status">
          <h1>Updating...</h1>
        </div>
      )}
    </main>
  );
}
