// The settings page's choices and the texts it builds from the engine's answers.

import { readAmount } from '../chat/commands';
import { formatDollars } from '../store/format';
import type { ModelInfo } from '../store/types';

export const NOTED = 'Noted in the settings file.';
export const OFF_THE_MAC = 'Providers, budget and sandbox are changed on the Mac.';
export const PRIVACY_PAGE = 'https://wendle.app/privacy';

export interface AccountKind {
  id: 'claude' | 'chatgpt' | 'gemini';
  name: string;
  models: string;
  program: string;
}

export const ACCOUNTS: AccountKind[] = [
  { id: 'claude', name: 'Claude', models: 'claude-code:<model>', program: 'Claude Code' },
  { id: 'chatgpt', name: 'ChatGPT', models: 'chatgpt:<model>', program: "OpenAI's Codex app" },
  { id: 'gemini', name: 'Gemini (Google)', models: 'gemini:<model>', program: "Google's Gemini CLI" },
];

export interface Account {
  installed?: boolean;
  signed_in?: boolean;
  note?: string | null;
}

export const GEMINI_PLANS =
  ' Google moved free, Google One and AI Pro plans from the Gemini CLI to its Antigravity app in June 2026, so this works for Gemini Code Assist accounts.';

export type AccountStatus = 'signed in' | 'not signed in' | 'not set up' | 'waiting for sign-in…';

// `waiting`: a sign-in was started from this page and the account has not reported signed in yet.
export function accountStatus(a: Account | undefined, waiting: boolean): AccountStatus {
  if (a?.signed_in === true) return 'signed in';
  if (waiting) return 'waiting for sign-in…';
  return a?.installed === true ? 'not signed in' : 'not set up';
}

export function accountNote(kind: AccountKind, a: Account | undefined): string {
  if (a?.signed_in === true) return `Agents on ${kind.models} use your ${kind.name} account, through ${kind.program}.`;
  const uses = a?.installed === true ? `Uses ${kind.program}.` : `Uses ${kind.program}, which Wendle installs for you.`;
  return kind.id === 'gemini' ? uses + GEMINI_PLANS : uses;
}

// The link after the note (on the Mac): shown when signed in, and always for Gemini.
export function accountLink(kind: AccountKind, a: Account | undefined): string | null {
  const signedIn = a?.signed_in === true;
  if (!signedIn && kind.id !== 'gemini') return null;
  if (signedIn) return 'Switch account';
  return a?.installed === true ? 'Sign in' : 'Set up and sign in';
}

export function accountSignInToast(kind: AccountKind, a: Account | undefined): string {
  return a?.installed === true
    ? `Finish signing in to ${kind.name} in the Terminal window and your browser.`
    : `Terminal is installing ${kind.program}, then it will ask you to sign in.`;
}

// The label of the in-page sign-in of Claude and ChatGPT, or null where it is not offered.
export function inPageSignInLabel(kind: AccountKind, a: Account | undefined): string | null {
  if (kind.id === 'gemini' || a?.signed_in === true) return null;
  return a?.installed === true ? `Sign in to ${kind.name}` : `Set up and sign in to ${kind.name}`;
}

export interface KeyKind {
  provider: 'anthropic' | 'openai';
  name: string;
  example: string;
}

export const KEYS: Record<'anthropic' | 'openai', KeyKind> = {
  anthropic: { provider: 'anthropic', name: 'Anthropic', example: 'sk-ant-api03-…' },
  openai: { provider: 'openai', name: 'OpenAI', example: 'sk-proj-…' },
};

export const SANDBOX_CHOICES: Array<[string, string]> = [
  ['seatbelt', 'Ask first: agents work anywhere, asking before they leave their folder'],
  ['restricted', 'Ask first, lighter sandbox (for Macs without sandbox-exec)'],
  ['off', 'Full access: agents act anywhere without asking'],
];

export function sandboxNote(mode: string): string {
  return mode === 'off'
    ? "Agents can run any command and read or change any file this Mac's account can. Only turn this on for agents you trust completely."
    : 'Inside its own folder an agent just works. To run something elsewhere, go online, or touch your files, it asks in Petitions and waits for you, like Claude Code does.';
}

