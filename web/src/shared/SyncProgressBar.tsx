import { useState } from 'react';
import { api } from '../api/client.ts';
import type { SyncProgress } from '../api/sync.ts';
import { useGuardedLoad } from './load.ts';

function mb(bytes: number): string {
  return `${(bytes / 1_000_000).toFixed(1)} MB`;
}

/** Files and bytes of the running catalogue download and the file under way, read every half second. */
export function SyncProgressBar() {
  const [p, setP] = useState<SyncProgress | null>(null);
  useGuardedLoad(api.syncProgress, setP, undefined, { everyMs: 500 });
  if (!p || p.assetsTotal === 0) return null;
  const share = p.bytesTotal > 0 ? p.bytesDone / p.bytesTotal : p.assetsDone / p.assetsTotal;
  return (
    <div className="progress" aria-label="download progress">
      <div className="progress__bar">
        <div className="progress__fill" style={{ width: `${Math.round(share * 100)}%` }} />
      </div>
      <p className="progress__text">
        {p.assetsDone} of {p.assetsTotal} files · {mb(p.bytesDone)} of {mb(p.bytesTotal)}
      </p>
      {p.running && p.currentAsset !== '' && <p className="progress__text">Downloading {p.currentAsset}</p>}
    </div>
  );
}
