import { useState } from 'react';
import { api, errorText, unreachable } from '../api/client.ts';
import type { LastUpdate } from '../api/update.ts';
import { currentInstance, RestartTimeout, waitForRestart } from '../shared/restart.ts';
import { Modal, Spinner } from '../shared/widgets.tsx';
import { useLoad } from '../shared/load.ts';
import { useFlash } from './flash.ts';

type Update =
  | { kind: 'idle' }
  | { kind: 'checking' }
  | { kind: 'available'; version: string }
  | { kind: 'rolledBack'; version: string; current: string }
  | { kind: 'applying' }
  | { kind: 'waiting' }
  | { kind: 'slow' }
  | { kind: 'error'; text: string };

export const RESET_RELOAD_MS = 12_000;

/** The last update's outcome in words, for the operator. */
export function lastUpdateWords(u: LastUpdate): string {
  const when = u.at ? ` (${u.at.replace('T', ' ').replace('Z', ' UTC')})` : '';
  switch (u.result) {
    case 'installed': return `Updated from ${u.from} to ${u.version}${when}.`;
    case 'probation': return `Updated from ${u.from} to ${u.version}${when}, still on trial: ${u.reason}.`;
    case 'rolled-back': return `Update to ${u.version} rolled back to ${u.from}${when}: ${u.reason}.`;
    case 'refused': return `Update to ${u.version} not started${when}: ${u.reason}.`;
    default: return `Update to ${u.version} failed${when}: ${u.reason}.`;
  }
}

