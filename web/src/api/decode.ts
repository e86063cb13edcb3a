// Reply decoding, one rule for every route: unknown keys are ignored, a missing key or null
// leaves the field empty, and a value of the wrong type rejects the whole reply.

export class DecodeError extends Error {}

export type Json = Record<string, unknown>;

export function asObject(value: unknown, what = 'reply'): Json {
  if (typeof value !== 'object' || value === null || Array.isArray(value)) {
    throw new DecodeError(`${what}: expected an object`);
  }
  return value as Json;
}

export function asList<T>(value: unknown, item: (v: unknown) => T, what = 'reply'): T[] {
  if (value === undefined || value === null) return [];
  if (!Array.isArray(value)) throw new DecodeError(`${what}: expected a list`);
  return value.map(item);
}

function typed<T>(o: Json, key: string, type: string): T | undefined {
  const v = o[key];
  if (v === undefined || v === null) return undefined;
  if (typeof v !== type) throw new DecodeError(`"${key}": expected a ${type}`);
  return v as T;
}

export const str = (o: Json, key: string): string | undefined => typed<string>(o, key, 'string');
export const num = (o: Json, key: string): number | undefined => typed<number>(o, key, 'number');
export const bool = (o: Json, key: string): boolean | undefined => typed<boolean>(o, key, 'boolean');
export const strList = (o: Json, key: string): string[] =>
  asList(o[key], (v) => {
    if (typeof v !== 'string') throw new DecodeError(`"${key}": expected texts`);
    return v;
  }, key);

/** The `{"success": ...}` reply of an action. */
export function decodeSuccess(v: unknown): { success: boolean } {
  return { success: bool(asObject(v), 'success') ?? false };
}

/** A reply whose body the screen does not read. */
export function decodeNothing(): null {
  return null;
}
