import { useEffect, useRef, useState, type ReactNode } from 'react';
import { inDesktopWindow, request } from '../client/client';
import { useStore } from '../store/store';
import { isIslandSeed } from '../village/world/land';
import { errorText } from '../common/errors';
import { CHECK_UPDATE, NEW_AGENT, send } from '../common/events';

type Close = () => void;

function MenuButton({ label, children, onOpen }: { label: string; children: (close: Close) => ReactNode; onOpen?: () => void }) {
  const [open, setOpen] = useState(false);
  const box = useRef<HTMLDivElement>(null);
  useEffect(() => {
    if (!open) return;
    const outside = (e: MouseEvent) => {
      if (box.current && !box.current.contains(e.target as Node)) setOpen(false);
    };
    document.addEventListener('mousedown', outside);
    return () => document.removeEventListener('mousedown', outside);
  }, [open]);
  const close = () => setOpen(false);
  return (
    <div className="menu" ref={box}>
      <button
        className={open ? 'menu-button open' : 'menu-button'}
        aria-haspopup="menu"
        aria-expanded={open}
        onClick={() => {
          if (!open) onOpen?.();
          setOpen(!open);
        }}
      >
        {label}
      </button>
      {open && (
        <div className="dropdown" role="menu" aria-label={label}>
          {children(close)}
        </div>
      )}
    </div>
  );
}

function Item({ children, hint, onClick, disabled, red, onPointerEnter }: {
  children: ReactNode; hint?: ReactNode; onClick?: () => void; disabled?: boolean; red?: boolean; onPointerEnter?: () => void;
}) {
  return (
    <button role="menuitem" className={red ? 'dropdown-item red' : 'dropdown-item'} disabled={disabled} onClick={onClick} onPointerEnter={onPointerEnter}>
      <span>{children}</span>
      {hint != null && <span className="hint">{hint}</span>}
    </button>
  );
}

function Head({ children }: { children: ReactNode }) {
  return <div className="dropdown-head label">{children}</div>;
}

function Rule() {
  return <div className="dropdown-rule" />;
}

// Runs a menu request: the toast on success, the error's sentence on failure.
async function act<T>(req: Record<string, unknown> & { op: string }, ok?: (answer: T) => string | null | void) {
  const { setToast } = useStore.getState();
  try {
    const answer = await request<T>(req);
    const text = ok?.(answer);
    if (text) setToast(text);
    return answer;
  } catch (e) {
    setToast(errorText(e));
    return undefined;
  }
}

const TIME_OF_DAY: Array<[string, string]> = [
  ['clock', 'Follow the clock'],
  ['day', 'Always day'],
  ['night', 'Always night'],
  ['quick', 'Quick days (four minutes)'],
];

