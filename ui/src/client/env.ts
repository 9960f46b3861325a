// Where the page runs: the desktop window, the maker's phone app, or a plain browser.
// Computed once when the page loads.

export interface PageEnv {
  inShell: boolean;
  inPhoneApp: boolean;
  inDesktopWindow: boolean;
}

// The desktop program and the phone app put their page-side internals on the window before the
// page's scripts run.
export const SHELL_INTERNALS = '__TOLVET_SHELL__';

export function computeEnv(win: { [k: string]: unknown } | undefined, userAgent: string, search: string): PageEnv {
  const inShell = !!win && win[SHELL_INTERNALS] != null;
  const inPhoneApp = inShell && /iPhone|iPad|iPod/.test(userAgent);
  const inDesktopWindow = inShell && !inPhoneApp && !new URLSearchParams(search).has('client');
  return { inShell, inPhoneApp, inDesktopWindow };
}

const hasWindow = typeof window !== 'undefined';

export const env: PageEnv = computeEnv(
  hasWindow ? (window as unknown as { [k: string]: unknown }) : undefined,
  hasWindow ? navigator.userAgent : '',
  hasWindow ? window.location.search : '',
);

export const inShell = env.inShell;
export const inPhoneApp = env.inPhoneApp;
export const inDesktopWindow = env.inDesktopWindow;
