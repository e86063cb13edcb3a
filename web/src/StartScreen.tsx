import { useNavigate } from 'react-router';
import { api } from './api/client.ts';
import { startPath } from './shared/GettingReady.tsx';
import { useGuardedLoad } from './shared/load.ts';

export function StartScreen() {
  const navigate = useNavigate();
  useGuardedLoad(
    api.status,
    (s) => void navigate(startPath(s), { replace: true }),
    () => void navigate('/order', { replace: true }),
  );
  return (
    <main className="screen screen--center">
      <p>Loading...</p>
    </main>
  );
}
