import { useState } from 'react';
import { api, errorText, unreachable } from '../api/client.ts';
import { SyncProgressBar } from '../shared/SyncProgressBar.tsx';
import { Spinner } from '../shared/widgets.tsx';
import { localTime } from '../shared/format.ts';
import { useLoad } from '../shared/load.ts';
import { useFlash } from './flash.ts';

export function SyncTab() {
  const [s, reload] = useLoad(api.syncStatus);
  const [running, setRunning] = useState(false);
  const [badge, flash] = useFlash<{ ok: boolean; text: string }>(3000);

  const syncNow = async () => {
    setRunning(true);
    try {
      const r = await api.syncNow();
      if (r.success) {
        flash({ ok: true, text: 'Sync Complete!' });
        reload();
      } else {
        flash({ ok: false, text: 'Sync Failed: Sync failed' });
      }
    } catch (err) {
      flash({ ok: false, text: `Sync Failed: ${unreachable(err) ? 'Failed to sync' : errorText(err, 'Sync failed')}` });
    } finally {
      setRunning(false);
    }
  };

  if (s.kind === 'loading') return <Spinner />;
  if (s.kind === 'failed') return <p className="error">Failed to load sync status</p>;
  const v = s.value;
  const na = (x: string | number | undefined) => (x === undefined || x === '' ? 'N/A' : String(x));
  return (
    <>
      <dl className="rows">
        <div className="rows__row"><dt>Last Synced</dt><dd>{v.lastSyncTime ? localTime(v.lastSyncTime) : 'N/A'}</dd></div>
        <div className="rows__row"><dt>Last Result</dt><dd>{na(v.lastResult)}</dd></div>
        <div className="rows__row"><dt>Version</dt><dd>{na(v.version)}</dd></div>
        <div className="rows__row"><dt>Assets</dt><dd>{na(v.assetCount)}</dd></div>
      </dl>
      <button type="button" className="btn btn--go" disabled={running} onClick={() => void syncNow()}>
        {running ? 'Syncing...' : 'Sync Now'}
      </button>
      {running && <SyncProgressBar />}
      {badge && <p className={`badge ${badge.ok ? 'badge--ok' : 'badge--bad'}`} role="status">{badge.text}</p>}
    </>
  );
}
