// GET /api/health: the program's version, and which run of it answers.
import { asObject } from './decode.ts';

/** The reply header that names one run of the program. */
export const INSTANCE_HEADER = 'X-Kiosk-Instance';

export interface Health {
  version: string;
  /** The run answering; null when the reply does not say. */
  instance: string | null;
}

export function decodeHealth(v: unknown, headers: Headers): Health {
  return { version: String(asObject(v).version ?? ''), instance: headers.get(INSTANCE_HEADER) };
}
