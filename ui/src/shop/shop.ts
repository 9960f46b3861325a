// The village shop's rules in plain TypeScript: labels and quantities, what can be chosen and why
// not, prices, batches, the lines about the work around the village, and every note the shop shows.

import { PLACED } from '../village/placement/placement';

export type Pair = [string, number];

export interface Thing {
  id: string;
  name: string;
  kind: string;
  era: number;
  does: string;
  cost: Pair[];
  needs: string | null;
  max: number;
  coins: number | null;
}

export interface Recipe {
  id: string;
  name: string;
  at: string;
  takes: Pair[];
  gives: Pair[];
}

export interface FestivalDef {
  id: string;
  name: string;
  cost: Pair[];
  needs: string[];
}

export interface FlockDef {
  id: string;
  feed: Pair[];
  at?: string;
  gives?: Pair[];
}

export interface FlockState {
  id: string;
  queued: number;
  turns: number;
  progress: number;
  auto: boolean;
}

export interface VillageState {
  tolvet_id: number;
  era: number;
  era_name: string;
  plots_used: number;
  plots_total: number;
  next_landmark: string | null;
  coppice: number;
  felled: number;
  quarry: number;
  dock_next: number;
  dock_wait: number;
  catches: number;
  flocks: FlockState[];
  patch_plan: string[];
  festival: { id: string; name: string } | null;
  boats: Record<string, number>;
  finds: string[];
  landmarks: Record<string, Record<string, number>>;
}

export interface Construction {
  thing: string;
  placement: unknown;
  waiting: string | null;
  cost: Pair[];
  progress: Record<string, number>;
}

// What the shop knows of the current settlement.
export interface ShopWorld {
  stock: Record<string, unknown>;
  materials: Array<[string, string]>;
  catalog: Thing[];
  built: Array<{ kind: string; level: number }>;
  era: number;
  eras: string[];
  // What makes each good; without them no good is known to need a building.
  recipes?: Recipe[];
  flocks?: FlockDef[];
}

export const COPPICE_EVERY = 10;
export const QUARRY_EVERY = 3;
export const BOAT_READY = 10;
export const PATCH_SPACES = 3;
export const CART_MOST = 20;
export const DEFAULT_PATCH: string[] = ['grain', 'grain', 'grain'];

export const CROPS: ReadonlyArray<{ id: string; name: string; tip: string }> = [
  { id: 'grain', name: 'Wheat', tip: '2 wheat every 6 turns' },
  { id: 'meadow', name: 'Meadow grass', tip: '3 hay every 6 turns' },
  { id: 'flax', name: 'Flax', tip: '2 flax every 8 turns' },
];

export const SHOP_KEY = 'wendle-shop';

export function countOf(stock: Record<string, unknown> | undefined, good: string): number {
  const n = stock?.[good];
  return typeof n === 'number' && Number.isFinite(n) ? n : 0;
}

export function labelOf(good: string, materials: ReadonlyArray<[string, string]>, catalog: ReadonlyArray<Thing>): string {
  const m = materials.find(([id]) => id === good);
  if (m) return m[1];
  const t = catalog.find((c) => c.id === good);
  if (t) return t.name.toLowerCase();
  return good;
}

// "1 log", "2 logs": one of a label ending in "s" drops the "s".
export function quantity(n: number, label: string): string {
  return `${n} ${n === 1 && label.endsWith('s') ? label.slice(0, -1) : label}`;
}

export interface CostPart {
  good: string;
  text: string;
  short: boolean;
}

export function costParts(cost: ReadonlyArray<Pair>, w: ShopWorld): CostPart[] {
  return cost.map(([good, n]) => ({
    good,
    text: quantity(n, labelOf(good, w.materials, w.catalog)),
    short: !canPay([[good, n]], w),
  }));
}

export function goodsText(goods: ReadonlyArray<Pair>, w: Pick<ShopWorld, 'materials' | 'catalog'>, join = ', '): string {
  return goods.map(([good, n]) => quantity(n, labelOf(good, w.materials, w.catalog))).join(join);
}

export function levelOf(w: Pick<ShopWorld, 'built'>, id: string): number {
  return w.built.find((b) => b.kind === id)?.level ?? 0;
}

// A thing's name in the catalogue, or its id when the catalogue lacks it.
export function thingName(id: string, w: Pick<ShopWorld, 'catalog'>): string {
  return w.catalog.find((c) => c.id === id)?.name ?? id;
}

