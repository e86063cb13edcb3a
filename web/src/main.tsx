import { StrictMode } from 'react';
import { createRoot } from 'react-dom/client';
import { createBrowserRouter, RouterProvider } from 'react-router';
import './fonts.css';
import { routes } from './App.tsx';
import { api } from './api/client.ts';
import './styles.css';

// Every few seconds the page tells the kiosk it is alive; the screen launcher starts the browser
// again when it falls silent (a crashed renderer, a frozen tab).
const ALIVE_MS = 5000;
const alive = () => void api.screenAlive().catch(() => undefined);
alive();
setInterval(alive, ALIVE_MS);

const root = document.getElementById('root');
if (!root) throw new Error('missing #root element');

createRoot(root).render(
  <StrictMode>
    <RouterProvider router={createBrowserRouter(routes)} />
  </StrictMode>,
);
