import { useEffect, useState } from 'react';
import { useNavigate, useSearchParams } from 'react-router';
import { api } from '../api/client.ts';
import { orderRef } from '../shared/format.ts';
import { useGuardedLoad } from '../shared/load.ts';
import { receiptsStopped } from '../shared/receipts.tsx';

const RETURN_SECONDS = 10;
// Long enough to read the number out, or to note it, when no receipt came.
const RETURN_SECONDS_WITHOUT_RECEIPT = 30;

export function ThankYou() {
  const navigate = useNavigate();
  const [params] = useSearchParams();
  const orderId = params.get('orderId');
  const [left, setLeft] = useState(RETURN_SECONDS);
  const [kioskNumber, setKioskNumber] = useState<number | null>(null);
  const [noReceipt, setNoReceipt] = useState(false);

  // The reference staff look orders up by, and whether the receipt printer says it could not print.
  useGuardedLoad(api.status, (s) => setKioskNumber(s.kioskNumber ?? null));
  useGuardedLoad(api.diagnostics, (d) => {
    if (!receiptsStopped(d)) return;
    setNoReceipt(true);
    setLeft(RETURN_SECONDS_WITHOUT_RECEIPT);
  });

  useEffect(() => {
    if (left <= 0) {
      void navigate('/', { replace: true });
      return;
    }
    const t = setTimeout(() => setLeft(left - 1), 1000);
    return () => clearTimeout(t);
  }, [left, navigate]);

  const reference = orderId === null ? null : kioskNumber === null ? `#${orderId}` : orderRef(kioskNumber, Number(orderId));
  return (
    <main className="screen screen--center thank-you">
      <div className="big-emoji">🎉</div>
      <h1>Thank You for Your Order!</h1>
      {reference !== null && (
        <div className="order-ref">
          <p className="lead">Your order number</p>
          <p className="order-ref__number" aria-label="order number">{reference}</p>
        </div>
      )}
      {noReceipt ? (
        <p className="strip strip--bad" role="alert">
          Your receipt couldn't print — tell staff your order number {reference ?? ''}
        </p>
      ) : (
        <>
          {orderId !== null && <p className="lead">Order #{orderId} has been placed successfully</p>}
          <p className="lead">Please take your receipt to the till</p>
        </>
      )}
      <p className="muted">Automatically returning to home page in {left} seconds...</p>
      <button type="button" className="btn" onClick={() => void navigate('/', { replace: true })}>Start New Order</button>
    </main>
  );
}
