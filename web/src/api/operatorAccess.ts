// /api/operator: whether setup asks for a PIN, and a PIN check's outcome.
import { asObject, bool, DecodeError, num, str, type Json } from './decode.ts';

/** Whether the setup screen asks for an operator PIN: "none" (no PIN set), "set", or "unavailable" (its file cannot be used). */
export interface OperatorStatus {
  pin: 'none' | 'set' | 'unavailable';
  retryAfterSeconds: number;
}

export function decodeOperatorStatus(v: unknown): OperatorStatus {
  const o = asObject(v);
  const pin = str(o, 'pin');
  return {
    pin: pin === 'none' || pin === 'set' ? pin : 'unavailable',
    retryAfterSeconds: num(o, 'retryAfterSeconds') ?? 0,
  };
}

/** A PIN check's outcome: open (with or without a PIN set), wrong, refused for a while, or not checkable. */
export type PinOutcome =
  | { kind: 'open'; pinSet: boolean }
  | { kind: 'wrong'; attemptsLeft: number }
  | { kind: 'locked'; retryAfterSeconds: number }
  | { kind: 'unavailable' };

export function decodePinOpen(v: unknown): PinOutcome {
  const o = asObject(v);
  if (bool(o, 'success') !== true) throw new DecodeError('"success": expected true');
  return { kind: 'open', pinSet: bool(o, 'pinSet') ?? true };
}

/** The refusals of POST /api/operator/verify, from the reply of a failed call (null for any other failure). */
export function decodePinRefusal(status: number | null, reply: unknown): PinOutcome | null {
  const o = typeof reply === 'object' && reply !== null && !Array.isArray(reply) ? (reply as Json) : {};
  if (status === 401) return { kind: 'wrong', attemptsLeft: num(o, 'attemptsLeft') ?? 0 };
  if (status === 429) return { kind: 'locked', retryAfterSeconds: num(o, 'retryAfterSeconds') ?? 300 };
  if (status === 503) return { kind: 'unavailable' };
  return null;
}
