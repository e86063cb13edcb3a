// This kiosk's orders: POST /api/process-order places one, GET /api/orders/status lists them with their upload.
import { asList, asObject, bool, num, str, strList, type Json } from './decode.ts';

export interface Order {
  id: number;
  product_id: string;
  customized_text: string[];
  customer_name: string;
  created_at: string;
  /** The record as the server sent it, handed back unchanged when printing. */
  raw: Json;
}

export interface OrderUploadEntry {
  id: number;
  kioskNumber: number;
  customerName: string;
  createdAt: string;
  uploaded: boolean;
}

export function decodeOrder(v: unknown): Order {
  const o = asObject(v, 'order');
  return {
    id: num(o, 'id') ?? 0,
    product_id: str(o, 'product_id') ?? '',
    customized_text: strList(o, 'customized_text'),
    customer_name: str(o, 'customer_name') ?? '',
    created_at: str(o, 'created_at') ?? '',
    raw: o,
  };
}

export function decodeOrderStatus(v: unknown): OrderUploadEntry[] {
  const o = asObject(v);
  const kioskNumber = num(o, 'kioskNumber') ?? 0;
  return asList(o.orders, (e) => decodeOrderUploadEntry(e, kioskNumber), 'orders');
}

function decodeOrderUploadEntry(v: unknown, kioskNumber: number): OrderUploadEntry {
  const o = asObject(v, 'order');
  return {
    id: num(o, 'id') ?? 0,
    kioskNumber,
    customerName: str(o, 'customerName') ?? '',
    createdAt: str(o, 'createdAt') ?? '',
    uploaded: bool(o, 'uploaded') ?? false,
  };
}
