// Enrolment: GET /api/status (enrolled or not, catalogue or not) and the /api/registration steps.
import { asObject, bool, num, str } from './decode.ts';

export interface KioskStatus {
  needsRegistration: boolean;
  /** Enrolled (settings stored); with `hasManifest` false it waits for its first catalogue. */
  isConfigured: boolean;
  hasManifest: boolean;
  kioskType?: string | undefined;
  kioskNumber?: number | undefined;
}

export interface RegistrationStart {
  authKey: string;
  friendlyName: string;
}

export interface RegistrationStatus {
  status: string;
  apiKey: string;
  siteId: string;
  kioskType: string;
  kioskNumber: number;
}

export function decodeKioskStatus(v: unknown): KioskStatus {
  const o = asObject(v);
  return {
    needsRegistration: bool(o, 'needsRegistration') ?? false,
    isConfigured: bool(o, 'isConfigured') ?? false,
    hasManifest: bool(o, 'hasManifest') ?? false,
    kioskType: str(o, 'kioskType'),
    kioskNumber: num(o, 'kioskNumber'),
  };
}

export function decodeRegistrationStart(v: unknown): RegistrationStart {
  const o = asObject(v);
  return { authKey: str(o, 'authKey') ?? '', friendlyName: str(o, 'friendlyName') ?? '' };
}

export function decodeRegistrationStatus(v: unknown): RegistrationStatus {
  const o = asObject(v);
  return {
    status: str(o, 'status') ?? '',
    apiKey: str(o, 'apiKey') ?? '',
    siteId: str(o, 'siteId') ?? '',
    kioskType: str(o, 'kioskType') ?? '',
    kioskNumber: num(o, 'kioskNumber') ?? 0,
  };
}
