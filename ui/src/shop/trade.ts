// The rules of trading with friends and visiting their villages: the goods that travel, how goods
// read, trade links, what the door and the live view show, and reading the service's answers. Every
// answer comes from other people's villages through the maker's service, so each value is checked
// before it is shown (always as text) or drawn.

import type { Req } from '../client/client';
import { MAKER_SITE } from '../client/maker';
import { formatStamp } from '../store/format';

export type Goods = Record<string, number>;

// Sends one trading request; `ok` turns its answer into the note the panel shows. Answers whether it went through.
export type TradeAct = <T = unknown>(req: Req, ok: (answer: T) => string | Promise<string>) => Promise<boolean>;

// The goods that can be traded, in the order the offer form lists them.
export const TRADE_GOODS = [
  'hay', 'lumber', 'stone', 'seed_grain', 'wheat', 'plank', 'cut_stone', 'flour', 'rope', 'egg', 'feather', 'wool',
  'cloth', 'bread',
] as const;

const LABELS: Record<string, string> = { lumber: 'logs', seed_grain: 'seeds', cut_stone: 'cut stone' };

export function isTradeGood(good: string): boolean {
  return (TRADE_GOODS as readonly string[]).includes(good);
}

export function goodLabel(good: string): string {
  return LABELS[good] ?? good;
}

// "3 hay, 2 logs": every good with a count above 0, in the map's order.
export function goodsText(goods: unknown): string {
  return Object.entries(goodsOf(goods))
    .filter(([, n]) => n > 0)
    .map(([good, n]) => `${n} ${goodLabel(good)}`)
    .join(', ');
}

// A goods map from an answer: only whole counts are kept.
export function goodsOf(value: unknown): Goods {
  const out: Goods = {};
  if (!value || typeof value !== 'object' || Array.isArray(value)) return out;
  for (const [good, n] of Object.entries(value as Record<string, unknown>))
    if (typeof n === 'number' && Number.isSafeInteger(n)) out[good] = n;
  return out;
}

export interface TradeLink {
  from: string;
  code: string;
  give: Goods;
  want: Goods;
}

const CODE = /^WNDL-FR-[A-Z0-9]{4,10}$/;
const ENTRY = /^([a-z_]+):(\d{1,4})$/;
const FROM_MAX = 60;

// "hay:3,plank:2": the tradeable entries with a count of 1 to 4 digits, null when none is left.
function linkGoods(text: string | null): Goods | null {
  if (text == null) return null;
  const goods: Goods = {};
  for (const entry of text.split(',')) {
    const m = ENTRY.exec(entry);
    if (!m || !isTradeGood(m[1])) continue;
    const n = Number(m[2]);
    if (n < 1) continue;
    goods[m[1]] = (goods[m[1]] ?? 0) + n;
  }
  return Object.keys(goods).length > 0 ? goods : null;
}

