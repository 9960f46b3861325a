import { lazy, Suspense, useEffect, useState, type ReactNode } from 'react';
import { inDesktopWindow } from '../client/client';
import { local } from '../client/storage';
import { useStore } from '../store/store';
import { OpeningScreen, UpdateNeededScreen } from './Boot';
import { InstallHint, NoticeCard, RecoveryBanner, UpdateCard } from './cards';
import { Composer } from '../chat/Composer';
import { ConnectScreen } from '../connect/ConnectScreen';
import { FaceIdOffer } from '../phones/FaceIdSetup';
import { OPEN, PLACEMENT_EVENTS } from '../common/events';
import { Inspector } from '../agents/AgentPanel';
import { MenuBar } from './MenuBar';
import { NewAgentDialog } from '../agents/NewAgentDialog';
import { PetitionsPanel } from '../petitions/PetitionsPanel';
import { PlacementHint } from '../village/overlays/PlacementHint';
import { ShareMenu } from '../village/overlays/ShareMenu';
import { PromptDialog } from './PromptDialog';
import { SettingsPage } from '../settings/SettingsPage';
import { StatusBar } from './StatusBar';
import { Toast } from './Toast';
import { ExistingVillageBanner, RealmCaption, RealmHint } from '../village/overlays/VillageOverlays';
import { HelpPanel } from '../guide/HelpPanel';
import { Shop } from '../shop/Shop';
import { GrowthPage } from '../pages/GrowthPage';
import { LedgerPage } from '../pages/LedgerPage';
import { LibraryPage } from '../pages/LibraryPage';
import { VillageGuide } from '../guide/VillageGuide';
import { useQuickGuide } from '../guide/guide';

export const MAIN_TABS: Array<[string, string]> = [
  ['inspector', 'CHAT'],
  ['village', 'VILLAGE'],
  ['petitions', 'PETITIONS'],
  ['settings', 'SETTINGS'],
];

export const PAGE_TITLES: Record<string, string> = {
  library: 'LIBRARY',
  ledger: 'LEDGER',
  growth: 'GROWTH',
  terminal: 'TERMINAL',
  help: 'HELP',
};

// The 3D view is its own chunk, loaded when the shell first shows.
const VillageView = lazy(() => import('../village/scene/VillageView'));
// So is the terminal's emulator, loaded when the terminal first opens.
const TerminalPage = lazy(() => import('../pages/TerminalPage'));

const OPENABLE = new Set(['settings', 'petitions', 'library', 'ledger', 'growth', 'terminal', 'help', 'village']);
const PANEL_KEY = 'wendle-mayor-panel';

// The page key a `tolvet-open` detail names, or null when it names no panel.
export function openTarget(detail: unknown): string | null {
  if (detail === 'chat') return 'inspector';
  // The Builder's board lives in the shop over the village.
  if (detail === 'builder') return 'village';
  return typeof detail === 'string' && OPENABLE.has(detail) ? detail : null;
}

export function initialPage(search: string): string {
  return new URLSearchParams(search).get('panel') === 'petitions' ? 'petitions' : 'inspector';
}

function useNarrow(): boolean {
  const query = '(max-width: 767px)';
  const [narrow, setNarrow] = useState(() => window.matchMedia(query).matches);
  useEffect(() => {
    const mq = window.matchMedia(query);
    const on = () => setNarrow(mq.matches);
    mq.addEventListener('change', on);
    return () => mq.removeEventListener('change', on);
  }, []);
  return narrow;
}

function usePage(narrow: boolean): [string, (key: string) => void, () => void] {
  const [page, setPage] = useState(() => initialPage(window.location.search));
  useEffect(() => {
    const onOpen = (e: Event) => {
      const key = openTarget((e as CustomEvent).detail);
      if (key) setPage(key);
    };
    window.addEventListener(OPEN, onOpen);
    // Placing anything happens where the human can see it: in the village view.
    const onPlace = () => setPage('village');
    for (const name of PLACEMENT_EVENTS) window.addEventListener(name, onPlace);
    const onMessage = (e: MessageEvent) => {
      if (e.data && typeof e.data === 'object' && 'open' in e.data) window.dispatchEvent(new CustomEvent(OPEN, { detail: e.data.open }));
    };
    navigator.serviceWorker?.addEventListener('message', onMessage);
    return () => {
      window.removeEventListener(OPEN, onOpen);
      for (const name of PLACEMENT_EVENTS) window.removeEventListener(name, onPlace);
      navigator.serviceWorker?.removeEventListener('message', onMessage);
    };
  }, []);
  const close = () => setPage(narrow ? 'village' : 'inspector');
  return [page, setPage, close];
}

// The panels of later screens show here as they are built.
function PagePanel({ page }: { page: string }) {
  if (page === 'petitions') return <PetitionsPanel />;
  if (page === 'help') return <HelpPanel />;
  if (page === 'settings') return <SettingsPage />;
  if (page === 'library') return <LibraryPage />;
  if (page === 'ledger') return <LedgerPage />;
  if (page === 'growth') return <GrowthPage />;
  if (page === 'terminal') return <Suspense fallback={null}><TerminalPage /></Suspense>;
  return <div className="page" data-page={page}><div className="page-inner" /></div>;
}