export function isHad(w: Pick<ShopWorld, 'built' | 'catalog'>, id: string): boolean {
  if (w.catalog.find((c) => c.id === id)?.kind === 'starter') return true;
  return levelOf(w, id) >= 1;
}

export function eraName(eras: ReadonlyArray<string>, era: number): string {
  return eras[era - 1] ?? String(era);
}

// The building a good comes from: the workshop of the first recipe that gives it, the building of
// the first flock that gives it, the quarry for stone, the dock for fish, or the thing an item needs
// before it can be made. Null for goods gathered without one (hay, logs, wheat, flax). The engine
// answers the same for the projects it waits on.
export function makerOf(good: string, w: Pick<ShopWorld, 'catalog' | 'recipes' | 'flocks'>): string | null {
  const gives = (list: ReadonlyArray<Pair> | undefined) => (list ?? []).some(([g]) => g === good);
  const recipe = (w.recipes ?? []).find((r) => gives(r.gives));
  if (recipe) return recipe.at;
  const flock = (w.flocks ?? []).find((f) => f.at && gives(f.gives));
  if (flock?.at) return flock.at;
  if (good === 'stone') return 'quarry';
  if (good === 'fish') return 'dock';
  const item = w.catalog.find((c) => c.id === good);
  return item?.kind === 'item' && item.needs ? item.needs : null;
}

// The buildings the village lacks for the goods of a cost that the stores cannot cover (less what
// was delivered already), in cost order, each once: without them those goods never come.
export function missingMakers(cost: ReadonlyArray<Pair>, w: ShopWorld, delivered: Record<string, number> = {}): string[] {
  if (!w.recipes) return [];
  const out: string[] = [];
  for (const [good, n] of cost) {
    const need = n - (delivered[good] ?? 0);
    if (need <= 0 || countOf(w.stock, good) >= need) continue;
    const maker = makerOf(good, w);
    if (maker && !isHad(w, maker) && !out.includes(maker)) out.push(maker);
  }
  return out;
}

// "a", "a and b", "a, b and c".
export function listText(items: ReadonlyArray<string>): string {
  return items.length > 1 ? `${items.slice(0, -1).join(', ')} and ${items[items.length - 1]}` : items[0] ?? '';
}

// "needs a Carpenter's Bench", "needs a Carpenter's Bench and a Quarry".
export function needsText(makers: ReadonlyArray<string>, w: Pick<ShopWorld, 'catalog'>): string {
  return `needs ${listText(makers.map((m) => `a ${thingName(m, w)}`))}`;
}

// Why a thing cannot be chosen now, or null when it can: a later era, the building it needs, its
// limit, or a building that makes goods of its cost the stores cannot cover.
export function whyNot(w: ShopWorld, thing: Thing): string | null {
  if (thing.era > w.era) return `opens in the ${eraName(w.eras, thing.era)} era`;
  if (thing.needs && !isHad(w, thing.needs)) return needsText([thing.needs], w);
  if (thing.max > 0 && levelOf(w, thing.id) >= thing.max) return thing.max === 1 ? 'built' : `${thing.max} placed, the most`;
  const makers = missingMakers(thing.cost, w);
  if (makers.length) return needsText(makers, w);
  return null;
}

// Why the Builder's board holds a plan back, as the catalogue holds its thing back (`whyNot`); null
// for a cottage plan, a thing the catalogue does not know, or one that can be started.
export function planHeldBack(plan: { kind?: unknown; what?: unknown }, w: ShopWorld): string | null {
  if (plan.kind === 'cottage') return null;
  const thing = w.catalog.find((c) => c.id === plan.what);
  return thing ? whyNot(w, thing) : null;
}

// The tooltip of a cost part not in the stores: the village gathers it as work finishes, unless
// the building that makes it is missing.
export function toGatherTip(good: string, w: ShopWorld): string {
  const maker = w.recipes ? makerOf(good, w) : null;
  if (maker && !isHad(w, maker)) return `Not in the stores yet, and the village can't make it without a ${thingName(maker, w)}.`;
  return 'Not in the stores yet: the village gathers it as work finishes.';
}

export function savingsText(dollars: number): string {
  if (dollars > 0 && dollars < 0.01) return 'under $0.01';
  return `$${(Number.isFinite(dollars) ? dollars : 0).toFixed(2)}`;
}

export function coinsText(coins: number): string {
  return Number.isInteger(coins) ? String(coins) : coins.toFixed(1);
}