export function SystemTab() {
  const [health] = useLoad(api.health);
  const [update, setUpdate] = useState<Update>({ kind: 'idle' });
  const [lastUpdate, setLastUpdate] = useState<LastUpdate | null>(null);
  const [upToDate, flashUpToDate] = useFlash<true>(3000);
  const [confirm, setConfirm] = useState(false);
  // Orders still on this kiosk only, read when the reset is asked for: null while unknown.
  const [notUploaded, setNotUploaded] = useState<number | null | 'unknown'>(null);
  const askReset = () => {
    setConfirm(true);
    setNotUploaded(null);
    api.orderStatus().then(
      (orders) => setNotUploaded(orders.filter((o) => !o.uploaded).length),
      () => setNotUploaded('unknown'),
    );
  };
  const [reset, setReset] = useState<{ kind: 'idle' | 'running' | 'done' } | { kind: 'error'; text: string }>({ kind: 'idle' });

  const check = async () => {
    setUpdate({ kind: 'checking' });
    try {
      const r = await api.updateCheck();
      setLastUpdate(r.lastUpdate);
      if (r.updateAvailable) setUpdate({ kind: 'available', version: r.latestVersion });
      else if (r.retryVersion) setUpdate({ kind: 'rolledBack', version: r.retryVersion, current: health.kind === 'ok' ? health.value.version : '' });
      else {
        setUpdate({ kind: 'idle' });
        flashUpToDate(true);
      }
    } catch (err) {
      setUpdate({ kind: 'error', text: unreachable(err) ? 'Failed to connect to server' : 'Failed to check for updates' });
    }
  };

  // After an update, `previous` is the run that must go away first; Retry Reload takes any answer.
  const wait = async (previous: string | null = null) => {
    setUpdate({ kind: 'waiting' });
    try {
      await waitForRestart({ previous });
    } catch (err) {
      setUpdate(err instanceof RestartTimeout ? { kind: 'slow' } : { kind: 'error', text: 'Failed to reconnect to app' });
    }
  };

  const apply = async (retry = false) => {
    setUpdate({ kind: 'applying' });
    const previous = await currentInstance();
    try {
      const r = await api.updateApply(retry);
      if (!r.success) return setUpdate({ kind: 'error', text: 'Update failed' });
      if (r.newVersion === '') {
        setUpdate({ kind: 'idle' });
        flashUpToDate(true);
        return;
      }
    } catch (err) {
      return setUpdate({ kind: 'error', text: unreachable(err) ? 'Failed to connect to server' : errorText(err, 'Update failed') });
    }
    await wait(previous);
  };

  const doReset = async () => {
    setConfirm(false);
    setReset({ kind: 'running' });
    try {
      const r = await api.reset();
      if (!r.success) return setReset({ kind: 'error', text: 'Factory reset failed' });
      setReset({ kind: 'done' });
      setTimeout(() => window.location.reload(), RESET_RELOAD_MS);
    } catch (err) {
      setReset({ kind: 'error', text: unreachable(err) ? 'Failed to connect to server' : errorText(err, 'Factory reset failed') });
    }
  };

  return (
    <>
      <h2>App Version</h2>
      {health.kind === 'loading' && <Spinner />}
      {health.kind === 'failed' && <p className="error">Failed to load system info</p>}
      {health.kind === 'ok' && <p className="lead">{health.value.version || 'unknown'}</p>}

      <h2>Software Update</h2>
      <div className="panel">
        {update.kind === 'idle' && (
          <>
            <button type="button" className="btn" onClick={() => void check()}>Check for Updates</button>
            {upToDate && <span className="badge badge--ok">Up to date</span>}
          </>
        )}
        {update.kind === 'checking' && <Spinner label="Checking..." />}
        {update.kind === 'available' && (
          <>
            <p>New version available: <strong>{update.version}</strong></p>
            <button type="button" className="btn btn--go" onClick={() => void apply()}>Update Now</button>
          </>
        )}
        {update.kind === 'rolledBack' && (
          <>
            <p>
              Version <strong>{update.version}</strong> was installed before but did not start properly, so this kiosk went
              back to {update.current || 'the previous version'}. It will not be installed again by itself.
            </p>
            <button type="button" className="btn" onClick={() => void apply(true)}>Try {update.version} Again</button>
          </>
        )}
        {update.kind === 'applying' && <Spinner label="Downloading & installing..." />}
        {update.kind === 'waiting' && (
          <>
            <p className="lead">Update complete!</p>
            <Spinner label="Waiting for app restart... the page will reload automatically." />
          </>
        )}
        {update.kind === 'slow' && (
          <>
            <p>Update installed, but app restart took too long. Tap Retry Reload.</p>
            <button type="button" className="btn" onClick={() => void wait()}>Retry Reload</button>
          </>
        )}
        {update.kind === 'error' && (
          <>
            <p className="error" role="alert">{update.text}</p>
            <button type="button" className="btn" onClick={() => void check()}>Check for Updates</button>
          </>
        )}
        {lastUpdate && <p className="muted">Last update: {lastUpdateWords(lastUpdate)}</p>}
      </div>

      <h2>Factory Reset</h2>
      <div className="panel panel--danger">
        {reset.kind === 'done' ? (
          <>
            <p className="lead">Reset complete!</p>
            <Spinner label="Restarting... the page will reload automatically." />
          </>
        ) : (
          <>
            <p>
              ⚠️ This removes all data, including the registration, products, images, orders and sync state. The
              kiosk will need to be registered again.
            </p>
            {reset.kind === 'error' && <p className="error" role="alert">{reset.text}</p>}
            <button type="button" className="btn btn--bad" disabled={reset.kind === 'running'} onClick={askReset}>
              {reset.kind === 'running' ? 'Resetting...' : 'Factory Reset'}
            </button>
          </>
        )}
      </div>
      {confirm && (
        <Modal label="Confirm factory reset" onDismiss={() => setConfirm(false)}>
          <h2>Reset everything?</h2>
          <p>All data will be removed and the kiosk will need to be registered again.</p>
          <p className={notUploaded === 0 ? '' : 'notice'} aria-label="orders not uploaded">
            {notUploaded === null
              ? 'Counting orders not yet uploaded...'
              : notUploaded === 'unknown'
                ? 'The orders not yet uploaded could not be counted.'
                : notUploaded === 0
                  ? 'Every order has been uploaded.'
                  : `${notUploaded} ${notUploaded === 1 ? 'order has' : 'orders have'} not been uploaded yet. The kiosk tries to send them first; any it cannot send are lost.`}
          </p>
          <div className="row">
            <button type="button" className="btn btn--ghost" onClick={() => setConfirm(false)}>Cancel</button>
            <button type="button" className="btn btn--bad" onClick={() => void doReset()}>Yes, Reset Everything</button>
          </div>
        </Modal>
      )}
    </>
  );
}
