// GET /api/printers: the printers the kiosk found.
import { asObject, str } from './decode.ts';

export interface Printer {
  name: string;
  type: string;
  status: string;
  description: string;
}

export function decodePrinter(v: unknown): Printer {
  const o = asObject(v, 'printer');
  return {
    name: str(o, 'name') ?? '',
    type: str(o, 'type') ?? '',
    status: str(o, 'status') ?? '',
    description: str(o, 'description') ?? '',
  };
}
