import { useState } from 'react';
import { useNavigate } from 'react-router';
import { useIdleTimeout } from '../shared/idle.ts';
import { SETUP_IDLE_MS } from '../shared/settings.ts';
import { BackButton } from '../shared/widgets.tsx';
import { KiosksTab, OrdersTab } from './ListTabs.tsx';
import { NetworkTab } from './NetworkTab.tsx';
import { PrintersTab } from './PrintersTab.tsx';
import { StatusTab } from './StatusTab.tsx';
import { SyncTab } from './SyncTab.tsx';
import { SystemTab } from './SystemTab.tsx';

const TABS = {
  Network: NetworkTab,
  Printers: PrintersTab,
  Kiosks: KiosksTab,
  Orders: OrdersTab,
  Sync: SyncTab,
  System: SystemTab,
  Status: StatusTab,
} as const;
type Tab = keyof typeof TABS;

export function Setup() {
  const [tab, setTab] = useState<Tab>('Network');
  const Body = TABS[tab];
  const navigate = useNavigate();
  // Factory reset must not stay one tap away for the next customer.
  useIdleTimeout(SETUP_IDLE_MS, () => void navigate('/', { replace: true }));
  return (
    <main className="screen setup">
      <header className="title-bar">
        <BackButton />
        <h1>Setup &amp; Configuration</h1>
      </header>
      <nav className="tabs" role="tablist">
        {(Object.keys(TABS) as Tab[]).map((t) => (
          <button type="button" role="tab" aria-selected={t === tab} key={t} className="tab" onClick={() => setTab(t)}>
            {t}
          </button>
        ))}
      </nav>
      <section className="tab-body" role="tabpanel" aria-label={tab}>
        <Body />
      </section>
    </main>
  );
}