export const THEMES: Array<[string, string]> = [
  ['ledger', 'Ledger by lamplight'],
  ['parchment', 'Parchment pages'],
];

export const TIMES_OF_DAY: Array<[string, string]> = [
  ['clock', 'Follow the clock'],
  ['day', 'Always day'],
  ['night', 'Always night'],
  ['quick', 'Quick days (four minutes)'],
];

// "Midnight", "1am" … "11am", "Noon", "1pm" … "11pm".
export function resetHourLabel(hour: number): string {
  if (hour === 0) return 'Midnight';
  if (hour === 12) return 'Noon';
  return hour < 12 ? `${hour}am` : `${hour - 12}pm`;
}

export const RESET_HOURS: Array<[number, string]> = Array.from({ length: 24 }, (_, h) => [h, resetHourLabel(h)]);

// The budget to send when the field is left: a number (after the first "$") that differs from the
// setting, else null.
export function budgetToSend(text: string, current: number): number | null {
  const amount = readAmount(text);
  if (amount == null || !Number.isFinite(amount)) return null;
  return amount === current ? null : amount;
}

// Why a left field's text cannot be the daily budget (it is not an amount of dollars), with the
// amount that stays; null when it can.
export function budgetRefusal(text: string, current: number): string | null {
  if (readAmount(text) != null) return null;
  const typed = text.trim();
  const what = typed ? `"${typed}" isn't an amount of dollars` : 'The daily budget needs an amount of dollars';
  return `${what}, like 5.00. It stays at ${formatDollars(Number(current || 0))} a day.`;
}

export function budgetToast(amount: number): string {
  return `The wendle may spend ${formatDollars(amount)} a day.`;
}

export function budgetText(amount: number): string {
  return Number(amount || 0).toFixed(2);
}

// What leaving a typed setting's field does with its text: nothing (null), a refusal said in a toast
// with the stored value shown again, or a value sent with the toast said once it is stored.
export type Leaving = { refusal: string } | { send: unknown; done: string } | null;

export function budgetLeaving(text: string, current: number): Leaving {
  const refusal = budgetRefusal(text, current);
  if (refusal) return { refusal };
  const amount = budgetToSend(text, current);
  return amount == null ? null : { send: amount, done: budgetToast(amount) };
}

// A setting kept as text (quiet hours, an address): the text without the white space around it, sent
// when it differs from the setting. Whether the engine takes it is the engine's to say.
export function textLeaving(text: string, current: string, done: (sent: string) => string): Leaving {
  const wanted = text.trim();
  return wanted === current.trim() ? null : { send: wanted, done: done(wanted) };
}

export function quietToast(text: string): string {
  return text === '' ? 'Phone quiet hours cleared.' : `Wendle stays quiet from ${text}.`;
}

export function usageToast(on: boolean): string {
  return on ? 'Wendle will send its daily count.' : "Wendle won't send its daily count.";
}

// One item of paused work as the snapshot lists it: the message's first line, cut short when it is
// long, and the whole message's size.
export interface PausedLine {
  id: number;
  text: string;
  bytes?: number;
  clipped?: boolean;
}

// The line shown for an item: its text, with the whole message's size when only its start is shown.
export function pausedText(p: PausedLine): string {
  return p.clipped && typeof p.bytes === 'number' ? `${p.text} (${sizeText(p.bytes)})` : p.text;
}

// "and 3 more" under the listed items when the snapshot lists only the first of them.
export function pausedMore(listed: number, count: unknown): string | null {
  const more = typeof count === 'number' ? count - listed : 0;
  return more > 0 ? `and ${more} more` : null;
}

export function resumedToast(n: number): string {
  return `${n} task${n === 1 ? '' : 's'} resumed.`;
}

export function modelLabel(m: ModelInfo): string {
  return `${m.id} — $${m.price.input}/${m.price.output} per M`;
}

// The ids offered for a model choice: the list, with the current value first when it is missing.
export function modelIds(models: ModelInfo[], current: string): string[] {
  const ids = models.map((m) => m.id);
  return current && !ids.includes(current) ? [current, ...ids] : ids;
}

export interface AllowRule {
  kind: string;
  value: string;
  project: number | null;
  project_name?: string | null;
  // A folder rule's folder as the person names it, the home folder as "~" ("~/proj").
  shown?: string | null;
}

