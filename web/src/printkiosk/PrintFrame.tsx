import { Outlet } from 'react-router';
import { useRegistrationGuard } from '../shared/registrationGuard.ts';

export function PrintFrame() {
  const ready = useRegistrationGuard('print');
  if (!ready) return <main className="screen screen--center"><p>Loading...</p></main>;
  return <Outlet />;
}
