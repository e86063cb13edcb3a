import { useCallback, useEffect, useRef, useState } from 'react';
import { useNavigate, useParams } from 'react-router';
import { ApiError, api, errorText } from '../api/client.ts';
import type { Region } from '../api/manifest.ts';
import type { LookedUpOrder } from '../api/printKiosk.ts';
import { drawName, fitImage } from '../shared/fitText.ts';
import { useInactivityTimer } from '../shared/idle.ts';
import { localTime, money, orderRef } from '../shared/format.ts';
import { scaleRegion, useImage } from '../shared/productImage.ts';
import { Spinner } from '../shared/widgets.tsx';
import { usePrintContext } from './PrintFrame.tsx';

export const INACTIVITY_MS = 60_000;

function OrderPreview({ src, region, name }: { src: string; region: Region; name: string }) {
  const load = useImage(src);
  const img = load.kind === 'ok' ? load.img : null;
  const canvas = useRef<HTMLCanvasElement>(null);
  useEffect(() => {
    const ctx = canvas.current?.getContext('2d');
    if (!ctx || !img) return;
    const size = fitImage(img.naturalWidth, img.naturalHeight, 380, Infinity);
    const k = size.width / img.naturalWidth;
    ctx.drawImage(img, 0, 0, size.width, size.height);
    drawName(ctx, name, scaleRegion(region, k, k), region.color ?? 'black', 10);
  }, [img, region, name]);
  if (load.kind === 'failed') return null;
  if (!img) return <Spinner />;
  return (
    <canvas ref={canvas} className="order-preview" width={380} height={(img.naturalHeight * 380) / img.naturalWidth} />
  );
}

function adminNotFound(reply: unknown): boolean {
  return typeof reply === 'object' && reply !== null && (reply as Record<string, unknown>).adminNotFound === true;
}

/** Why a lookup failed, in words for the person at the counter. */
export function lookupFailure(err: unknown, kiosk: number, orderId: number): string {
  const ref = orderRef(kiosk, orderId);
  const status = err instanceof ApiError ? err.status : undefined;
  if (status === 404) return `Order ${ref} wasn't found. Check the number on the receipt.`;
  if (status === 502) return `Kiosk ${kiosk} answered with an error, and the admin service does not have order ${ref} yet. Try again in a minute.`;
  if (status === 503 && err instanceof ApiError && adminNotFound(err.reply)) {
    return `Kiosk ${kiosk} can't be reached, and the admin service doesn't have order ${ref} yet. Check that kiosk ${kiosk} is on, then try again.`;
  }
  if (status === 503) return `Neither kiosk ${kiosk} nor the admin service answered. Check the network, then try again.`;
  if (status === null) return 'This kiosk\'s own program did not answer. Try again in a moment.';
  return errorText(err, 'Failed to look up order');
}

type View =
  | { kind: 'loading' }
  | { kind: 'error'; text: string }
  | { kind: 'order'; data: LookedUpOrder; printing: boolean; printed: boolean };

export function OrderDetails() {
  const params = useParams();
  const navigate = useNavigate();
  const kiosk = params.kioskNumber ? parseInt(params.kioskNumber, 10) || 0 : 0;
  const orderId = parseInt(params.orderId ?? '', 10);
  const [view, setView] = useState<View>({ kind: 'loading' });
  const { error: scanError } = usePrintContext();
  // Started again by each lookup result and at both ends of a print, not by touches.
  const restartIdle = useInactivityTimer(INACTIVITY_MS, () => void navigate('/print', { replace: true }));

  const lookup = useCallback(() => {
    if (!orderId) {
      setView({ kind: 'error', text: 'Invalid order ID' });
      return;
    }
    setView({ kind: 'loading' });
    api.lookupOrder(kiosk, orderId).then(
      (data) => setView({ kind: 'order', data, printing: false, printed: false }),
      (err: unknown) => setView({ kind: 'error', text: lookupFailure(err, kiosk, orderId) }),
    ).finally(restartIdle);
  }, [kiosk, orderId, restartIdle]);
  useEffect(lookup, [lookup]);

  const print = async (data: LookedUpOrder) => {
    restartIdle();
    setView({ kind: 'order', data, printing: true, printed: false });
    try {
      await api.printOrder(data.order, data.rawProduct, kiosk);
      setView({ kind: 'order', data, printing: false, printed: true });
    } catch (err) {
      setView({ kind: 'error', text: errorText(err, 'Failed to print receipt') });
    }
    restartIdle();
  };

  return (
    <main className="screen order-details">
      <h1>Order Details</h1>
      {scanError && <p className="error" role="alert">{scanError}</p>}
      {view.kind === 'loading' && <Spinner label="Looking up order..." />}
      {view.kind === 'error' && (
        <div className="panel">
          <p className="error" role="alert">{view.text}</p>
          <button type="button" className="btn" onClick={lookup}>Try Again</button>
        </div>
      )}
      {view.kind === 'order' && <OrderView view={view} kiosk={kiosk} onPrint={() => void print(view.data)} />}
      <footer className="bottom-bar bottom-bar--wide">
        <button type="button" className="btn btn--next" onClick={() => void navigate('/print')}>Next order</button>
      </footer>
    </main>
  );
}

function OrderView({ view, kiosk, onPrint }: {
  view: Extract<View, { kind: 'order' }>;
  kiosk: number;
  onPrint: () => void;
}) {
  const { order, product } = view.data;
  const rows: [string, string][] = [['Order', orderRef(kiosk, order.id)]];
  if (order.customer_name) rows.push(['Customer', order.customer_name]);
  rows.push(['Product', product.name ?? '']);
  if ((product.price ?? 0) > 0) rows.push(['Price', money(product.price ?? 0)]);
  if (order.customized_text.length > 0) rows.push(['Customization', order.customized_text.join('\n')]);
  rows.push(['Date', localTime(order.created_at)]);
  return (
    <div className="panel">
      {product.productImage && product.configureRegion && order.customer_name && (
        <OrderPreview src={product.productImage} region={product.configureRegion} name={order.customer_name} />
      )}
      <dl className="rows">
        {rows.map(([k, v]) => (
          <div key={k} className="rows__row">
            <dt>{k}</dt>
            <dd>{v}</dd>
          </div>
        ))}
      </dl>
      <button type="button" className="btn btn--go" disabled={view.printing || view.printed} onClick={onPrint}>
        {view.printing ? <span className="spinner spinner--small" aria-label="printing" /> : view.printed ? 'Printed' : 'Print'}
      </button>
    </div>
  );
}