export function MenuBar({ openPage }: { openPage: (key: string) => void }) {
  const snap = useStore((s) => s.snap);
  const selected = useStore((s) => s.selected);
  const [saves, setSaves] = useState<string[]>([]);
  if (!snap) return null;
  const current = snap.tolvets.find((t) => t.id === snap.current_tolvet);
  const selectedAgent = typeof selected === 'number' ? snap.agents.find((a) => a.id === selected) : undefined;
  const { ask, setCamera, select } = useStore.getState();
  const loadSaves = () => {
    request<string[]>({ op: 'saves' }).then((list) => setSaves(Array.isArray(list) ? list : []), (e) => useStore.getState().setToast(errorText(e)));
  };

  return (
    <div className="menubar" data-drag-region>
      <span className="brand" aria-hidden>⌂</span>
      <MenuButton label="WENDLE">
        {(close) => (
          <>
            <Head>{current?.name ?? ''}</Head>
            <Item onClick={() => {
              close();
              ask('Rename the wendle', 'A new name', current?.name ?? '', (name) => {
                void act({ op: 'rename_tolvet', tolvet_id: snap.current_tolvet, name }, () => `This is ${name} now.`);
              });
            }}>Rename this wendle…</Item>
            <Item onClick={() => {
              close();
              void act<{ seed?: number }>({ op: 'new_landscape', tolvet_id: snap.current_tolvet }, (a) =>
                isIslandSeed(a?.seed)
                  ? 'A new season, and the wendle is an island now, with a harbor where the river meets the sea.'
                  : 'A new season and new hills for this wendle.');
            }}>A new landscape</Item>
            <Item onClick={() => {
              close();
              ask('Found a new wendle', 'One wendle per project. Its name', '', (name) => {
                void act({ op: 'found_tolvet', name }, () => {
                  setCamera('realm');
                  return `${name} is founded down the road.`;
                });
              });
            }}>Found a new wendle…</Item>
            <Item onClick={() => { close(); send(NEW_AGENT); }}>New agent…</Item>
            {snap.tolvets.length > 1 && (
              <>
                <Rule />
                <Head>Travel to</Head>
                <div className="dropdown-sub">
                  {snap.tolvets.map((t) => (
                    <Item key={t.id} disabled={t.id === snap.current_tolvet} onClick={() => {
                      close();
                      void act({ op: 'select_tolvet', tolvet_id: t.id }).then((ok) => {
                        if (ok !== undefined) setTimeout(() => select(null), 200);
                      });
                    }}>{t.name}</Item>
                  ))}
                </div>
              </>
            )}
            <Rule />
            <Item onClick={() => { close(); openPage('settings'); }}>Settings</Item>
            <Item onClick={() => { close(); openPage('help'); }}>Help &amp; field guide</Item>
            {inDesktopWindow && <Item onClick={() => { close(); send(CHECK_UPDATE); }}>Check for updates…</Item>}
          </>
        )}
      </MenuButton>
      <MenuButton label="SESSION" onOpen={() => setSaves([])}>
        {(close) => (
          <>
            <Item disabled={!selectedAgent} hint={selectedAgent?.slug.toUpperCase()} onClick={() => {
              close();
              if (!selectedAgent) return;
              void act({ op: 'new_session', agent_id: selectedAgent.id }, () => `A fresh page for ${selectedAgent.slug.toUpperCase()}.`);
            }}>New session</Item>
            <Item onClick={() => {
              close();
              ask('Save the village', 'A name for this save', current?.name ?? 'wendle', (name) => {
                void act<{ file: string }>({ op: 'save', name }, (a) => `Saved as ${a.file}`);
              });
            }}>Save village…</Item>
            <Item hint="▸" onPointerEnter={loadSaves} onClick={loadSaves}>Load village</Item>
            {saves.length > 0 && (
              <div className="dropdown-sub">
                {saves.slice(0, 12).map((file) => (
                  <Item key={file} onClick={() => {
                    close();
                    void act({ op: 'load', file }, () => `Loaded ${file}`);
                  }}>{file}</Item>
                ))}
              </div>
            )}
            <Rule />
            <Item red onClick={() => { close(); void act({ op: 'stop_all' }); }}>Stop all</Item>
          </>
        )}
      </MenuButton>
      <MenuButton label="VIEW">
        {(close) => (
          <>
            <Item onClick={() => { close(); setCamera('tolvet'); }}>Look at the wendle</Item>
            <Item onClick={() => { close(); setCamera('realm'); }}>Zoom out to the realm</Item>
            <Rule />
            <Head>Time of day</Head>
            {TIME_OF_DAY.map(([value, label]) => (
              <Item key={value} hint={snap.settings.time_of_day === value ? '✓' : undefined} onClick={() => {
                close();
                void act({ op: 'save_settings', patch: { time_of_day: value } });
              }}>{label}</Item>
            ))}
            <Rule />
            <Item onClick={() => { close(); openPage('library'); }}>The library</Item>
            <Item onClick={() => { close(); openPage('ledger'); }}>Today's ledger</Item>
            <Item onClick={() => { close(); openPage('growth'); }}>The village's growth</Item>
            <Item onClick={() => { close(); openPage('terminal'); }}>The terminal</Item>
            <Rule />
            <Item onClick={() => {
              close();
              const theme = snap.settings.theme === 'ledger' ? 'parchment' : 'ledger';
              void act({ op: 'save_settings', patch: { theme } });
            }}>{snap.settings.theme === 'ledger' ? 'Parchment pages' : 'Ledger by lamplight'}</Item>
          </>
        )}
      </MenuButton>
      <span className="spacer" />
      <button className="btn" title="Build a cottage for a new agent" onClick={() => send(NEW_AGENT)}>+ NEW AGENT</button>
    </div>
  );
}
