import { useRef, useState, type ReactNode, type TouchEvent } from 'react';
import { Link, useNavigate } from 'react-router';

/** A key that reacts on touch end (and on click for a mouse), without the browser's own touch handling. */
export function Key({ onPress, className, children, label }: {
  onPress: () => void;
  className?: string;
  children: ReactNode;
  label?: string;
}) {
  const touchEnd = (e: TouchEvent) => {
    e.preventDefault();
    onPress();
  };
  return (
    <button type="button" className={`key ${className ?? ''}`} onTouchEnd={touchEnd} onClick={onPress} aria-label={label}>
      {children}
    </button>
  );
}

const NAME_ROWS = ['QWERTYUIOP', "ASDFGHJKL'", 'ZXCVBNM-'];
/** What a screen reader calls the keys that are no letter. */
const KEY_NAMES: Record<string, string> = { "'": 'apostrophe', '-': 'hyphen' };

/**
 * The accented capitals of each letter in the Latin alphabets of the UK, Irish and EU languages
 * (Welsh Ŵ and Ŷ, Maltese Ġ and Ħ, Romanian Ș and Ț, Danish Æ and Ø, French Œ among them).
 */
export const ACCENTS: Record<string, string> = {
  A: 'ÁÀÂÄÃÅĀĂĄÆ',
  C: 'ÇĆČ',
  D: 'ĎĐ',
  E: 'ÉÈÊËĒĖĘĚ',
  G: 'Ġ',
  H: 'Ħ',
  I: 'ÍÌÎÏĪĮ',
  L: 'ĹĽŁ',
  N: 'ÑŃŇ',
  O: 'ÓÒÔÖÕŐØŒ',
  R: 'ŔŘ',
  S: 'ŚŠȘŞ',
  T: 'ŤȚŢ',
  U: 'ÚÙÛÜŪŮŰŲ',
  W: 'ŴẀẂẄ',
  Y: 'ÝŸŶỲ',
  Z: 'ŹŻŽ',
};

/** The accented forms offered for a letter, itself plain or accented; empty for anything else. */
export function accentsOf(letter: string | undefined): string[] {
  if (!letter) return [];
  const own = ACCENTS[letter];
  if (own) return [...own];
  const base = Object.entries(ACCENTS).find(([, accented]) => accented.includes(letter));
  return base ? [base[0], ...base[1]].filter((c) => c !== letter) : [];
}

/**
 * Letters, apostrophe, hyphen and space, and a visible accent key: it offers the accented capitals of
 * the last letter (`last`, the text's last character), and the one chosen takes its place. A long
 * press alone is found by few customers, so the accents have a key of their own.
 */
export function NameKeyboard({ onKey, onBackspace, last }: {
  onKey: (ch: string) => void;
  onBackspace: () => void;
  last?: string;
}) {
  const [accentsOpen, setAccentsOpen] = useState(false);
  const accents = accentsOf(last);
  const type = (ch: string) => {
    setAccentsOpen(false);
    onKey(ch);
  };
  return (
    <div className="keyboard">
      {accentsOpen && accents.length > 0 && (
        <div className="keyboard__row keyboard__accents" role="group" aria-label={`accents of ${last}`}>
          {accents.map((ch) => (
            <Key
              key={ch}
              onPress={() => {
                setAccentsOpen(false);
                onBackspace();
                onKey(ch);
              }}
            >{ch}</Key>
          ))}
        </div>
      )}
      {NAME_ROWS.map((row) => (
        <div className="keyboard__row" key={row}>
          {[...row].map((ch) => (
            <Key key={ch} onPress={() => type(ch)} {...(KEY_NAMES[ch] ? { label: KEY_NAMES[ch] } : {})}>{ch}</Key>
          ))}
        </div>
      ))}
      <div className="keyboard__row">
        <Key
          className={`key--accent${accentsOpen ? ' key--on' : ''}${accents.length === 0 ? ' key--off' : ''}`}
          onPress={() => setAccentsOpen((open) => accents.length > 0 && !open)}
          label="É Ñ Ł accents"
        >É Ñ Ł</Key>
        <Key className="key--wide" onPress={() => type(' ')} label="space">SPACE</Key>
        <Key
          className="key--back"
          onPress={() => {
            setAccentsOpen(false);
            onBackspace();
          }}
          label="backspace"
        >⌫</Key>
      </div>
    </div>
  );
}

