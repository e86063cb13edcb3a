import { api } from '../api/client.ts';
import { localTime, orderRef } from '../shared/format.ts';
import { Spinner } from '../shared/widgets.tsx';
import { useLoad } from '../shared/load.ts';

export function KiosksTab() {
  const [s] = useLoad(api.kiosks);
  if (s.kind === 'loading') return <Spinner />;
  if (s.kind === 'failed') return <p className="error">Failed to load kiosks</p>;
  if (s.value.length === 0) return <p>No order kiosks configured</p>;
  return (
    <ul className="list">
      {s.value.map((k) => (
        <li key={k.kioskNumber} className="list__item">
          <strong>Kiosk {k.kioskNumber}</strong>
          <span className="muted">{k.address}</span>
          <span className={`badge ${k.online ? 'badge--ok' : 'badge--bad'}`}>{k.online ? 'Online' : 'Offline'}</span>
        </li>
      ))}
    </ul>
  );
}

export function OrdersTab() {
  const [s] = useLoad(api.orderStatus);
  if (s.kind === 'loading') return <Spinner />;
  if (s.kind === 'failed') return <p className="error">Failed to load orders</p>;
  const orders = s.value;
  const uploaded = orders.filter((o) => o.uploaded).length;
  return (
    <>
      <div className="stats">
        <div><span>Total</span><strong>{orders.length}</strong></div>
        <div><span>Uploaded</span><strong>{uploaded}</strong></div>
        <div><span>Pending</span><strong>{orders.length - uploaded}</strong></div>
      </div>
      {orders.length === 0 ? (
        <p>No orders on this kiosk</p>
      ) : (
        <ul className="list">
          {orders.map((o) => (
            <li key={o.id} className="list__item">
              <strong>{orderRef(o.kioskNumber, o.id)}</strong>
              <span>{o.customerName || 'No name'}</span>
              <span className="muted">{localTime(o.createdAt)}</span>
              <span className={`badge ${o.uploaded ? 'badge--ok' : 'badge--warn'}`}>{o.uploaded ? 'Uploaded' : 'Pending'}</span>
            </li>
          ))}
        </ul>
      )}
    </>
  );
}