// Coin awards not yet final, as the stores show them: one line for all of the settlement's awards
// together, or none while they come to less than a tenth of a coin.
export interface PendingCoins {
  coins: number;
  // Some award is still an estimate.
  estimate: boolean;
  // When the last of them is final.
  finalBy: string | null;
}

export const LEAST_PENDING_SHOWN = 0.1;

export function pendingCoins(awards: ReadonlyArray<Record<string, unknown>>, here: number): PendingCoins | null {
  let coins = 0;
  let estimate = false;
  let finalBy: string | null = null;
  for (const a of awards) {
    if (a.tolvet_id !== undefined && a.tolvet_id !== here) continue;
    coins += typeof a.coins === 'number' && Number.isFinite(a.coins) ? a.coins : 0;
    if (a.basis === 'estimate') estimate = true;
    const by = typeof a.final_by === 'string' ? a.final_by : null;
    if (by !== null && (finalBy === null || Date.parse(by) > Date.parse(finalBy))) finalBy = by;
  }
  return coins >= LEAST_PENDING_SHOWN ? { coins, estimate, finalBy } : null;
}

export interface PriceChange {
  mark: '▲' | '▼' | '·';
  dir: 'up' | 'down' | 'flat';
  text: string;
}

// Today's price against the base (yesterday's): marked beyond ±0.05 per cent.
export function priceChange(today: number, base: number): PriceChange {
  const pct = base === 0 || !Number.isFinite(base) || !Number.isFinite(today) ? 0 : ((today - base) / base) * 100;
  const text = `${Math.abs(pct).toFixed(1)}%`;
  if (pct > 0.05) return { mark: '▲', dir: 'up', text };
  if (pct < -0.05) return { mark: '▼', dir: 'down', text };
  return { mark: '·', dir: 'flat', text };
}

// Whole batches of a recipe the stores allow.
export function batches(stock: Record<string, unknown> | undefined, takes: ReadonlyArray<Pair>): number {
  if (takes.length === 0) return 0;
  return Math.max(0, Math.min(...takes.map(([good, n]) => (n > 0 ? Math.floor(countOf(stock, good) / n) : Infinity))));
}

export function allLabel(n: number): string {
  return n > 1 ? `All ×${n}` : 'All';
}

export function craftNote(recipe: Recipe, times: number, w: Pick<ShopWorld, 'materials' | 'catalog'>): string {
  const first = recipe.gives[0];
  if (!first) return 'Made.';
  return `Made ${quantity(first[1] * times, labelOf(first[0], w.materials, w.catalog))}.`;
}

const turnsWord = (n: number) => (n === 1 ? 'turn' : 'turns');

export function coppiceLine(v: Pick<VillageState, 'coppice' | 'felled'>): string {
  const n = COPPICE_EVERY - v.coppice;
  return `🪓 Coppice: next tree in ${n} ${turnsWord(n)} · ${v.felled} felled`;
}

export function patchLine(growing: number, seeds: number): string {
  return `🌾 Grain Patch: ${growing}/${PATCH_SPACES} growing · ${seeds} ${seeds === 1 ? 'seed' : 'seeds'} waiting`;
}

export function quarryLine(quarry: number): string {
  const n = QUARRY_EVERY - quarry;
  return `⛏ Quarry: next stone in ${n} ${turnsWord(n)}`;
}

export function dockLine(v: Pick<VillageState, 'dock_next' | 'dock_wait' | 'catches'>): string {
  const n = Math.max(1, v.dock_next - v.dock_wait);
  return `🎣 Dock: next catch in ${n} turns · ${v.catches} caught`;
}

export function flockName(id: string): string {
  return id === 'hens' ? '🐔 Hens' : '🐑 Sheep';
}

export function flockLine(f: FlockState): string {
  if (f.queued <= 0) return `${flockName(f.id)}: resting`;
  return `${flockName(f.id)}: ${f.queued} ${f.queued > 1 ? 'batches' : 'batch'}, ${f.turns - f.progress} turns to the next`;
}

export function boatLine(turns: number): string {
  return turns >= BOAT_READY ? 'Ready to go out.' : `Ready in ${BOAT_READY - turns} finished turns.`;
}

// The catalogue rows of one era: no starters, landmarks or charters; decorations last.
export function catalogRows(catalog: ReadonlyArray<Thing>, era: number): Thing[] {
  const rows = catalog.filter((t) => t.era === era && t.kind !== 'starter' && t.kind !== 'landmark' && t.kind !== 'charter');
  return [...rows.filter((t) => t.kind !== 'decoration'), ...rows.filter((t) => t.kind === 'decoration')];
}

