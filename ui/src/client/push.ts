// Notifications for petitions on this phone: its status, turning them on (a browser push
// subscription for the Mac's key, or the phone app's device token) and off.

import { env, request, shellInvoke } from './client';
import { fromBase64Url } from './faceid';

export type NotifyStatus = 'on' | 'off' | 'blocked' | 'needs-install' | 'unsupported';

export const NOT_ALLOWED = "Notifications weren't allowed.";
export const NO_WORKER = "Notifications couldn't start: this page's service worker never became ready. Reload Wendle and try again.";
export const NO_PUSH_ANSWER = "The browser's push service didn't answer. Try Notify me again in a moment.";

// How long turning notifications on waits for each step of the browser (the service worker, the
// push service) before it gives up.
export const PUSH_WAIT_MS = 20_000;

// The browser facilities the operations use; the page's own by default.
export interface PushWindow {
  navigator: { serviceWorker?: ServiceWorkerContainer; userAgent: string; platform: string; maxTouchPoints: number };
  Notification?: { permission: NotificationPermission; requestPermission(): Promise<NotificationPermission> };
  PushManager?: unknown;
  isSecureContext: boolean;
  standalone: boolean;
}

export interface PushDeps {
  inPhoneApp: boolean;
  win: PushWindow;
  // A command of the phone app's notification plugin ("status", "register").
  plugin(command: string, args?: Record<string, unknown>): Promise<unknown>;
  // A command of the phone app's shell ("companion_info").
  shell(command: string, args?: Record<string, unknown>): Promise<unknown>;
  request(req: Record<string, unknown> & { op: string }): Promise<unknown>;
  // The bound of each browser step while subscribing; PUSH_WAIT_MS when absent.
  waitMs?: number;
}

function pageWindow(): PushWindow {
  const w = window as unknown as Record<string, unknown>;
  let standalone = false;
  try {
    standalone = window.matchMedia('(display-mode: standalone)').matches
      || (navigator as unknown as { standalone?: boolean }).standalone === true;
  } catch {
    standalone = false;
  }
  return {
    navigator,
    Notification: w.Notification as PushWindow['Notification'],
    PushManager: w.PushManager,
    isSecureContext: window.isSecureContext,
    standalone,
  };
}

export function realPushDeps(): PushDeps {
  return {
    inPhoneApp: env.inPhoneApp,
    win: pageWindow(),
    plugin: (command, args = {}) => shellInvoke(`plugin:tolvet-push|${command}`, args),
    shell: (command, args = {}) => shellInvoke(command, args),
    request,
  };
}

// iOS: not Android, and an iPhone, iPad or iPod, or an iPad that calls itself "MacIntel" with touch.
export function isIOS(nav: { userAgent: string; platform: string; maxTouchPoints: number }): boolean {
  if (/Android/.test(nav.userAgent)) return false;
  return /iPhone|iPad|iPod/.test(nav.userAgent) || (nav.platform === 'MacIntel' && nav.maxTouchPoints > 1);
}

async function registration(win: PushWindow): Promise<ServiceWorkerRegistration | undefined> {
  return win.navigator.serviceWorker?.getRegistration();
}

export async function notifyStatus(deps: PushDeps = realPushDeps()): Promise<NotifyStatus> {
  if (deps.inPhoneApp) {
    let permission: unknown = null;
    try {
      const answer = (await deps.plugin('status')) as { permission?: unknown } | null;
      permission = answer?.permission ?? null;
    } catch {
      permission = null;
    }
    if (permission === 'denied') return 'blocked';
    const who = (await deps.request({ op: 'whoami' })) as { device?: { push?: unknown } | null } | null;
    return permission === 'granted' && who?.device?.push === true ? 'on' : 'off';
  }
  const win = deps.win;
  if (isIOS(win.navigator) && !win.standalone) return 'needs-install';
  if (!win.navigator.serviceWorker || !win.PushManager || !win.Notification || !win.isSecureContext) return 'unsupported';
  if (win.Notification.permission === 'denied') return 'blocked';
  const reg = await registration(win);
  const sub = reg ? await reg.pushManager.getSubscription() : null;
  return sub ? 'on' : 'off';
}

// Whether a subscription's key is exactly `key`.
export function sameKey(have: ArrayBuffer | null | undefined, key: Uint8Array): boolean {
  if (!have) return false;
  const bytes = new Uint8Array(have);
  if (bytes.length !== key.length) return false;
  for (let i = 0; i < bytes.length; i++) if (bytes[i] !== key[i]) return false;
  return true;
}

// A browser step that may never settle (a worker that never starts, a push service that never
// answers) fails with `message` after `ms`.
function within<T>(step: Promise<T>, ms: number, message: string): Promise<T> {
  let timer: ReturnType<typeof setTimeout> | undefined;
  const late = new Promise<never>((_, reject) => {
    timer = setTimeout(() => reject(new Error(message)), ms);
  });
  return Promise.race([step, late]).finally(() => clearTimeout(timer));
}

export async function subscribe(deps: PushDeps = realPushDeps()): Promise<void> {
  if (deps.inPhoneApp) {
    const reg = (await deps.plugin('register')) as { token?: unknown } | null;
    if (!reg || typeof reg.token !== 'string') throw new Error(NOT_ALLOWED);
    const info = (await deps.shell('companion_info')) as { sandbox?: unknown } | null;
    await deps.request({ op: 'push_subscribe', subscription: { apns: reg.token, sandbox: info?.sandbox === true } });
    return;
  }
  const win = deps.win;
  if (!win.Notification || !win.navigator.serviceWorker) throw new Error(NOT_ALLOWED);
  const permission = await win.Notification.requestPermission();
  if (permission !== 'granted') throw new Error(NOT_ALLOWED);
  const wait = deps.waitMs ?? PUSH_WAIT_MS;
  const reg = await within(win.navigator.serviceWorker.ready, wait, NO_WORKER);
  const answer = (await deps.request({ op: 'push_key' })) as { key?: unknown } | null;
  const key = fromBase64Url(String(answer?.key ?? ''));
  let sub = await within(reg.pushManager.getSubscription(), wait, NO_PUSH_ANSWER);
  if (sub && !sameKey(sub.options.applicationServerKey, key)) {
    await within(sub.unsubscribe(), wait, NO_PUSH_ANSWER);
    sub = null;
  }
  if (!sub) sub = await within(reg.pushManager.subscribe({ userVisibleOnly: true, applicationServerKey: key }), wait, NO_PUSH_ANSWER);
  await deps.request({ op: 'push_subscribe', subscription: sub.toJSON() });
}

export async function unsubscribe(deps: PushDeps = realPushDeps()): Promise<void> {
  if (!deps.inPhoneApp) {
    const reg = await registration(deps.win);
    const sub = reg ? await reg.pushManager.getSubscription() : null;
    if (sub) await sub.unsubscribe();
  }
  await deps.request({ op: 'push_unsubscribe' });
}
