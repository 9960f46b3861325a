// The texts and rules of the Phones section: the phone address, the background service, pairing
// and the paired phones on the Mac; notifications and Face ID on a phone.

import { formatStamp } from '../store/format';

// A paired phone as "devices" lists it.
export interface Device {
  id: number;
  name: string;
  created_at: string;
  last_seen: string | null;
  push: boolean;
  passkey: boolean;
  passkey_setup: boolean;
}

export interface ServiceStatus {
  supported?: boolean;
  installed?: boolean;
  running?: boolean;
}

export const INVITE_PLACEHOLDER = 'Invite code, e.g. WNDL-7QX2-K9PA';
export const OWN_DOMAIN_PLACEHOLDER = 'https://wendle.example.com';
export const LEAVE_TITLE = 'Give the address back?';
export const LEAVE_LABEL = 'Paired phones will stop reaching this Mac. Type the word remove';
export const LEAVE_WORD = 'remove';

export const TOASTS = {
  left: "The address is gone. Phones can't reach this Mac now.",
  registered: 'This Mac has a phone address. Pair your phone next.',
  ownDomain: 'Phones will use this address.',
  ownDomainCleared: 'Phone address cleared.',
  serviceOn: 'Wendle will now keep running in the background.',
  serviceOff: 'Wendle no longer runs in the background.',
  serviceOffHere: 'Wendle stops running in the background. Quit and reopen Wendle to keep using it.',
  noAddress: 'This Mac needs a phone address first: enter your invite code above and choose Get address.',
  testSent: 'Sent a test notification.',
  notifyOn: 'Petitions will now reach this phone.',
  notifyOff: 'Notifications are off.',
  faceIdSet: 'Face ID is set up. This phone can now approve commands and budget raises.',
};

// The handed-over service starts this long after the answer, so the window restarts onto it.
export const RESTART_AFTER_MS = 900;

// "Get address" needs at least eight letters and digits, whatever separators are typed between them.
export function inviteReady(code: string): boolean {
  return (code.match(/[\p{L}\p{N}]/gu) ?? []).length >= 8;
}

// The typed word that gives the address back, in any case.
export function isLeaveWord(text: string): boolean {
  return text.trim().toLowerCase() === LEAVE_WORD;
}

export function serviceNote(s: ServiceStatus): string {
  if (s.installed && s.running) return 'on: starts at login, phones can always reach it';
  if (s.installed) return 'on, but not running right now';
  return 'off: phones reach Wendle only while its window is open';
}

// The address the pairing dialog shows: `u` of the link's fragment, else the link before "/#".
export function pairAddress(url: string): string {
  const hash = url.indexOf('#');
  if (hash >= 0) {
    const u = new URLSearchParams(url.slice(hash + 1)).get('u');
    if (u) return u;
  }
  const cut = url.indexOf('/#');
  return cut >= 0 ? url.slice(0, cut) : url;
}

// The pairing dialog's countdown line for the time left until `until` (milliseconds).
export function countdownText(until: number, now: number): string {
  const left = Math.max(0, Math.ceil((until - now) / 1000));
  if (left <= 0) return 'This code has expired.';
  const m = Math.floor(left / 60);
  const s = left % 60;
  return `Works once, for ${m}:${String(s).padStart(2, '0')} more.`;
}

export function faceIdWord(d: Device): string {
  if (d.passkey) return 'Face ID on';
  if (d.passkey_setup) return 'Face ID setup open';
  return 'no Face ID';
}

export function deviceLine(d: Device, now: Date = new Date()): string {
  let line = `paired ${formatStamp(d.created_at, now)}`;
  if (d.last_seen) line += ` · seen ${formatStamp(d.last_seen, now)}`;
  line += ` · ${d.push ? 'notifications on' : 'no notifications'}`;
  line += ` · ${faceIdWord(d)}`;
  return line;
}

// The Face ID button of a phone's row, or null while its setup is open.
export function resetButton(d: Device): { label: string; title: string } | null {
  if (d.passkey_setup) return null;
  if (d.passkey) return { label: 'Reset Face ID', title: "Forget this phone's passkey and let it set up a new one" };
  return { label: 'Allow Face ID setup', title: 'Let this phone set up Face ID for the next 15 minutes' };
}

export function resetToast(name: string): string {
  return `${name} can set up Face ID for the next 15 minutes, in Settings → Phones on the phone.`;
}

export function removedToast(name: string): string {
  return `${name} can no longer reach the village.`;
}

export const NOTIFY_TEXTS = {
  unsupported: "This browser can't receive web notifications.",
  blocked: "Notifications are turned off for Wendle in this device's settings.",
};

export const APPROVALS = {
  on: ' Commands outside the sandbox, writes to your services and budget raises ask for Face ID before they run.',
  none: 'This device has no Face ID or Touch ID that Wendle can use, so those approvals stay at the Mac.',
  open: "Lets this phone approve commands outside the sandbox, writes to your services and budget raises. You'll confirm each one with Face ID.",
};

export const OFFER = {
  title: 'Paired. Set up Face ID?',
  text: 'With Face ID, this phone can also approve commands outside an agent\'s sandbox and writes to your services, and raise the budget. Each one asks for your face first. You can do this later in Settings → Phones within 15 minutes, or ask the Mac to allow it again.',
};

// What the session knows of this phone's device record.
export function asDevice(v: unknown): Device | null {
  if (!v || typeof v !== 'object') return null;
  const d = v as Record<string, unknown>;
  if (typeof d.name !== 'string') return null;
  return {
    id: Number(d.id),
    name: d.name,
    created_at: String(d.created_at ?? ''),
    last_seen: typeof d.last_seen === 'string' ? d.last_seen : null,
    push: d.push === true,
    passkey: d.passkey === true,
    passkey_setup: d.passkey_setup === true,
  };
}
