// The rules of the library, ledger and growth pages, apart from how they are drawn.

export interface LibraryNote {
  id: number;
  title: string;
  body: string;
  tags: string;
  author: string;
  created_at: string;
}

export interface LedgerRow {
  agent: string;
  model: string;
  calls: number;
  tokens: number;
  cost: number;
}

export interface GrowthDay {
  day: string;
  data: Record<string, number> | null;
}

export const NOTE_CUT = 110;
export const SEARCH_DELAY_MS = 120;

// A closed note shows the start of its body and "…", even when the body is shorter.
export function noteCut(body: string): string {
  return `${Array.from(body).slice(0, NOTE_CUT).join('')}…`;
}

export function noteByline(note: Pick<LibraryNote, 'author' | 'tags'>): string {
  const tags = note.tags.trim();
  return `filed by ${note.author.toUpperCase()}${tags ? ` · ${tags}` : ''}`;
}

export function emptyLibraryText(query: string): string {
  return query.trim() ? 'Nothing on the board matches.' : 'The board is bare. When an agent files a note, it is pinned here.';
}

// What is left of the day's budget; never below nothing.
export function budgetLeft(budget: number, spent: number): number {
  return Math.max(0, (budget || 0) - (spent || 0));
}

export const GROWTH_COUNTERS: Array<[string, string]> = [
  ['cottages', 'Cottages'],
  ['roads', 'Roads'],
  ['road_levels', 'Road levels'],
  ['buildings', 'Buildings'],
  ['grain', 'Grain planted'],
  ['trees', 'Trees planted'],
  ['hay', 'Hay'],
  ['wheat', 'Wheat'],
  ['logs', 'Logs'],
  ['stone', 'Stone'],
  ['prompts', 'Prompts sent'],
];

const SIZE_COUNTERS = ['cottages', 'roads', 'buildings', 'grain', 'trees'];

function counter(data: Record<string, number> | null | undefined, key: string): number {
  const v = data?.[key];
  return typeof v === 'number' && Number.isFinite(v) ? v : 0;
}

// The village's size on a day: cottages, roads, buildings, grain and trees; a missing one counts 0.
export function daySize(data: Record<string, number> | null | undefined): number {
  return SIZE_COUNTERS.reduce((sum, k) => sum + counter(data, k), 0);
}

export const BAR_STEP = 16;
export const BAR_WIDTH = 12;
export const BAR_MAX = 56;
export const CHART_HEIGHT = 60;

// Bar heights: the day's size over the largest (at least 1) times 56, never below 2.
export function barHeights(days: GrowthDay[]): number[] {
  const sizes = days.map((d) => daySize(d.data));
  const top = Math.max(1, ...sizes);
  return sizes.map((s) => Math.max(2, (s / top) * BAR_MAX));
}

export function growthHeadline(days: number, day: string): string {
  return `${days === 1 ? 'One day recorded' : `${days} days recorded`}. Slide to see the village on ${day}.`;
}

export function growthRows(data: Record<string, number> | null | undefined): Array<[string, number]> {
  return GROWTH_COUNTERS.map(([key, label]) => [label, counter(data, key)]);
}