// The village view: drawn continuously only while its panel shows.
function VillageStage({ active }: { active: boolean }) {
  return (
    <div className="village-stage realm-wrap" data-active={active ? 'true' : 'false'}>
      <Suspense fallback={null}>
        <VillageView active={active} />
      </Suspense>
      <RealmCaption />
      <RealmHint />
      <ExistingVillageBanner />
      <Shop />
      <PlacementHint />
      <ShareMenu active={active} />
    </div>
  );
}

function SidePanel() {
  const [open, setOpen] = useState(() => local.get(PANEL_KEY) !== 'closed');
  const set = (v: boolean) => {
    setOpen(v);
    local.set(PANEL_KEY, v ? 'open' : 'closed');
  };
  if (!open) {
    return (
      <div className="side-folded">
        <button className="btn small" title="Open the agent panel" onClick={() => set(true)}>‹ AGENT</button>
      </div>
    );
  }
  return (
    <aside className="side-panel">
      <div className="side-head">
        <span className="label">IN THE VILLAGE</span>
        <button className="btn ghost small" title="Fold this panel away" onClick={() => set(false)}>›</button>
      </div>
      <div className="side-body"><Inspector /></div>
    </aside>
  );
}

function Floating({ narrow }: { narrow: boolean }) {
  return (
    <>
      <RecoveryBanner floating />
      {!narrow && inDesktopWindow && <NoticeCard />}
      {!narrow && inDesktopWindow && <UpdateCard />}
      <NewAgentDialog />
      <ConnectScreen />
      <FaceIdOffer />
      <VillageGuide />
      <PromptDialog />
      <Toast />
    </>
  );
}

function Desktop({ page, setPage, close }: { page: string; setPage: (k: string) => void; close: () => void }) {
  const open = useStore((s) => s.snap?.petitions.length ?? 0);
  const pageTitle = PAGE_TITLES[page] ?? (MAIN_TABS.some(([k]) => k === page) ? null : 'LEDGER');
  let body: ReactNode = null;
  if (page === 'inspector') body = <div className="column"><Inspector /><Composer /></div>;
  else if (page !== 'village') body = <PagePanel page={page} />;
  return (
    <div className="app">
      <MenuBar openPage={setPage} />
      <main className="desk">
        <div className="top-tabs" role="tablist">
          {MAIN_TABS.map(([key, title]) => (
            <button key={key} role="tab" aria-selected={page === key} className={page === key ? 'top-tab on' : 'top-tab'} onClick={() => setPage(key)}>
              {title}
              {key === 'petitions' && open > 0 && <span className="count">{open}</span>}
            </button>
          ))}
          {pageTitle && (
            <span className="top-tab on" role="tab" aria-selected>
              {pageTitle}
              <button className="close" title="Close" onClick={close}>×</button>
            </span>
          )}
        </div>
        <div className="desk-body">
          <div className="village-wrap" hidden={page !== 'village'} style={page !== 'village' ? { display: 'none' } : undefined}>
            <VillageStage active={page === 'village'} />
            {page === 'village' && <Composer />}
          </div>
          {page === 'village' && <SidePanel />}
          {page !== 'village' && <div className="panel-host">{body}</div>}
        </div>
      </main>
      <StatusBar />
      <Floating narrow={false} />
    </div>
  );
}

function Narrow({ page, setPage, close }: { page: string; setPage: (k: string) => void; close: () => void }) {
  const open = useStore((s) => s.snap?.petitions.length ?? 0);
  const title = PAGE_TITLES[page] ?? (MAIN_TABS.some(([k]) => k === page) ? null : 'LEDGER');
  let body: ReactNode = null;
  if (page === 'inspector') body = <div className="column"><Inspector /></div>;
  else if (page === 'petitions' || page === 'settings') body = <PagePanel page={page} />;
  else if (page !== 'village') {
    body = (
      <>
        <div className="page-head">
          <span className="top-tab on">{title}<button className="close" title="Close" onClick={close}>×</button></span>
        </div>
        <PagePanel page={page} />
      </>
    );
  }
  return (
    <div className="app narrow">
      <MenuBar openPage={setPage} />
      <div className="main-narrow">
        <div className="village-wrap" style={page !== 'village' ? { display: 'none' } : undefined}>
          <VillageStage active={page === 'village'} />
        </div>
        {page !== 'village' && <div className="panel-host">{body}</div>}
        <InstallHint />
        <div className="composer-dock"><Composer /></div>
      </div>
      <nav className="switcher">
        {MAIN_TABS.map(([key, t]) => (
          <button key={key} className={page === key ? 'on' : ''} onClick={() => setPage(key)}>
            {t}
            {key === 'petitions' && open > 0 && <span className="count">{open}</span>}
          </button>
        ))}
      </nav>
      <Floating narrow />
    </div>
  );
}

export function AppShell() {
  const snap = useStore((s) => s.snap);
  const error = useStore((s) => s.error);
  const narrow = useNarrow();
  const [page, setPage, close] = usePage(narrow);
  useQuickGuide();
  if (!snap) return <OpeningScreen error={error} />;
  if (!snap.catalog || !snap.villages || !snap.materials) return <UpdateNeededScreen />;
  return narrow ? <Narrow page={page} setPage={setPage} close={close} /> : <Desktop page={page} setPage={setPage} close={close} />;
}
