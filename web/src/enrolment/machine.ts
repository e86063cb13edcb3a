import type { WiFiNetwork } from '../api/network.ts';
import type { RegistrationStatus } from '../api/registration.ts';
import { joinable, secured } from '../shared/wifi.ts';

export type Step =
  | 'welcome'
  | 'screen_rotation'
  | 'checking_connection'
  | 'connected'
  | 'no_connection'
  | 'scanning_wifi'
  | 'wifi_list'
  | 'connecting_wifi'
  | 'registering'
  | 'pending'
  | 'syncing'
  | 'complete'
  | 'error';

export const ROTATIONS = ['normal', 'left', 'right', 'inverted'] as const;

export interface EnrolState {
  step: Step;
  rotationLoaded: boolean;
  currentRotation: string;
  chosenRotation: string | null;
  /** After an apply, the rotation to go back to unless the new one is kept in time. */
  previousRotation: string | null;
  networks: WiFiNetwork[];
  passwordFor: string | null;
  connecting: { ssid: string; password: string } | null;
  message: string | null;
  authKey: string;
  friendlyName: string;
  approval: Omit<RegistrationStatus, 'status'> | null;
  error: string;
}

export const initialState: EnrolState = {
  step: 'welcome',
  rotationLoaded: false,
  currentRotation: 'normal',
  chosenRotation: null,
  previousRotation: null,
  networks: [],
  passwordFor: null,
  connecting: null,
  message: null,
  authKey: '',
  friendlyName: '',
  approval: null,
  error: '',
};

export type EnrolEvent =
  | { type: 'start' }
  | { type: 'rotationLoaded'; rotation: string }
  | { type: 'chooseRotation'; rotation: string }
  | { type: 'cancelRotation' }
  | { type: 'rotationApplied'; rotation: string }
  | { type: 'keepRotation' }
  | { type: 'rotationReverted'; rotation: string }
  | { type: 'rotationFailed' }
  | { type: 'checkConnection' }
  | { type: 'networkStatus'; connected: boolean }
  | { type: 'scanWifi' }
  | { type: 'wifiList'; networks: WiFiNetwork[] }
  | { type: 'wifiScanFailed' }
  | { type: 'pickNetwork'; network: WiFiNetwork }
  | { type: 'closePassword' }
  | { type: 'connect'; ssid: string; password: string }
  | { type: 'connectFailed' }
  | { type: 'register' }
  | { type: 'registrationStarted'; authKey: string; friendlyName: string }
  | { type: 'failed'; error: string }
  | { type: 'polled'; reply: RegistrationStatus }
  | { type: 'completed' }
  | { type: 'retry' };

export function enrolReducer(s: EnrolState, e: EnrolEvent): EnrolState {
  switch (e.type) {
    case 'start':
      return { ...s, step: 'screen_rotation', rotationLoaded: false, chosenRotation: null };
    case 'rotationLoaded':
      return { ...s, rotationLoaded: true, currentRotation: e.rotation || 'normal' };
    case 'chooseRotation':
      return { ...s, chosenRotation: e.rotation === s.currentRotation ? null : e.rotation };
    case 'cancelRotation':
    case 'rotationFailed':
      return { ...s, chosenRotation: null };
    case 'rotationApplied':
      return { ...s, currentRotation: e.rotation, chosenRotation: null, previousRotation: s.currentRotation };
    case 'keepRotation':
      return { ...s, previousRotation: null };
    case 'rotationReverted':
      return { ...s, currentRotation: e.rotation, chosenRotation: null, previousRotation: null };
    case 'checkConnection':
      return { ...s, step: 'checking_connection', message: null, passwordFor: null };
    case 'networkStatus':
      if (s.step !== 'checking_connection') return s;
      return { ...s, step: e.connected ? 'connected' : 'no_connection' };
    case 'scanWifi':
      return { ...s, step: 'scanning_wifi', message: null };
    case 'wifiList':
      return { ...s, step: 'wifi_list', networks: joinable(e.networks) };
    case 'wifiScanFailed':
      return { ...s, step: 'no_connection', message: "We couldn't find any WiFi networks. Try again!" };
    case 'pickNetwork':
      if (secured(e.network)) return { ...s, passwordFor: e.network.ssid, message: null };
      return { ...s, step: 'connecting_wifi', connecting: { ssid: e.network.ssid, password: '' }, message: null };
    case 'closePassword':
      return { ...s, passwordFor: null };
    case 'connect':
      return { ...s, step: 'connecting_wifi', connecting: { ssid: e.ssid, password: e.password } };
    case 'connectFailed':
      return {
        ...s,
        step: 'wifi_list',
        connecting: null,
        passwordFor: null,
        message: "Hmm, that password didn't work. Double-check and try again!",
      };
    case 'register':
      return { ...s, step: 'registering' };
    case 'registrationStarted':
      return { ...s, step: 'pending', authKey: e.authKey, friendlyName: e.friendlyName };
    case 'failed':
      return { ...s, step: 'error', error: e.error };
    case 'polled': {
      if (s.step !== 'pending') return s;
      const { status, ...approval } = e.reply;
      if (status === 'approved') return { ...s, step: 'syncing', approval };
      if (status === 'rejected') return { ...s, step: 'error', error: 'Registration was not approved. Please try again.' };
      if (status === 'expired') return { ...s, step: 'error', error: 'Registration expired. Please start again.' };
      return s;
    }
    case 'completed':
      return { ...s, step: 'complete' };
    case 'retry':
      return { ...initialState };
  }
}