export function actionLabel(kind: string): string {
  if (kind === 'item') return 'Make';
  if (kind === 'land') return 'Open';
  if (kind === 'decoration') return 'Place';
  return 'Build';
}

// The name line's tail: the kind unless a building, and how many stand or are kept.
export function rowMeta(thing: Thing, level: number): string {
  let s = thing.kind === 'building' ? '' : ` · ${thing.kind}`;
  if (level > 0 && thing.max !== 1) s += thing.kind === 'item' ? ` · ${level} in store` : ` · ${level} placed`;
  return s;
}

// Whether a row's button pays the whole cost at once: an item is made on the spot. Every other thing
// is chosen as the project, and the village gathers its cost as work finishes (a thing whose goods
// need a building the village lacks is held back first: see `whyNot`).
export function paysAtOnce(thing: Pick<Thing, 'kind'>): boolean {
  return thing.kind === 'item';
}

// Whether the stores pay every part of a cost now: the rule that also marks a part short.
export function canPay(cost: ReadonlyArray<Pair>, w: Pick<ShopWorld, 'stock'>): boolean {
  return cost.every(([good, n]) => countOf(w.stock, good) >= n);
}

// The button of a row that is not the current project; one that pays at once is disabled while
// the stores cannot pay.
export function rowButton(thing: Thing, why: string | null, projectRunning: boolean, payable: boolean): { text: string; disabled: boolean } {
  if (why === 'built') return { text: 'Done', disabled: true };
  const text = projectRunning && thing.kind !== 'item' ? 'Switch to this' : actionLabel(thing.kind);
  return { text, disabled: why != null || (paysAtOnce(thing) && !payable) };
}

// A reason is shown in place of the cost only when it is not about a later era.
export function showsCost(thing: Thing, why: string | null, era: number): boolean {
  return why == null || thing.era > era;
}

export interface ContributeAnswer {
  finished?: boolean;
  added?: Record<string, number>;
  waiting?: string | null;
}

export const FINISHED = 'The project is finished!';
export const NOTHING_SPARE = 'Nothing spare to put in yet.';

function addedPairs(a: ContributeAnswer): Pair[] {
  return Object.entries(a.added ?? {}).filter(([, n]) => typeof n === 'number' && n > 0) as Pair[];
}

// The shop's note after contributing: labels, then what it still waits for.
export function contributeNote(a: ContributeAnswer, w: Pick<ShopWorld, 'materials' | 'catalog'>): string {
  if (a.finished) return FINISHED;
  const added = addedPairs(a);
  if (added.length) return `Put in ${goodsText(added, w)}.${a.waiting ? ` ${a.waiting}` : ''}`;
  return a.waiting || NOTHING_SPARE;
}

// The folded shop's toast after "CONTRIBUTE": the goods by id.
export function contributeToast(a: ContributeAnswer): string {
  if (a.finished) return FINISHED;
  const added = addedPairs(a);
  if (added.length) return `Put in ${added.map(([good, n]) => `${n} ${good}`).join(', ')}.`;
  return a.waiting || NOTHING_SPARE;
}

// Whether the shop starts open: as stored, else when the stores hold anything and the view is wide.
export function startsOpen(stored: string | null, stock: Record<string, unknown> | undefined, narrow: boolean): boolean {
  if (stored === 'open') return true;
  if (stored === 'closed') return false;
  if (narrow || !stock) return false;
  return Object.entries(stock).some(([k, v]) => k !== 'tolvet_id' && typeof v === 'number' && v !== 0);
}

export interface TolvetRef {
  id: number;
  name: string;
}

// Settlements next to this one in the list, and those joined to it by a road.
export function cartNeighbours(tolvets: ReadonlyArray<TolvetRef>, roads: ReadonlyArray<{ a: number; b: number }>, here: number): TolvetRef[] {
  const at = tolvets.findIndex((t) => t.id === here);
  if (at < 0) return [];
  const ids = new Set<number>();
  if (at > 0) ids.add(tolvets[at - 1].id);
  if (at + 1 < tolvets.length) ids.add(tolvets[at + 1].id);
  for (const r of roads) {
    if (r.a === here) ids.add(r.b);
    else if (r.b === here) ids.add(r.a);
  }
  ids.delete(here);
  return tolvets.filter((t) => ids.has(t.id));
}

