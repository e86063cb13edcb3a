import { useState } from 'react';
import { useNavigate } from 'react-router';
import { setCustomerName } from '../shared/customer.ts';
import { ReceiptsPausedStrip, useReceiptsStopped } from '../shared/receipts.tsx';
import { OPERATOR_WORD } from '../shared/settings.ts';
import { NameKeyboard } from '../shared/widgets.tsx';

export const NAME_LIMIT = 25;

export function NameEntry() {
  const navigate = useNavigate();
  const [name, setName] = useState('');
  const receiptsStopped = useReceiptsStopped();

  const go = () => {
    const result = name.trim();
    if (result === '') return;
    if (result.toLowerCase() === OPERATOR_WORD.toLowerCase()) {
      setName('');
      void navigate('/setup');
      return;
    }
    setCustomerName(result);
    void navigate('/order/categories');
  };

  return (
    <main className="screen name-entry">
      {receiptsStopped && <ReceiptsPausedStrip />}
      <h1>What's your name?</h1>
      <div className="name-entry__display" aria-label="name">
        {name === '' ? <span className="muted">Type your name below ⬇️</span> : name}
      </div>
      <p className="name-count">{name.length}/25 letters</p>
      <NameKeyboard
        onKey={(ch) => setName((n) => (n.length < NAME_LIMIT ? n + ch : n))}
        onBackspace={() => setName((n) => n.slice(0, -1))}
        last={name.slice(-1)}
      />
      <div className="row">
        {name !== '' && (
          <button type="button" className="btn btn--ghost" onClick={() => setName('')}>Clear</button>
        )}
        {name !== '' && (
          <button type="button" className="btn btn--go" onClick={go}>Let's Go!</button>
        )}
      </div>
      <button
        type="button"
        className="btn btn--link"
        onClick={() => {
          setCustomerName(null);
          void navigate('/order/categories');
        }}
      >
        Skip for now
      </button>
    </main>
  );
}
