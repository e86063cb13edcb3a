export interface Health {
  status: string;
  version: string;
}

function isHealth(value: unknown): value is Health {
  if (typeof value !== 'object' || value === null) return false;
  const v = value as Record<string, unknown>;
  return typeof v.status === 'string' && typeof v.version === 'string';
}

/** Rejects on a network error, a non-2xx status or a reply of the wrong shape. */
export async function getHealth(signal?: AbortSignal): Promise<Health> {
  const res = await fetch('/api/health', signal ? { signal } : undefined);
  if (!res.ok) throw new Error(`GET /api/health: HTTP ${res.status}`);
  const body: unknown = await res.json();
  if (!isHealth(body)) throw new Error('GET /api/health: unexpected reply');
  return body;
}
