import { useNavigate } from 'react-router';
import { api } from '../api/client.ts';
import type { KioskStatus } from '../api/registration.ts';
import { useGuardedLoad } from './load.ts';
import { useSetupTaps } from './setupTaps.ts';
import { SyncProgressBar } from './SyncProgressBar.tsx';

const CHECK_MS = 3000;

/** Enrolled, but without a catalogue yet: customers wait here, not in enrolment's first step. */
export function awaitsCatalogue(s: KioskStatus): boolean {
  return s.needsRegistration && s.isConfigured && !s.hasManifest;
}

/** Where the kiosk's status sends the start of an area. */
export function startPath(s: KioskStatus): string {
  if (awaitsCatalogue(s)) return '/getting-ready';
  if (s.needsRegistration) return '/registration';
  return s.kioskType === 'print' ? '/print' : '/order';
}

/**
 * Shown while the kiosk has no catalogue it can read (the first one still on its way, or the one it
 * has damaged): the download's progress, and the start screen again once the catalogue reads. Five
 * taps on the heading open the setup screen for a technician.
 */
export function GettingReady() {
  const navigate = useNavigate();
  const headingTap = useSetupTaps();

  // Where to go once the catalogue reads, null while it does not: a failure waits for the next round too.
  const check = async (): Promise<string | null> => {
    const s = await api.status();
    if (awaitsCatalogue(s)) return null;
    if (s.needsRegistration) return '/registration';
    await api.manifest();
    return '/';
  };
  useGuardedLoad(check, (to) => to !== null && void navigate(to, { replace: true }), undefined, {
    everyMs: CHECK_MS,
    late: true,
  });

  return (
    <main className="screen screen--center getting-ready">
      <div className="big-emoji" aria-hidden="true">⏳</div>
      <h1 onClick={headingTap}>Getting ready</h1>
      <p className="lead">This kiosk is loading its products. It will be ready in a few minutes.</p>
      <SyncProgressBar />
    </main>
  );
}
