import { useEffect, useState } from 'react';
import { Outlet, useLocation, useNavigate } from 'react-router';
import { hasName, setCustomerName, useCustomerName } from '../shared/customer.ts';
import { useIdleTimeout } from '../shared/idle.ts';
import { IDLE_PROMPT_SECONDS, IDLE_TIMEOUT_MS } from '../shared/settings.ts';
import { NameDialog } from '../shared/widgets.tsx';
import { useRegistrationGuard } from '../shared/registrationGuard.ts';

export function NameBadge() {
  const name = useCustomerName();
  const [open, setOpen] = useState(false);
  const done = (text: string) => {
    setOpen(false);
    if (text.trim() !== '') setCustomerName(text.trim());
  };
  return (
    <div className="name-badge">
      {hasName(name) ? (
        <>
          <span>Hi, {name}! 👋</span>
          <button type="button" className="btn btn--small" onClick={() => setOpen(true)}>Change</button>
        </>
      ) : (
        <button type="button" className="btn btn--pulse" onClick={() => setOpen(true)}>Tap here to add your name!</button>
      )}
      {open && (
        <NameDialog
          title={hasName(name) ? 'Change Your Name' : "What's Your Name?"}
          initial={name ?? ''}
          limit={25}
          placeholder="Type your name here..."
          onClose={done}
        />
      )}
    </div>
  );
}

/** After a while without a touch past the attract screen, ask, then start over for the next customer. */
export function IdleReset() {
  const navigate = useNavigate();
  const [left, setLeft] = useState<number | null>(null);
  // A touch answers the question too.
  useIdleTimeout(IDLE_TIMEOUT_MS, () => setLeft(IDLE_PROMPT_SECONDS), () => setLeft(null));

  useEffect(() => {
    if (left === null) return;
    if (left <= 0) {
      setCustomerName(null);
      void navigate('/order', { replace: true });
      return;
    }
    const t = setTimeout(() => setLeft(left - 1), 1000);
    return () => clearTimeout(t);
  }, [left, navigate]);

  if (left === null) return null;
  // Above every dialog and layer of the screens: a customer in the name dialog must see it too.
  return (
    <div className="modal modal--top" role="alertdialog" aria-label="Are you still there?">
      <div className="modal__box">
        <h2>Are you still there?</h2>
        <p>Starting over in {left} seconds...</p>
        <button type="button" className="btn">I'm still here!</button>
      </div>
    </div>
  );
}

const IDLE_PATHS = /^\/order\/(name-entry|categories|products)(\/|$)/;

export function OrderFrame() {
  const ready = useRegistrationGuard('order');
  const { pathname } = useLocation();
  if (!ready) return <main className="screen screen--center"><p>Loading...</p></main>;
  const path = pathname.replace(/\/+$/, '');
  // The name is offered for change while ordering, not before it or after the order is placed; the
  // product screen has its own, next to the picture that shows it.
  const badge = path !== '/order' && path !== '/order/name-entry' && path !== '/order/thank-you' && !path.startsWith('/order/products');
  return (
    <>
      {badge && <NameBadge />}
      {IDLE_PATHS.test(path) && <IdleReset key={path} />}
      <Outlet />
    </>
  );
}