// The cart count field: a whole number from 1 to 20, whatever was typed.
export function cartCount(text: string): number {
  const n = Math.floor(Number(text));
  if (!Number.isFinite(n)) return 1;
  return Math.min(CART_MOST, Math.max(1, n));
}

// A reserve field: empty or invalid counts 0; never below 0, a share never above 100.
export function reserveNumber(text: string, most = Infinity): number {
  const trimmed = text.trim();
  const n = trimmed === '' ? 0 : Number(trimmed);
  if (!Number.isFinite(n) || n < 0) return 0;
  return Math.min(n, most);
}

// How a stored reserve value shows in its field: zero or missing is empty.
export function reserveField(v: unknown): string {
  return typeof v === 'number' && Number.isFinite(v) && v !== 0 ? String(v) : '';
}

export function cartNote(n: number, label: string, to: string): string {
  return `A cart of ${quantity(n, label)} is on the road to ${to}.`;
}

export function cottagePlanName(slug: string): string {
  return `${slug}'s cottage`;
}

// How an agent's placement on the village map is named.
export function agentPlacementName(agent: { slug: string; is_mayor: boolean } | undefined): string {
  if (!agent) return 'A cottage';
  return agent.is_mayor ? "The Mayor's hall" : `@${agent.slug}'s cottage`;
}

export function wantsSwitch(text: string): boolean {
  return text.trim().toLowerCase() === 'switch';
}

export const NOTES = {
  setAside: 'Project set aside; materials remain in their crafted form.',
  setAsideReturned: 'Project set aside; its contributed materials returned to the stores.',
  approved: 'Plan approved.',
  dropped: 'Plan removed from the board.',
  dismantled: 'Dismantled; half the construction ingredients returned.',
  festivalOver: 'The celebration is over; the keepsake stays.',
  chartered: 'Chartered: its Meeting Hall stands.',
  patch: (k: number, crop: string) => `Space ${k} will grow ${crop.toLowerCase()} from its next seed.`,
  fed: (flock: string, feed: string) => `Fed the ${flock} (${feed}).`,
  flockAuto: (flock: string, on: boolean) => (on ? `The ${flock} feed themselves now.` : `The ${flock} wait to be fed.`),
  festival: (name: string) => `The ${name.toLowerCase()} has begun.`,
  outing: (found: string) => `Back from the water with ${found}.`,
  choose: (name: string) => `Choose a spot for the ${name.toLowerCase()} on the village map.`,
  switched: (name: string, old: string) => `Switched to the ${name.toLowerCase()}; the ${old.toLowerCase()}'s goods are back in the stores.`,
  made: (name: string) => `Made ${name.toLowerCase()}.`,
  bought: (name: string, coins: number) => `Placed the ${name.toLowerCase()} for ${coins} coins.`,
};

// The note to show once the project that asked for a spot has one: the placing is the last outcome,
// so the request to choose a spot gives way to what the placing said. A project whose goods were all
// in the stores is finished as it is placed, and is then no project but a building the village has.
export function noteAfterPlacing(note: string, construction: Construction | null, w: Pick<ShopWorld, 'built' | 'catalog'>): string {
  if (construction) {
    if (construction.placement == null) return note;
    return note === NOTES.choose(thingName(construction.thing, w)) ? PLACED : note;
  }
  const asked = w.catalog.find((c) => note === NOTES.choose(c.name));
  return asked && isHad(w, asked.id) ? PLACED : note;
}

export const switchPrompt = (name: string) => `Switch to the ${name}?`;
export const switchLabel = (current: string) =>
  `The ${current} is set aside and everything given to it goes back to the stores. Type switch to continue.`;

// Readers of the snapshot's loosely typed lists.
const num = (v: unknown, d = 0) => (typeof v === 'number' && Number.isFinite(v) ? v : d);
const str = (v: unknown, d = '') => (typeof v === 'string' ? v : d);
function pairs(v: unknown): Pair[] {
  if (!Array.isArray(v)) return [];
  return v.filter((p) => Array.isArray(p) && typeof p[0] === 'string' && typeof p[1] === 'number') as Pair[];
}
const rows = (v: unknown) => (Array.isArray(v) ? v.filter((r) => r && typeof r === 'object') : []) as Array<Record<string, unknown>>;