// A trade link: an https address on exactly the maker's web site whose path begins with "/t" and
// whose fragment carries the sender's code and the goods each way. Anything else is null.
export function parseTradeLink(text: string): TradeLink | null {
  let url: URL;
  try {
    url = new URL(text.trim());
  } catch {
    return null;
  }
  const site = new URL(MAKER_SITE);
  if (url.protocol !== 'https:' || url.host !== site.host || !url.pathname.startsWith('/t')) return null;
  const params = new URLSearchParams(url.hash.replace(/^#/, ''));
  const code = params.get('code') ?? '';
  if (!CODE.test(code)) return null;
  const give = linkGoods(params.get('give'));
  const want = linkGoods(params.get('want'));
  if (!give || !want) return null;
  const from = Array.from(params.get('from') ?? '').slice(0, FROM_MAX).join('');
  return { from: from.trim() === '' ? 'A village' : from, code, give, want };
}

// Whole numbers from 0 to 999,999 for a villager's look: anything else sent is brought into range.
export function lookOf(value: unknown): number {
  const n = typeof value === 'number' ? value : Number(value);
  if (!Number.isFinite(n)) return 0;
  return Math.floor(Math.abs(n) % 1_000_000);
}

export const COATS = ['#b5553c', '#4f7a4a', '#3f6c8f', '#8a5a9e', '#c08a2d', '#6b6b6b', '#a0644a', '#2f7f7a'];
export const HAIRS = ['#3b2a1e', '#7a4b28', '#c9a15a', '#222', '#8c3b22', '#d8d2c4'];

export function coatOf(look: unknown): string {
  return COATS[lookOf(look) % 8];
}

export function hairOf(look: unknown): string {
  return HAIRS[Math.floor(lookOf(look) / 8) % 6];
}

export function isNight(timeOfDay: unknown): boolean {
  const t = typeof timeOfDay === 'string' ? timeOfDay.toLowerCase() : '';
  return t.includes('night') || t.includes('evening') || t.includes('dusk');
}

export const GROUND_DAY = '#8fae6b';
export const GROUND_NIGHT = '#3d4a3a';
// The live strip draws at most this many villagers.
export const STRIP_MAX = 40;

export interface Villager {
  plot: number;
  home: boolean;
  look: number;
}

export interface LiveFrame {
  time_of_day: string;
  // By plot, at most STRIP_MAX; `total` and `home` count every villager sent.
  villagers: Villager[];
  total: number;
  home: number;
}

// A friend's live frame: villagers by plot, at most STRIP_MAX of them.
export function frameOf(value: unknown): LiveFrame | null {
  if (!value || typeof value !== 'object') return null;
  const f = value as Record<string, unknown>;
  const list = Array.isArray(f.villagers) ? f.villagers : [];
  const all = list
    .filter((v): v is Record<string, unknown> => !!v && typeof v === 'object')
    .map((v) => ({
      plot: typeof v.plot === 'number' && Number.isFinite(v.plot) ? v.plot : 0,
      home: v.home === true,
      look: lookOf(v.look),
    }))
    .sort((a, b) => a.plot - b.plot);
  return {
    time_of_day: typeof f.time_of_day === 'string' ? f.time_of_day : '',
    villagers: all.slice(0, STRIP_MAX),
    total: all.length,
    home: all.filter((v) => v.home).length,
  };
}

export function liveCaption(frame: LiveFrame): string {
  return `Live now · ${frame.time_of_day} · ${frame.home} of ${frame.total} at home`;
}

// "Ann is visiting live." / "Ann, Bo are visiting live."
export function liveVisitors(names: string[]): string {
  if (names.length === 0) return '';
  return `${names.join(', ')} ${names.length === 1 ? 'is' : 'are'} visiting live.`;
}

export function text(value: unknown, fallback = ''): string {
  return typeof value === 'string' ? value : typeof value === 'number' ? String(value) : fallback;
}

function records(value: unknown): Array<Record<string, unknown>> {
  return Array.isArray(value) ? value.filter((v): v is Record<string, unknown> => !!v && typeof v === 'object') : [];
}

export interface Friend {
  id: string;
  name: string;
  shared: { thing: string; needs: Goods } | null;
}

export function friendsOf(value: unknown): Friend[] {
  return records(value)
    .filter((f) => typeof f.id === 'string')
    .map((f) => {
      const s = f.shared && typeof f.shared === 'object' ? (f.shared as Record<string, unknown>) : null;
      return {
        id: f.id as string,
        name: text(f.name, f.id as string),
        shared: s && typeof s.thing === 'string' ? { thing: s.thing, needs: goodsOf(s.needs) } : null,
      };
    });
}

export interface Offer {
  id: number;
  mine: boolean;
  with: string;
  give: Goods;
  want: Goods;
}

export function offersOf(value: unknown): Offer[] {
  return records(value)
    .filter((o) => typeof o.id === 'number' && Number.isSafeInteger(o.id))
    .map((o) => ({ id: o.id as number, mine: o.mine === true, with: text(o.with, 'A village'), give: goodsOf(o.give), want: goodsOf(o.want) }));
}

export function offerText(o: Offer): string {
  const want = goodsText(o.want);
  return o.mine
    ? `You offered ${o.with} ${goodsText(o.give)} for ${want || 'nothing'}`
    : `${o.with} offers ${goodsText(o.give)} for ${want || 'nothing'}`;
}

// A trade whose payment has left the stores while the Wendle service has not said how it ended:
// an offer of ours being posted, or our acceptance of a friend's offer.
export interface PendingTrade {
  id: number;
  kind: 'offer' | 'accept';
  paid: Goods;
  with: string | null;
  since: string | null;
}

export function pendingOf(value: unknown): PendingTrade[] {
  return records(value)
    .filter((p) => typeof p.id === 'number' && Number.isSafeInteger(p.id) && (p.kind === 'offer' || p.kind === 'accept'))
    .map((p) => ({
      id: p.id as number,
      kind: p.kind as 'offer' | 'accept',
      paid: goodsOf(p.paid),
      with: typeof p.with === 'string' && p.with !== '' ? p.with : null,
      since: typeof p.since === 'string' && p.since !== '' ? p.since : null,
    }));
}

// "Waiting for the Wendle service: 2 plank paid for Mill End's offer (since 14:02)." The time alone
// today, with its date on another day, and left out when unknown.
export function pendingLine(p: PendingTrade, now: Date = new Date()): string {
  const what = goodsText(p.paid) || 'nothing';
  const deal =
    p.kind === 'accept'
      ? `${what} paid for ${p.with ? `${p.with}'s offer` : 'an offer'}`
      : `${what} held aside for your offer${p.with ? ` to ${p.with}` : ''}`;
  const at = p.since ? new Date(p.since) : null;
  const since = at && !Number.isNaN(at.getTime()) ? ` (since ${formatStamp(at, now)})` : '';
  return `Waiting for the Wendle service: ${deal}${since}.`;
}

export interface DoorVisit {
  id: number;
  from: string;
}

export interface Note {
  id: number;
  from: string;
  text: string;
  at: string;
  approved: boolean;
}

export function visitsOf(answer: unknown): DoorVisit[] {
  const a = answer && typeof answer === 'object' ? (answer as Record<string, unknown>) : {};
  return records(a.requests)
    .filter((r) => typeof r.id === 'number')
    .map((r) => ({ id: r.id as number, from: text(r.from, 'A village') }));
}

export function notesOf(value: unknown): Note[] {
  return records(value)
    .filter((n) => typeof n.id === 'number')
    .map((n) => ({ id: n.id as number, from: text(n.from, 'A village'), text: text(n.text), at: text(n.at), approved: n.approved === true }));
}

// The notes of a guestbook answer waiting at the door: those not yet approved.
export function waitingNotes(answer: unknown): Note[] {
  const a = answer && typeof answer === 'object' ? (answer as Record<string, unknown>) : {};
  return notesOf(a.guestbook).filter((n) => !n.approved);
}

// "Visiting note — Ann, 12/1/2026": the date in the reader's locale, or as sent when unreadable.
export function noteLine(n: Note): string {
  const at = new Date(n.at);
  const when = Number.isNaN(at.getTime()) ? n.at : at.toLocaleDateString();
  return `${n.text} — ${n.from}, ${when}`;
}

export const NOTE_MAX = 280;
export const VISIT_NOTES = 8;

export interface FriendVillage {
  name: string;
  era: number;
  cottages: number;
  festival: string | null;
  built: Array<[string, number]>;
  finds: number;
}

function count(value: unknown): number {
  return typeof value === 'number' && Number.isFinite(value) && value > 0 ? Math.floor(value) : 0;
}

export function villageOfVisit(answer: unknown, friendName: string): { village: FriendVillage; guestbook: Note[] } {
  const a = answer && typeof answer === 'object' ? (answer as Record<string, unknown>) : {};
  const v = a.village && typeof a.village === 'object' ? (a.village as Record<string, unknown>) : {};
  const built = v.built && typeof v.built === 'object' && !Array.isArray(v.built) ? (v.built as Record<string, unknown>) : {};
  return {
    village: {
      name: text(v.name) || friendName,
      era: count(v.era) || 1,
      cottages: count(v.cottages),
      festival: typeof v.festival === 'string' && v.festival !== '' ? v.festival : null,
      built: Object.entries(built)
        .map(([id, n]) => [id, count(n)] as [string, number])
        .filter(([, n]) => n > 0),
      finds: count(v.finds),
    },
    guestbook: notesOf(a.guestbook),
  };
}

export function cottagesText(n: number): string {
  return `${n} ${n === 1 ? 'cottage' : 'cottages'}`;
}

// "A harvest fair is on. Pull up a chair." with the festival's name from the catalogue.
export function festivalLine(festival: string, festivals: ReadonlyArray<{ id: string; name: string }>): string {
  const name = festivals.find((f) => f.id === festival)?.name.toLowerCase() ?? 'celebration';
  return `A ${name} is on. Pull up a chair.`;
}

// "Inn", "Cottage ×3": a built thing with its count when more than one.
export function builtText(id: string, n: number, catalog: ReadonlyArray<{ id: string; name: string }>): string {
  const name = catalog.find((c) => c.id === id)?.name ?? id;
  return n > 1 ? `${name} ×${n}` : name;
}

// Notes of the panel's actions.
export const NOTES = {
  newCode: 'New code made; the old one no longer works.',
  friends: 'Friends now.',
  visitApproved: 'Visit approved for a day.',
  visitDeclined: 'Visit declined.',
  noteKept: "Note added to your visitors' book.",
  noteDeclined: 'Note declined.',
  shared: 'Friends can now contribute to this project.',
  unshared: 'This project is no longer shared.',
  linkCopied: 'Link copied.',
  villageUnshared: "Your village isn't shared any more.",
  villageShared: 'Your village has a link now.',
  offered: 'Offered. The goods are held aside until they answer.',
  tradeLinkCopied: 'Trade link copied: paste it in a message.',
  tradeLinkShown: "Here's your trade link.",
  gift: 'Gift offered. Your friend can accept it whenever they are online.',
  calledOff: 'Called off; the goods are back.',
  traded: 'Traded.',
  declined: 'Declined.',
} as const;

export function sentFromLink(from: string, want: Goods): string {
  return `Sent to ${from}: your ${goodsText(want)} are held aside until they accept.`;
}

export function askedToVisit(name: string): string {
  return `Asked ${name} if you may visit.`;
}

export function unfriended(name: string): string {
  return `No longer friends with ${name}.`;
}

export function contributed(goods: Goods, name: string): string {
  return `Sent ${goodsText(goods)} to ${name}'s project.`;
}

export function giftLabel(n: number, good: string): string {
  return `Give ${n} ${goodLabel(good)} as a gift`;
}

// A count field: a whole number of at least 1.
export function countField(text: string): number {
  const n = Math.floor(Number(text));
  return Number.isSafeInteger(n) && n >= 1 ? n : 1;
}

// Copies text where the browser allows it; a refused or missing clipboard counts as not copied.
export async function copyText(value: string): Promise<boolean> {
  try {
    if (!navigator.clipboard?.writeText) return false;
    await navigator.clipboard.writeText(value);
    return true;
  } catch {
    return false;
  }
}
