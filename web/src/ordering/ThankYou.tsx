import { useEffect, useState } from 'react';
import { useNavigate, useSearchParams } from 'react-router';

export function ThankYou() {
  const navigate = useNavigate();
  const [params] = useSearchParams();
  const orderId = params.get('orderId');
  const [left, setLeft] = useState(10);

  useEffect(() => {
    if (left <= 0) {
      void navigate('/', { replace: true });
      return;
    }
    const t = setTimeout(() => setLeft(left - 1), 1000);
    return () => clearTimeout(t);
  }, [left, navigate]);

  return (
    <main className="screen screen--center thank-you">
      <div className="big-emoji">🎉</div>
      <h1>Thank You for Your Order!</h1>
      {orderId !== null && <p className="lead">Order #{orderId} has been placed successfully</p>}
      <p className="lead">Please take your receipt to the till</p>
      <p className="muted">Automatically returning to home page in {left} seconds...</p>
      <button type="button" className="btn" onClick={() => void navigate('/', { replace: true })}>Start New Order</button>
    </main>
  );
}
