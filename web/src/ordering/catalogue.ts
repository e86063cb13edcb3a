import type { CSSProperties } from 'react';
import { ApiError, api } from '../api/client.ts';
import type { Manifest } from '../api/manifest.ts';

/** Route loader: the catalogue is read afresh for each screen. */
export async function manifestLoader(): Promise<Manifest> {
  try {
    return await api.manifest();
  } catch (err) {
    if (err instanceof ApiError && err.status !== null) {
      throw new Response(null, { status: err.status, statusText: err.serverError ?? err.message });
    }
    throw err;
  }
}

export function backdrop(own: { backgroundColor?: string | undefined; backgroundImage?: string | undefined }, m: Manifest): CSSProperties {
  const image = own.backgroundImage ?? m.backgroundImage;
  return {
    backgroundColor: own.backgroundColor ?? m.backgroundColor ?? '#1a1a3a',
    ...(image ? { backgroundImage: `url("${image}")`, backgroundSize: 'cover', backgroundPosition: 'center' } : {}),
  };
}
