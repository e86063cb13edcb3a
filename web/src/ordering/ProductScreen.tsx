import { useRef, useState } from 'react';
import { useLoaderData, useNavigate, useParams } from 'react-router';
import { api, errorText, unreachable } from '../api/client.ts';
import type { Manifest } from '../api/manifest.ts';
import { hasName, setCustomerName, useCustomerName } from '../shared/customer.ts';
import { money } from '../shared/format.ts';
import { BackButton, Modal, NameDialog, Spinner } from '../shared/widgets.tsx';
import { backdrop } from './catalogue.ts';
import { Preview } from './Preview.tsx';

const clock = () => Date.now();

export function ProductScreen() {
  const manifest = useLoaderData<Manifest>();
  const { id } = useParams();
  const navigate = useNavigate();
  const name = useCustomerName();
  const [editing, setEditing] = useState(false);
  // What the sheet holds while the customer types, drawn into the preview key by key.
  const [draft, setDraft] = useState<string | null>(null);
  const [reminder, setReminder] = useState(false);
  const [placing, setPlacing] = useState(false);
  const [alert, setAlert] = useState<string | null>(null);
  const lastTap = useRef(-Infinity);

  const product = manifest.products.find((p) => p.id === id);
  if (!product) {
    return (
      <main className="screen screen--center">
        <h1>Product not found</h1>
        <BackButton />
      </main>
    );
  }

  const place = async () => {
    const now = clock();
    if (now - lastTap.current < 1000) return;
    lastTap.current = now;
    if (!hasName(name)) {
      setReminder(true);
      return;
    }
    setPlacing(true);
    try {
      const order = await api.placeOrder(product.id, name);
      void navigate(`/order/thank-you?orderId=${order.id}`, { replace: true });
    } catch (err) {
      setAlert(
        unreachable(err)
          ? 'Failed to place order. Please check your connection and try again.'
          : `Failed to place order: ${errorText(err, 'Order placement failed')}`,
      );
    } finally {
      setPlacing(false);
    }
  };

  const edit = () => {
    setDraft(name ?? '');
    setEditing(true);
  };
  const shown = editing ? (draft ?? '') : (name ?? '');

  return (
    <main className={`screen product${editing ? ' product--editing' : ''}`} style={backdrop(product, manifest)}>
      {product.headerImage && <img className="header-image" src={product.headerImage} alt="" />}
      {product.productImage && (
        <Preview
          src={product.productImage}
          region={product.configureRegion}
          name={hasName(shown) ? shown.trim() : 'Your name here'}
          onEdit={edit}
        />
      )}
      {!editing && (product.name || product.price !== undefined) && (
        <p className="product-caption">
          {product.name}
          {product.name && product.price !== undefined && ' · '}
          {product.price !== undefined && money(product.price)}
        </p>
      )}
      {!editing && (
        <div className="name-badge name-badge--inline">
          {hasName(name) ? (
            <>
              <span>Hi, {name}! 👋</span>
              <button type="button" className="btn btn--small" onClick={edit}>Change</button>
            </>
          ) : (
            <button type="button" className="btn btn--pulse" onClick={edit}>Tap here to add your name!</button>
          )}
        </div>
      )}
      {!editing && <footer className="bottom-bar">
        <BackButton />
        <button type="button" className="btn btn--order" disabled={placing} onClick={() => void place()}>
          {placing ? 'PLACING ORDER...' : 'PLACE ORDER'}
        </button>
      </footer>}
      {editing && (
        <NameDialog
          sheet
          title="Edit Your Name"
          initial={name ?? ''}
          limit={20}
          onChange={setDraft}
          onClose={(text) => {
            setEditing(false);
            setDraft(null);
            if (text.trim() !== '') setCustomerName(text.trim());
          }}
        />
      )}
      {reminder && (
        <Modal label="Add your name" onDismiss={() => setReminder(false)}>
          <h2>Don't forget your name! ✏️</h2>
          <p>Tap the picture to add your name before you place the order.</p>
          <button type="button" className="btn" onClick={() => setReminder(false)}>OK, Got it! 👍</button>
        </Modal>
      )}
      {placing && (
        // Blocks every tap (BACK, the name badge) until the kiosk answers, and says what is going on.
        <div className="status-layer" aria-live="polite">
          <Spinner label="Placing your order..." />
        </div>
      )}
      {alert && (
        <Modal label="Order failed" onDismiss={() => setAlert(null)}>
          <p role="alert">{alert}</p>
          <button type="button" className="btn" onClick={() => setAlert(null)}>OK</button>
        </Modal>
      )}
    </main>
  );
}
