import { useState } from 'react';
import { api, errorText, unreachable } from '../api/client.ts';
import type { WiFiNetwork } from '../api/network.ts';
import { WifiPasswordDialog } from '../shared/WifiPasswordDialog.tsx';
import { joinable, secured } from '../shared/wifi.ts';
import { Modal, Spinner } from '../shared/widgets.tsx';
import { useLoad } from '../shared/load.ts';
import { useFlash } from './flash.ts';

async function loadNetwork() {
  const parts = await Promise.allSettled([api.interfaces(), api.wifi(), api.networkStatus(), api.knownWifi()]);
  // Only a server that cannot be reached at all fails the tab; a failed part stays empty.
  if (parts.every((p) => p.status === 'rejected' && unreachable(p.reason))) throw new Error('unreachable');
  const [ifaces, wifi, status, known] = parts;
  return {
    interfaces: ifaces.status === 'fulfilled' ? ifaces.value : [],
    wifi: wifi.status === 'fulfilled' ? wifi.value : [],
    status: status.status === 'fulfilled' ? status.value : null,
    known: known.status === 'fulfilled' ? known.value : [],
  };
}

export function NetworkTab() {
  const [s, reload] = useLoad(loadNetwork);
  const [message, flash] = useFlash<string>(5000);
  const [dialog, setDialog] = useState<string | null>(null);
  const [busy, setBusy] = useState<string | null>(null);
  // Forgetting the network the kiosk runs on cuts it off: asked first.
  const [forgetting, setForgetting] = useState<string | null>(null);

  const connect = async (ssid: string, password: string) => {
    setBusy(ssid);
    try {
      await api.connectWifi(ssid, password);
      flash(`✅ Connected to ${ssid}!`);
      reload();
    } catch (err) {
      flash(unreachable(err) ? '❌ Failed to connect to network' : `❌ Failed to connect: ${errorText(err, 'Unknown error')}`);
    } finally {
      // Closed on failure too, so the message is not hidden behind it.
      setDialog(null);
      setBusy(null);
    }
  };

  const pick = (n: WiFiNetwork) => {
    if (secured(n)) setDialog(n.ssid);
    else void connect(n.ssid, '');
  };

  const forget = async (ssid: string) => {
    try {
      await api.forgetWifi(ssid);
      flash(`✅ Forgot network: ${ssid}`);
      reload();
    } catch (err) {
      flash(unreachable(err) ? '❌ Failed to forget network' : `❌ Failed to forget network: ${errorText(err, 'Unknown error')}`);
    }
  };

  const note = message && <p className="flash" role="status">{message}</p>;
  if (s.kind === 'loading') return <>{note}<Spinner /></>;
  if (s.kind === 'failed') return <>{note}<p className="error">Failed to load network information</p></>;
  const { interfaces, status, known } = s.value;
  const wifi = joinable(s.value.wifi);
  return (
    <>
      {note}
      <h2>Status</h2>
      <dl className="rows">
        <div className="rows__row"><dt>Internet Connection:</dt><dd>{status?.internet_connected ? 'Connected' : 'Not connected'}</dd></div>
        <div className="rows__row"><dt>Hostname:</dt><dd>{status?.hostname ?? 'N/A'}</dd></div>
        <div className="rows__row"><dt>Local IP:</dt><dd>{status?.local_ip ?? 'N/A'}</dd></div>
        <div className="rows__row"><dt>Gateway:</dt><dd>{status?.gateway ?? 'N/A'}</dd></div>
      </dl>
      <h2>Interfaces</h2>
      <ul className="list">
        {interfaces.map((i) => (
          <li key={i.name} className="list__item">
            <strong>{i.name}</strong>
            <span className="muted">{i.ip_addresses.join(', ') || 'no address'}</span>
          </li>
        ))}
      </ul>
      <h2>WiFi Networks</h2>
      <ul className="list">
        {wifi.map((n, idx) => (
          <li key={`${n.ssid}-${idx}`} className="list__item">
            <strong>{n.ssid} {n.in_use && '(Connected)'}</strong>
            <span className="signal" role="img" aria-label={`signal ${n.signal}%`}>
              <span className="signal__fill" style={{ width: `${Math.max(0, Math.min(100, n.signal))}%` }} />
            </span>
            <span className="muted">{n.security || 'open'}</span>
            {!n.in_use && (
              <button type="button" className="btn btn--small" disabled={busy !== null} onClick={() => pick(n)}>
                {busy === n.ssid ? 'Connecting...' : 'Connect'}
              </button>
            )}
          </li>
        ))}
      </ul>
      <h2>Saved Networks</h2>
      {known.length === 0 ? (
        <p>No saved networks found</p>
      ) : (
        <ul className="list">
          {known.map((n) => (
            <li key={n.ssid} className="list__item">
              <strong>{n.ssid}</strong>
              <button type="button" className="btn btn--small btn--ghost" onClick={() => setForgetting(n.ssid)}>Forget</button>
            </li>
          ))}
        </ul>
      )}
      {forgetting !== null && (
        <Modal label={`Forget ${forgetting}?`} onDismiss={() => setForgetting(null)}>
          <h2>Forget {forgetting}?</h2>
          <p>The kiosk will not join this network again by itself; its password must be typed again to rejoin.</p>
          <div className="row">
            <button type="button" className="btn btn--ghost" onClick={() => setForgetting(null)}>Cancel</button>
            <button
              type="button"
              className="btn btn--bad"
              onClick={() => {
                const ssid = forgetting;
                setForgetting(null);
                void forget(ssid);
              }}
            >
              Forget Network
            </button>
          </div>
        </Modal>
      )}
      {dialog !== null && (
        <WifiPasswordDialog
          key={dialog}
          ssid={dialog}
          busy={busy !== null}
          onCancel={() => setDialog(null)}
          onConnect={(pw) => void connect(dialog, pw)}
        />
      )}
    </>
  );
}