export function Modal({ onDismiss, children, label }: { onDismiss?: () => void; children: ReactNode; label: string }) {
  return (
    <div className="modal" role="dialog" aria-label={label} onClick={(e) => e.target === e.currentTarget && onDismiss?.()}>
      <div className="modal__box">{children}</div>
    </div>
  );
}

/**
 * The name's keyboard with its field. As a dialog it covers the screen; as a sheet (`sheet`) it stands
 * in the page's flow at the bottom, so what is above it, a preview say, stays in view, and `onChange`
 * hears each key.
 */
export function NameDialog({ title, initial = '', limit = 20, placeholder = 'Type your name...', onClose, onChange, sheet = false }: {
  title: string;
  initial?: string;
  limit?: number;
  placeholder?: string;
  onClose: (text: string) => void;
  onChange?: (text: string) => void;
  sheet?: boolean;
}) {
  // A longer name from another screen stays whole until the customer edits it.
  const [text, setText] = useState(initial);
  // Two edits in one tap (an accent replaces the last letter) build on each other.
  const latest = useRef(initial);
  const edit = (next: (t: string) => string) => {
    const out = next(latest.current);
    if (out === latest.current) return;
    latest.current = out;
    setText(out);
    onChange?.(out);
  };
  const close = () => onClose(text);
  const body = (
    <>
      <button type="button" className="modal__close" aria-label="close" onClick={close}>✕</button>
      <h2>{title}</h2>
      <textarea className="name-field" aria-label="name" rows={sheet ? 1 : 2} readOnly value={text} placeholder={placeholder} />
      <p className="name-count">{text.length}/{limit}</p>
      {!sheet && <p className="hint">🌟 Tap the letters to spell your name! 🌟</p>}
      <NameKeyboard
        onKey={(ch) => edit((t) => (t.length < limit ? t + ch : t))}
        onBackspace={() => edit((t) => t.slice(0, -1))}
        last={text.slice(-1)}
      />
      <div className="row">
        <button type="button" className="btn btn--ghost" onClick={() => edit(() => '')}>Clear</button>
        <button type="button" className="btn btn--go" onClick={close}>I'm Done!</button>
      </div>
    </>
  );
  if (sheet) {
    return (
      <section className="sheet" role="dialog" aria-label={title}>
        {body}
      </section>
    );
  }
  return (
    <Modal label={title} onDismiss={close}>
      {body}
    </Modal>
  );
}

export function BackButton() {
  const navigate = useNavigate();
  return (
    <button type="button" className="btn btn--back" onClick={() => void navigate(-1)}>BACK</button>
  );
}

/** A link tile that shrinks while pressed and shows a ripple where it was touched. */
export function TouchTile({ to, children, label }: { to: string; children: ReactNode; label?: string }) {
  const [ripples, setRipples] = useState<{ id: number; x: number; y: number }[]>([]);
  const press = (x: number, y: number, el: HTMLElement) => {
    const box = el.getBoundingClientRect();
    const id = Date.now() + Math.random();
    setRipples((r) => [...r, { id, x: x - box.left, y: y - box.top }]);
    setTimeout(() => setRipples((r) => r.filter((p) => p.id !== id)), 600);
    navigator.vibrate?.(10);
  };
  return (
    <Link
      to={to}
      className="tile"
      aria-label={label}
      onPointerDown={(e) => press(e.clientX, e.clientY, e.currentTarget)}
    >
      {children}
      {ripples.map((p) => (
        <span key={p.id} className="ripple" style={{ left: p.x, top: p.y }} />
      ))}
    </Link>
  );
}

export function Spinner({ label }: { label?: string }) {
  return (
    <div className="spinner-wrap" role="status">
      <span className="spinner" />
      {label && <p>{label}</p>}
    </div>
  );
}
