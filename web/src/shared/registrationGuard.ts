import { useEffect, useState } from 'react';
import { useNavigate } from 'react-router';
import { api } from '../api/client.ts';
import { awaitsCatalogue } from './GettingReady.tsx';
import { useKioskKind } from './kind.ts';
import { useGuardedLoad } from './load.ts';

/** An area's frame: sends an unenrolled kiosk to enrolment, one without its catalogue to wait, else lets the area show. */
export function useRegistrationGuard(kind: 'order' | 'print') {
  const navigate = useNavigate();
  const [ready, setReady] = useState(false);
  const { setKind } = useKioskKind();
  // Once per visit of the area.
  useGuardedLoad(
    api.status,
    (s) => {
      if (awaitsCatalogue(s)) void navigate('/getting-ready', { replace: true });
      else if (s.needsRegistration) void navigate('/registration', { replace: true });
      else setReady(true);
    },
    () => setReady(true),
  );
  useEffect(() => setKind(kind), [kind, setKind]);
  return ready;
}
