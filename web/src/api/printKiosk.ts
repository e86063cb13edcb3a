// The print kiosk's view of the order kiosks: GET /api/lookup-order and GET /api/kiosks.
import { asObject, bool, num, str, type Json } from './decode.ts';
import { decodeProduct, type Product } from './manifest.ts';
import { decodeOrder, type Order } from './orders.ts';

export interface LookedUpOrder {
  order: Order;
  product: Product;
  rawProduct: Json;
}

export interface OrderKioskStatus {
  kioskNumber: number;
  address: string;
  online: boolean;
}

export function decodeLookup(v: unknown): LookedUpOrder {
  const o = asObject(v);
  const rawProduct = asObject(o.product ?? {}, 'product');
  return { order: decodeOrder(o.order), product: decodeProduct(rawProduct), rawProduct };
}

export function decodeOrderKiosk(v: unknown): OrderKioskStatus {
  const o = asObject(v, 'kiosk');
  return {
    kioskNumber: num(o, 'kioskNumber') ?? 0,
    address: str(o, 'address') ?? '',
    online: bool(o, 'online') ?? false,
  };
}
