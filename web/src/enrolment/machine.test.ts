import { describe, expect, it } from 'vitest';
import { enrolReducer, initialState, type EnrolEvent, type EnrolState } from './machine.ts';

const run = (events: EnrolEvent[], from: EnrolState = initialState) => events.reduce(enrolReducer, from);
const net = (ssid: string, security: string) => ({ ssid, security, signal: 50, in_use: false });

describe('enrolment state machine', () => {
  it('walks from welcome through WiFi and approval to completion', () => {
    const s = run([
      { type: 'start' },
      { type: 'rotationLoaded', rotation: 'left' },
      { type: 'checkConnection' },
      { type: 'networkStatus', connected: false },
      { type: 'scanWifi' },
      { type: 'wifiList', networks: [net('Cafe', 'WPA2')] },
      { type: 'pickNetwork', network: net('Cafe', 'WPA2') },
    ]);
    expect(s).toMatchObject({ step: 'wifi_list', passwordFor: 'Cafe', currentRotation: 'left' });
    const c = run([{ type: 'connect', ssid: 'Cafe', password: 'pw' }], s);
    expect(c).toMatchObject({ step: 'connecting_wifi', connecting: { ssid: 'Cafe', password: 'pw' }, passwordFor: 'Cafe' });
    const done = run(
      [
        { type: 'checkConnection' },
        { type: 'networkStatus', connected: true },
        { type: 'register' },
        { type: 'registrationStarted', authKey: 'k', friendlyName: 'Blue Fox' },
        { type: 'polled', reply: { status: 'pending', apiKey: '', siteId: '', kioskType: '', kioskNumber: 0 } },
        { type: 'polled', reply: { status: 'approved', apiKey: 'a', siteId: 's', kioskType: 'order', kioskNumber: 3 } },
      ],
      c,
    );
    expect(done).toMatchObject({ step: 'syncing', passwordFor: null, approval: { apiKey: 'a', siteId: 's', kioskType: 'order', kioskNumber: 3 } });
  });

  it('does not offer hidden networks: they have no name to join by', () => {
    const s = run([{ type: 'wifiList', networks: [net('', 'WPA2'), net('Cafe', 'WPA2'), net(' ', '')] }], { ...initialState, step: 'scanning_wifi' });
    expect(s.networks.map((n) => n.ssid)).toEqual(['Cafe']);
  });

  it.each([['', true], ['open', true], ['WPA1 WPA2', false]])('network security %j connects at once: %s', (security, direct) => {
    const s = run([{ type: 'pickNetwork', network: net('N', security) }], { ...initialState, step: 'wifi_list' });
    if (direct) expect(s).toMatchObject({ step: 'connecting_wifi', connecting: { ssid: 'N', password: '' }, passwordFor: null });
    else expect(s).toMatchObject({ step: 'wifi_list', passwordFor: 'N' });
  });

  it.each([
    ['rejected', 'Registration was not approved. Please try again.'],
    ['expired', 'Registration expired. Please start again.'],
  ])('a %s pairing ends in the error step', (status, text) => {
    const s = run([{ type: 'polled', reply: { status, apiKey: '', siteId: '', kioskType: '', kioskNumber: 0 } }], {
      ...initialState,
      step: 'pending',
    });
    expect(s).toMatchObject({ step: 'error', error: text });
  });

  it('rotation: choosing the current one is no choice; a failed apply drops the choice', () => {
    const base = run([{ type: 'start' }, { type: 'rotationLoaded', rotation: 'normal' }]);
    expect(run([{ type: 'chooseRotation', rotation: 'normal' }], base).chosenRotation).toBeNull();
    expect(run([{ type: 'chooseRotation', rotation: 'left' }, { type: 'rotationFailed' }], base)).toMatchObject({ chosenRotation: null, currentRotation: 'normal' });
    const applied = run([{ type: 'chooseRotation', rotation: 'left' }, { type: 'rotationApplied', rotation: 'left' }], base);
    expect(applied).toMatchObject({ chosenRotation: null, currentRotation: 'left', previousRotation: 'normal' });
    expect(run([{ type: 'keepRotation' }], applied)).toMatchObject({ currentRotation: 'left', previousRotation: null });
    expect(run([{ type: 'rotationReverted', rotation: 'normal' }], applied)).toMatchObject({ currentRotation: 'normal', previousRotation: null });
  });

  it('a failed connect returns to the list with the message; retry forgets the pairing', () => {
    const s = run([{ type: 'connectFailed' }], { ...initialState, step: 'connecting_wifi', passwordFor: 'X' });
    expect(s).toMatchObject({ step: 'wifi_list', passwordFor: null, message: "Hmm, that password didn't work. Double-check and try again!" });
    expect(run([{ type: 'retry' }], { ...initialState, step: 'error', authKey: 'k', friendlyName: 'F' })).toEqual(initialState);
  });
});
