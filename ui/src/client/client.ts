// The page's one road to the engine: `request` runs one operation, `subscribe` hears every event.
// In the desktop window both go through the program's page commands; elsewhere through the bridge
// socket.

import { Bridge, RequestError, type BridgeSession } from './bridge';
import { deviceName } from './device';
import { env } from './env';
import { feed } from './feed';
import { appPairingForm, hideOffline, pairingForm, removeGate, showOffline } from './gate';
import { local, session as sessionStorage } from './storage';

export { env, inShell, inPhoneApp, inDesktopWindow } from './env';
export { RequestError };

export type TolvetEvent = Record<string, unknown> & { type?: string };
export type Req = Record<string, unknown> & { op: string };

// Lines of the live terminal; the store feeds it from "terminal" events.
export const terminalFeed = feed<unknown>();

const PHONE_APP_COMMANDS = new Set(['keychain_get', 'keychain_set', 'companion_info', 'take_link']);

// Invokes a command of the webview shell where this page may: answers null where the command does
// not exist here.
export async function shellInvoke(cmd: string, args: Record<string, unknown> = {}): Promise<unknown> {
  if (!env.inShell) return null;
  if (!env.inDesktopWindow && !env.inPhoneApp) return null;
  if (env.inPhoneApp && !cmd.startsWith('plugin:') && !PHONE_APP_COMMANDS.has(cmd)) return null;
  const core = await import('../shell/core');
  return core.invoke(cmd, args);
}

async function rawInvoke(cmd: string, args: Record<string, unknown> = {}): Promise<unknown> {
  const core = await import('../shell/core');
  return core.invoke(cmd, args);
}

let bridge: Bridge | null = null;

function theBridge(): Bridge {
  if (!bridge) {
    bridge = new Bridge({
      openSocket: (url) => new WebSocket(url),
      location: () => window.location,
      clearFragment: () => {
        try {
          history.replaceState(history.state, '', window.location.pathname + window.location.search);
        } catch {
          window.location.hash = '';
        }
      },
      local,
      sessionStore: sessionStorage,
      inPhoneApp: env.inPhoneApp,
      deviceName,
      pairingForm,
      appPairingForm: (reason) => appPairingForm(reason, { invoke: rawInvoke }),
      removeAppForm: removeGate,
      showOffline,
      hideOffline,
      keychainGet: async (key) => {
        const v = await rawInvoke('keychain_get', { key });
        return typeof v === 'string' ? v : null;
      },
      keychainSet: async (key, value) => {
        await rawInvoke('keychain_set', { key, value });
      },
      sharePairing: async (server, token) => {
        await rawInvoke('plugin:tolvet-push|share_pairing', { server, token });
      },
    });
    bridge.startKeepalive();
    document.addEventListener('visibilitychange', () => {
      if (document.visibilityState === 'visible') bridge?.onVisible();
    });
  }
  return bridge;
}

function errorText(e: unknown): string {
  if (e instanceof Error) return e.message;
  if (typeof e === 'string') return e;
  try {
    return JSON.stringify(e);
  } catch {
    return String(e);
  }
}

export async function request<T = any>(req: Req): Promise<T> {
  if (env.inDesktopWindow) {
    try {
      return (await rawInvoke('rpc', { req })) as T;
    } catch (e) {
      throw new Error(errorText(e));
    }
  }
  return (await theBridge().request(req)) as T;
}

const listeners = new Set<(e: TolvetEvent) => void>();
let shellListening = false;

export function subscribe(listener: (e: TolvetEvent) => void): () => void {
  if (env.inDesktopWindow) {
    listeners.add(listener);
    if (!shellListening) {
      shellListening = true;
      void import('../shell/event').then((ev) =>
        ev.listen('tolvet', (payload) => {
          for (const l of [...listeners]) l(payload as TolvetEvent);
        }),
      );
    }
    return () => listeners.delete(listener);
  }
  return theBridge().subscribe(listener as (e: Record<string, unknown>) => void);
}

// What the bridge said about this connection; in the desktop window always local.
export function currentSession(): BridgeSession {
  return bridge ? bridge.session : { local: true, device: null, justPaired: false };
}

// On the Mac: the desktop window, or a bridge session the bridge reported as local.
export function onTheMac(): boolean {
  return env.inDesktopWindow || currentSession().local;
}

export function forgetDevice(): void {
  if (env.inDesktopWindow) return;
  theBridge().forgetDevice();
}

// Replaces this session's device record (after "whoami" or a Face ID setup).
export function setSessionDevice(device: unknown): void {
  if (bridge) bridge.session = { ...bridge.session, device: device ?? null };
}

// Clears the mark a fresh pairing leaves, once its Face ID offer is settled.
export function clearJustPaired(): void {
  if (bridge) bridge.session = { ...bridge.session, justPaired: false };
}