export function thingsOf(list: unknown): Thing[] {
  return rows(list)
    .filter((c) => typeof c.id === 'string')
    .map((c) => ({
      id: c.id as string,
      name: str(c.name, c.id as string),
      kind: str(c.kind),
      era: num(c.era, 1),
      does: str(c.does),
      cost: pairs(c.cost),
      needs: typeof c.needs === 'string' ? c.needs : null,
      max: num(c.max),
      coins: typeof c.coins === 'number' ? c.coins : null,
    }));
}

export function recipesOf(list: unknown): Recipe[] {
  return rows(list)
    .filter((r) => typeof r.id === 'string')
    .map((r) => ({ id: r.id as string, name: str(r.name, r.id as string), at: str(r.at), takes: pairs(r.takes), gives: pairs(r.gives) }));
}

export function festivalsOf(list: unknown): FestivalDef[] {
  return rows(list)
    .filter((f) => typeof f.id === 'string')
    .map((f) => ({
      id: f.id as string,
      name: str(f.name, f.id as string),
      cost: pairs(f.cost),
      needs: Array.isArray(f.needs) ? (f.needs.filter((n) => typeof n === 'string') as string[]) : [],
    }));
}

export function flockDefsOf(list: unknown): FlockDef[] {
  return rows(list)
    .filter((f) => typeof f.id === 'string')
    .map((f) => ({ id: f.id as string, feed: pairs(f.feed), at: str(f.at), gives: pairs(f.gives) }));
}

export function materialsOf(list: unknown): Array<[string, string]> {
  if (!Array.isArray(list)) return [];
  return list.filter((m) => Array.isArray(m) && typeof m[0] === 'string' && typeof m[1] === 'string') as Array<[string, string]>;
}

export function pricesOf(list: unknown): Array<[string, number, number]> {
  if (!Array.isArray(list)) return [];
  return list.filter((p) => Array.isArray(p) && typeof p[0] === 'string' && typeof p[1] === 'number') as Array<[string, number, number]>;
}

export function villageOf(list: unknown, here: number): VillageState | null {
  const v = rows(list).find((r) => r.tolvet_id === here);
  if (!v) return null;
  const flocks = rows(v.flocks).map((f) => ({
    id: str(f.id),
    queued: num(f.queued),
    turns: num(f.turns),
    progress: num(f.progress),
    auto: f.auto === true,
  }));
  const boats: Record<string, number> = {};
  if (v.boats && typeof v.boats === 'object') for (const [k, n] of Object.entries(v.boats)) boats[k] = num(n);
  const festival = v.festival && typeof v.festival === 'object' ? (v.festival as { id: string; name: string }) : null;
  const landmarks: Record<string, Record<string, number>> = {};
  if (v.landmarks && typeof v.landmarks === 'object')
    for (const [k, g] of Object.entries(v.landmarks as Record<string, unknown>))
      if (g && typeof g === 'object') landmarks[k] = g as Record<string, number>;
  return {
    tolvet_id: here,
    era: num(v.era, 1),
    era_name: str(v.era_name),
    plots_used: num(v.plots_used),
    plots_total: num(v.plots_total),
    next_landmark: typeof v.next_landmark === 'string' ? v.next_landmark : null,
    coppice: num(v.coppice),
    felled: num(v.felled),
    quarry: num(v.quarry),
    dock_next: num(v.dock_next),
    dock_wait: num(v.dock_wait),
    catches: num(v.catches),
    flocks,
    patch_plan: Array.isArray(v.patch_plan) ? (v.patch_plan.filter((c) => typeof c === 'string') as string[]) : [],
    festival,
    boats,
    finds: Array.isArray(v.finds) ? (v.finds.filter((c) => typeof c === 'string') as string[]) : [],
    landmarks,
  };
}

export function constructionOf(v: unknown): Construction | null {
  if (!v || typeof v !== 'object') return null;
  const c = v as Record<string, unknown>;
  if (typeof c.thing !== 'string') return null;
  const progress: Record<string, number> = {};
  if (c.progress && typeof c.progress === 'object')
    for (const [k, n] of Object.entries(c.progress as Record<string, unknown>)) if (typeof n === 'number') progress[k] = n;
  return {
    thing: c.thing,
    placement: c.placement ?? null,
    waiting: typeof c.waiting === 'string' ? c.waiting : null,
    cost: pairs(c.cost),
    progress,
  };
}

export function stockOf(list: unknown, here: number): Record<string, unknown> | undefined {
  return rows(list).find((s) => s.tolvet_id === here);
}

export { num as numberOr, rows as rowsOf, pairs as pairsOf };
