import { useEffect, useState } from 'react';
import { useNavigate } from 'react-router';
import { api } from '../api/client.ts';
import { awaitsCatalogue } from './GettingReady.tsx';
import { useKioskKind } from './kind.ts';

/** An area's frame: sends an unenrolled kiosk to enrolment, one without its catalogue to wait, else lets the area show. */
export function useRegistrationGuard(kind: 'order' | 'print') {
  const navigate = useNavigate();
  const [ready, setReady] = useState(false);
  const { setKind } = useKioskKind();
  useEffect(() => {
    let live = true;
    api.status().then(
      (s) => {
        if (!live) return;
        if (awaitsCatalogue(s)) void navigate('/getting-ready', { replace: true });
        else if (s.needsRegistration) void navigate('/registration', { replace: true });
        else setReady(true);
      },
      () => live && setReady(true),
    );
    setKind(kind);
    return () => {
      live = false;
    };
    // Once per visit of the area.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, []);
  return ready;
}
