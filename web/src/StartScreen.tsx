import { useEffect } from 'react';
import { useNavigate } from 'react-router';
import { api } from './api/client.ts';
import { startPath } from './shared/GettingReady.tsx';

export function StartScreen() {
  const navigate = useNavigate();
  useEffect(() => {
    let live = true;
    api.status().then(
      (s) => {
        if (!live) return;
        void navigate(startPath(s), { replace: true });
      },
      () => live && void navigate('/order', { replace: true }),
    );
    return () => {
      live = false;
    };
  }, [navigate]);
  return (
    <main className="screen screen--center">
      <p>Loading...</p>
    </main>
  );
}
