import { useState } from 'react';
import { useNavigate } from 'react-router';
import { useIdleTimeout } from '../shared/idle.ts';
import { SETUP_IDLE_MS } from '../shared/settings.ts';
import { BackButton } from '../shared/widgets.tsx';
import { KiosksTab, OrdersTab } from './ListTabs.tsx';
import { NetworkTab } from './NetworkTab.tsx';
import { OperatorPin, type Access } from './OperatorPin.tsx';
import { PrintersTab } from './PrintersTab.tsx';
import { StatusTab } from './StatusTab.tsx';
import { SyncTab } from './SyncTab.tsx';
import { SystemTab } from './SystemTab.tsx';

// Status first: what a technician called to the kiosk looks at before anything else.
const TABS = {
  Status: StatusTab,
  Network: NetworkTab,
  Printers: PrintersTab,
  Kiosks: KiosksTab,
  Orders: OrdersTab,
  Sync: SyncTab,
  System: SystemTab,
} as const;
type Tab = keyof typeof TABS;

export function Setup() {
  const [tab, setTab] = useState<Tab>('Status');
  // Held by this screen only: leaving it, the idle return included, ends the operator's access.
  const [access, setAccess] = useState<Access | null>(null);
  const Body = TABS[tab];
  const navigate = useNavigate();
  // Factory reset must not stay one tap away for the next customer.
  useIdleTimeout(SETUP_IDLE_MS, () => void navigate('/', { replace: true }));
  if (access === null) return <OperatorPin onOpen={setAccess} />;
  return (
    <main className="screen setup">
      <header className="title-bar">
        <BackButton />
        <h1>Setup &amp; Configuration</h1>
      </header>
      {access === 'no-pin' && (
        <p className="notice" role="note">
          No operator PIN is set: anyone who knows the access word can open this screen. Set one on the kiosk
          with pexa-client-operator-pin set.
        </p>
      )}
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
