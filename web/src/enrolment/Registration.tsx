import { useCallback, useEffect, useReducer, useState } from 'react';
import { useNavigate } from 'react-router';
import { ApiError, api, errorText } from '../api/client.ts';
import { useGuardedEffect } from '../shared/load.ts';
import { SyncProgressBar } from '../shared/SyncProgressBar.tsx';
import { WifiPasswordDialog } from '../shared/WifiPasswordDialog.tsx';
import { Modal, Spinner } from '../shared/widgets.tsx';
import { secured } from '../shared/wifi.ts';
import { enrolReducer, initialState, ROTATIONS } from './machine.ts';

export const POLL_MS = 4000;

export function Registration() {
  const [s, dispatch] = useReducer(enrolReducer, initialState);
  const navigate = useNavigate();

  // Each step's work starts when the step is entered.
  useGuardedEffect((keep) => {
    const send = keep(dispatch);
    const timers: ReturnType<typeof setTimeout>[] = [];
    switch (s.step) {
      case 'screen_rotation':
        api.rotation().then(
          (r) => send({ type: 'rotationLoaded', rotation: r }),
          () => send({ type: 'rotationLoaded', rotation: 'normal' }),
        );
        break;
      case 'checking_connection':
        api.networkStatus().then(
          (n) => send({ type: 'networkStatus', connected: n.internet_connected }),
          () => send({ type: 'networkStatus', connected: false }),
        );
        break;
      case 'scanning_wifi':
        api.wifi().then(
          (networks) => send({ type: 'wifiList', networks }),
          () => send({ type: 'wifiScanFailed' }),
        );
        break;
      case 'connecting_wifi':
        if (s.connecting) {
          api.connectWifi(s.connecting.ssid, s.connecting.password).then(
            () => timers.push(setTimeout(() => send({ type: 'checkConnection' }), 2000)),
            () => send({ type: 'connectFailed' }),
          );
        }
        break;
      case 'registering':
        api.startRegistration().then(
          (r) => send({ type: 'registrationStarted', authKey: r.authKey, friendlyName: r.friendlyName }),
          (err: unknown) => send({ type: 'failed', error: errorText(err, 'Something went wrong') }),
        );
        break;
      case 'pending':
        timers.push(
          setInterval(() => {
            api.registrationStatus(s.authKey).then(
              (reply) => send({ type: 'polled', reply }),
              () => undefined, // keep polling
            );
          }, POLL_MS),
        );
        break;
      case 'syncing':
        if (s.approval) {
          api.completeRegistration(s.approval).then(
            () => send({ type: 'completed' }),
            (err: unknown) => {
              const http = err instanceof ApiError && err.status !== null;
              send({ type: 'failed', error: errorText(err, http ? 'Failed to complete registration' : 'Failed to download content') });
            },
          );
        }
        break;
      case 'complete':
        timers.push(setTimeout(() => void navigate('/'), 2000));
        break;
      default:
        break;
    }
    return () => timers.forEach((t) => clearTimeout(t));
    // Only the step starts work; the values it reads belong to that step.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [s.step]);

  return (
    <main className="screen screen--center enrol">
      <Step s={s} dispatch={dispatch} />
      {s.passwordFor !== null && (
        <WifiPasswordDialog
          key={s.passwordFor}
          ssid={s.passwordFor}
          busy={s.step === 'connecting_wifi'}
          onCancel={() => dispatch({ type: 'closePassword' })}
          onConnect={(password) => dispatch({ type: 'connect', ssid: s.passwordFor ?? '', password })}
        />
      )}
    </main>
  );
}

function Step({ s, dispatch }: { s: typeof initialState; dispatch: React.Dispatch<Parameters<typeof enrolReducer>[1]> }) {
  switch (s.step) {
    case 'welcome':
      return (
        <>
          <div className="big-emoji">👋</div>
          <h1>Welcome!</h1>
          <p className="lead">Let's get your kiosk ready to go!</p>
          <button type="button" className="btn btn--go" onClick={() => dispatch({ type: 'start' })}>Let's Start!</button>
        </>
      );
    case 'screen_rotation':
      if (!s.rotationLoaded) return <Spinner label="Checking display..." />;
      return (
        <>
          <h1>Which way is up?</h1>
          <p className="lead">Turn the screen until this text reads the right way round.</p>
          <div className="choices">
            {ROTATIONS.map((r) => (
              <button
                type="button"
                key={r}
                className={`choice ${r === s.currentRotation ? 'choice--current' : ''} ${r === s.chosenRotation ? 'choice--selected' : ''}`}
                onClick={() => dispatch({ type: 'chooseRotation', rotation: r })}
              >
                {r}
                {r === s.currentRotation && <small>Current</small>}
                {r === s.chosenRotation && <small>Selected</small>}
              </button>
            ))}
          </div>
          {s.previousRotation !== null && (
            <KeepRotation previous={s.previousRotation} dispatch={dispatch} />
          )}
          {s.chosenRotation !== null ? (
            <div className="row">
              <button type="button" className="btn btn--ghost" onClick={() => dispatch({ type: 'cancelRotation' })}>Cancel</button>
              <button
                type="button"
                className="btn"
                onClick={() => {
                  const r = s.chosenRotation ?? 'normal';
                  api.rotate(r).then(
                    () => dispatch({ type: 'rotationApplied', rotation: r }),
                    () => dispatch({ type: 'rotationFailed' }),
                  );
                }}
              >
                Apply
              </button>
            </div>
          ) : (
            <button type="button" className="btn btn--go" onClick={() => dispatch({ type: 'checkConnection' })}>Looks Good!</button>
          )}
        </>
      );
    case 'checking_connection':
      return <Spinner label="Checking your connection..." />;
    case 'connected':
      return (
        <>
          <div className="big-emoji">✅</div>
          <h1>You're Connected!</h1>
          <button type="button" className="btn btn--go" onClick={() => dispatch({ type: 'register' })}>Continue</button>
        </>
      );
    case 'no_connection':
      return (
        <>
          <div className="big-emoji">📡</div>
          <h1>Oops! We need the internet!</h1>
          {s.message && <p className="error">{s.message}</p>}
          <div className="row">
            <button type="button" className="btn" onClick={() => dispatch({ type: 'checkConnection' })}>Plug in a Cable</button>
            <button type="button" className="btn" onClick={() => dispatch({ type: 'scanWifi' })}>Connect to WiFi</button>
          </div>
        </>
      );
    case 'scanning_wifi':
      return <Spinner label="Looking for WiFi networks..." />;
    case 'wifi_list':
    case 'connecting_wifi':
      if (s.step === 'connecting_wifi' && s.passwordFor === null) return <Spinner label="Connecting..." />;
      return (
        <>
          <h1>{s.networks.length ? 'Pick a WiFi Network!' : 'No networks found'}</h1>
          {s.message && <p className="error">{s.message}</p>}
          <ul className="list">
            {s.networks.map((n, i) => (
              <li key={`${n.ssid}-${i}`}>
                <button type="button" className="list__item" onClick={() => dispatch({ type: 'pickNetwork', network: n })}>
                  <span>{n.ssid}</span>
                  <span className="muted">{secured(n) ? '🔒 ' : ''}{n.signal}%</span>
                </button>
              </li>
            ))}
          </ul>
          {s.step === 'connecting_wifi' && <Spinner label="Connecting..." />}
          <button type="button" className="btn btn--ghost" onClick={() => dispatch({ type: 'scanWifi' })}>Scan Again</button>
        </>
      );
    case 'registering':
      return <Spinner label="Getting Ready..." />;
    case 'pending':
      return (
        <>
          <p className="lead">Your Kiosk Name:</p>
          <h1 className="friendly-name">{s.friendlyName}</h1>
          <p>Ask your administrator to approve this kiosk under this name in the admin console.</p>
          <Spinner label="Waiting for approval..." />
        </>
      );
    case 'syncing':
      return (
        <>
          <h1>Getting Everything Ready!</h1>
          <Spinner label="Saving your settings..." />
          <SyncProgressBar />
        </>
      );
    case 'complete':
      return (
        <>
          <p className="lead">All done!</p>
          <div className="big-emoji">🎉</div>
          <h1>All Done!</h1>
          <p className="lead">Your kiosk is ready to use!</p>
        </>
      );
    case 'error':
      return (
        <>
          <h1>Oops!</h1>
          <p className="error" role="alert">{s.error}</p>
          <button type="button" className="btn" onClick={() => dispatch({ type: 'retry' })}>Try Again</button>
        </>
      );
  }
}

export const KEEP_ROTATION_SECONDS = 15;

/** A turned screen may be unreadable: without a Keep within 15 seconds it turns back by itself. */
function KeepRotation({ previous, dispatch }: {
  previous: string;
  dispatch: React.Dispatch<Parameters<typeof enrolReducer>[1]>;
}) {
  const [left, setLeft] = useState(KEEP_ROTATION_SECONDS);
  const [reverting, setReverting] = useState(false);
  const revert = useCallback(() => {
    setReverting(true);
    // Back to where it was even when the command fails: the screen shows what the kiosk reports.
    const done = () => dispatch({ type: 'rotationReverted', rotation: previous });
    api.rotate(previous).then(done, done);
  }, [previous, dispatch]);
  useEffect(() => {
    if (reverting) return;
    if (left <= 0) {
      revert();
      return;
    }
    const t = setTimeout(() => setLeft(left - 1), 1000);
    return () => clearTimeout(t);
  }, [left, reverting, revert]);
  return (
    <Modal label="Keep this orientation?">
      <h2>Keep this orientation?</h2>
      <p>{reverting ? 'Turning back...' : `Turning back to ${previous} in ${left} seconds.`}</p>
      <div className="row">
        <button type="button" className="btn btn--ghost" disabled={reverting} onClick={revert}>Turn Back</button>
        <button type="button" className="btn btn--go" disabled={reverting} onClick={() => dispatch({ type: 'keepRotation' })}>Keep</button>
      </div>
    </Modal>
  );
}
