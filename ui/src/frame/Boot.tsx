import type { ReactNode } from 'react';

export function Boot({ children, wide }: { children: ReactNode; wide?: boolean }) {
  return (
    <div className="boot">
      <div className="boot-title">Wendle</div>
      <div className={wide ? 'boot-line wide' : 'boot-line'}>{children}</div>
    </div>
  );
}

export function OpeningScreen({ error }: { error: string | null }) {
  return (
    <Boot>
      {error ? (
        <>Waiting for the harness… (run <code>tolvet serve</code> when using a browser)</>
      ) : (
        'Opening the village gates…'
      )}
    </Boot>
  );
}

export function UpdateNeededScreen() {
  return (
    <Boot wide>
      Wendle on your Mac needs updating to work with this app. On the Mac, open Wendle and choose <b>Check for updates…</b> from the menu.
    </Boot>
  );
}