// A leading "/Users/<name>" or "/home/<name>" shows as "~".
export function tildeHome(path: string): string {
  return path.replace(/^\/(?:Users|home)\/[^/]+(?=\/|$)/, '~');
}

export function ruleLine(rule: AllowRule): string {
  const project = rule.project_name ? `${rule.project_name}: ` : '';
  if (rule.kind === 'program') return `${project}run ${rule.value}`;
  return `${project}read and write in ${rule.shown || tildeHome(rule.value)}, but not the hidden entries its git does not track`;
}

export interface BackupManifest {
  villages?: string[];
  agents?: number;
  files?: number;
  bytes?: number;
  created_at?: string;
  workspaces?: boolean;
  // What an export left out, one line each: files removed or replaced while it was written.
  skipped?: string[];
}

// The most lines of what an export left out that its toast names; the rest are counted.
export const MOST_SKIPPED_SHOWN = 3;

// The toast of a finished export: where it went, and what it left out.
export function exportedToast(path: string, m?: BackupManifest): string {
  const left = m?.skipped ?? [];
  if (!left.length) return `Exported to ${path}`;
  const shown = left.slice(0, MOST_SKIPPED_SHOWN);
  const more = left.length - shown.length;
  return [`Exported to ${path}`, ...shown, ...(more > 0 ? [`${more} more left out`] : [])].join(' · ');
}

export function megabytes(bytes: number): string {
  return `${(bytes / 1048576).toFixed(1)} MB`;
}

// A size as people read it: whole kilobytes (of 1024 bytes) below a megabyte, so a small backup
// never reads "0.0 MB", and megabytes with one decimal from there; a few bytes stay bytes.
export function sizeText(bytes: number): string {
  if (bytes < 1024) return `${bytes} ${bytes === 1 ? 'byte' : 'bytes'}`;
  const kb = Math.round(bytes / 1024);
  return kb < 1024 ? `${kb} KB` : megabytes(bytes);
}

export function dateTime(at: string): string {
  const d = new Date(at);
  return Number.isNaN(d.getTime()) ? at : d.toLocaleString();
}

// "Hearth, Moor · 3 agents · 1 file · 2.4 MB · made … · without work folders".
export function backupLine(m: BackupManifest): string {
  const names = m.villages?.length ? m.villages.join(', ') : 'A village';
  const agents = m.agents ?? 0;
  const files = m.files ?? 0;
  let line = `${names} · ${agents} agent${agents === 1 ? '' : 's'} · ${files} file${files === 1 ? '' : 's'}`;
  if (m.bytes) line += ` · ${sizeText(m.bytes)}`;
  if (m.created_at) line += ` · made ${dateTime(m.created_at)}`;
  if (m.workspaces === false) line += ' · without work folders';
  return line;
}

export interface CloudStatus {
  enabled: boolean;
  last_at?: string | null;
  bytes?: number | null;
  // The last attempt since the last backup made that failed, and why.
  failed_at?: string | null;
  error?: string | null;
}

export function cloudStatusLine(s: CloudStatus): string {
  if (!s.enabled) return 'Off. Backs up daily, encrypted on this Mac; only your recovery code can open it.';
  const made = s.last_at ? `last ${dateTime(s.last_at)}${s.bytes ? ` · ${sizeText(s.bytes)}` : ''}` : null;
  if (s.failed_at) {
    const why = s.error?.trim() ? `: ${s.error.trim()}` : '';
    return `On · backups are failing${why} (last try ${dateTime(s.failed_at)}) · ${made ?? 'no backup made yet'}`;
  }
  if (!made) return 'On · first backup not made yet';
  return `On · ${made}`;
}

// Whether a typed confirmation is the word asked for, in any case.
export function confirms(typed: string, word: string): boolean {
  return typed.trim().toLowerCase() === word.toLowerCase();
}

export const RESTORE_TITLE = 'Replace this village at next restart?';
export const RESTORE_LABEL = "The current village is kept in Wendle's backups folder. Type Restore to continue.";
export const TURN_OFF_TITLE = 'Turn off cloud backup?';
export const TURN_OFF_LABEL = 'This deletes the encrypted copy from the server. Type Delete to continue.';
