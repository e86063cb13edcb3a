import { useEffect } from 'react';
import { useNavigate } from 'react-router';
import { api } from './api/client.ts';

export function StartScreen() {
  const navigate = useNavigate();
  useEffect(() => {
    let live = true;
    api.status().then(
      (s) => {
        if (!live) return;
        const to = s.needsRegistration ? '/registration' : s.kioskType === 'print' ? '/print' : '/order';
        void navigate(to, { replace: true });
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
