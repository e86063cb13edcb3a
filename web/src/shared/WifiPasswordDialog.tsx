import { useState } from 'react';
import { Key, Modal } from './widgets.tsx';

export const LAYOUTS = {
  abc: ['qwertyuiop', 'asdfghjkl', 'zxcvbnm'],
  ABC: ['QWERTYUIOP', 'ASDFGHJKL', 'ZXCVBNM'],
  '123': ['1234567890', '-/:;()$&@"', ".,?!'_"],
  '#+=': ['[]{}#%^*+=', '\\|~<>€£¥•', '.,?!`'],
} as const;
export type Layout = keyof typeof LAYOUTS;

/** The dialog is mounted afresh for each network, so the field always starts empty. */
export function WifiPasswordDialog({ ssid, busy, onConnect, onCancel }: {
  ssid: string;
  busy: boolean;
  onConnect: (password: string) => void;
  onCancel: () => void;
}) {
  const [password, setPassword] = useState('');
  const [shown, setShown] = useState(false);
  const [layout, setLayout] = useState<Layout>('abc');
  const cancel = () => {
    if (!busy) onCancel();
  };
  return (
    <Modal label={`WiFi password for ${ssid}`} onDismiss={cancel}>
      <h2>Connect to {ssid}</h2>
      <div className="row">
        <input
          className="password-field"
          aria-label="password"
          type={shown ? 'text' : 'password'}
          readOnly
          value={password}
        />
        <button type="button" className="btn btn--ghost" onClick={() => setShown((s) => !s)}>
          {shown ? 'Hide' : 'Show'}
        </button>
      </div>
      <div className="keyboard">
        {LAYOUTS[layout].map((row) => (
          <div className="keyboard__row" key={row}>
            {[...row].map((ch) => (
              <Key key={ch} onPress={() => setPassword((p) => p + ch)}>{ch}</Key>
            ))}
          </div>
        ))}
        <div className="keyboard__row">
          {(Object.keys(LAYOUTS) as Layout[]).map((l) => (
            <Key key={l} className={l === layout ? 'key--on' : ''} onPress={() => setLayout(l)} label={`layout ${l}`}>{l}</Key>
          ))}
          <Key className="key--wide" onPress={() => setPassword((p) => p + ' ')} label="space">space</Key>
          <Key className="key--back" onPress={() => setPassword((p) => p.slice(0, -1))} label="backspace">⌫</Key>
        </div>
      </div>
      <div className="row">
        <button type="button" className="btn btn--ghost" disabled={busy} onClick={cancel}>Cancel</button>
        <button type="button" className="btn" disabled={busy || password.trim() === ''} onClick={() => onConnect(password)}>
          {busy ? 'Connecting...' : 'Connect'}
        </button>
      </div>
    </Modal>
  );
}
