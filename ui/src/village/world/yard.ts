// The work yard's arithmetic: pile sizes from the stock, the woodlot's felling job and its
// woodcutter, and the crops' stalks and heads. Pure: the scene draws what these answer.

import { FIELDS, groveSpots, LOG_PILE } from './layout';
import { parkMiller } from './random';

export const WOODLOT_TREES = 12;
export const WALK_SECONDS = 4;
export const CHOP_SECONDS = 3.2;
export const TOPPLE_FROM = 6.6;
export const FELLED_AT = WALK_SECONDS + CHOP_SECONDS; // 7.2
export const JOB_SECONDS = FELLED_AT + WALK_SECONDS; // 11.2

export interface Stock {
  lumber: number;
  stone: number;
  hay: number;
}

const count = (v: unknown) => (Number.isFinite(Number(v)) ? Math.max(0, Math.floor(Number(v))) : 0);

// Shown amounts: at most 8 logs, 8 stone blocks and 12 hay bales.
export function yardCounts(stock: Partial<Stock> | null | undefined): { logs: number; stones: number; bales: number } {
  return { logs: Math.min(count(stock?.lumber), 8), stones: Math.min(count(stock?.stone), 8), bales: Math.min(count(stock?.hay), 12) };
}

export function stockOf(rows: unknown, tolvetId: number): Partial<Stock> | null {
  if (!Array.isArray(rows)) return null;
  return rows.find((r) => r && r.tolvet_id === tolvetId) ?? null;
}

export const woodlotSpots = () => groveSpots().slice(0, WOODLOT_TREES);

export const treeSize = (w: number) => 1.3 + ((37 * w) % 7) / 18;

// The tree felled last: (felled − 1) mod 12, none while felled is 0.
export const felledTree = (felled: number) => (felled > 0 ? (felled - 1) % WOODLOT_TREES : null);

// The woodlot's job: which tree, started at what moment of its own clock. A new felling count
// starts a job; the first value seen starts none (a reload shows the last tree regrown).
export class FellingWatch {
  private last: number | null = null;
  job: { tree: number; start: number } | null = null;

  see(felled: number, clock: number): void {
    if (this.last != null && felled > this.last) this.job = { tree: (felled - 1) % WOODLOT_TREES, start: clock };
    this.last = felled;
  }

  // Ends the job once the woodcutter is home again.
  elapsed(clock: number): number | null {
    if (!this.job) return null;
    const e = clock - this.job.start;
    if (e >= JOB_SECONDS) {
      this.job = null;
      return null;
    }
    return e;
  }
}

// How the felled tree's upper part stands: full size while its job runs and it has not yet
// fallen, else regrown by the coppice; toppling in the last 0.6 s of chopping.
export function felledTreePose(elapsed: number | null, coppice: number): { scale: number; tilt: number } {
  if (elapsed != null && elapsed < FELLED_AT) {
    return { scale: 1, tilt: elapsed > TOPPLE_FROM ? (elapsed - TOPPLE_FROM) * 2 : 0 };
  }
  return { scale: 0.12 + 0.88 * (Math.max(0, Math.min(10, coppice)) / 10), tilt: 0 };
}

const smoothstep = (x: number) => {
  const t = Math.max(0, Math.min(1, x));
  return t * t * (3 - 2 * t);
};

export const WOODCUTTER_HOME = { x: LOG_PILE.x + 2.6, z: LOG_PILE.z + 1.6 };

export interface CutterPose {
  x: number;
  z: number;
  facing: number;
  walking: boolean;
  chopping: boolean;
  carrying: boolean;
  bob: number;
  legs: number;
  arm: number;
}

// The woodcutter at a moment: walking out, chopping, walking home with logs, or at home looking about.
export function woodcutterPose(elapsed: number | null, tree: { x: number; z: number } | null, clock: number): CutterPose {
  const home = WOODCUTTER_HOME;
  const swing = Math.sin(7 * clock);
  const base = { bob: 0, legs: 0, chopping: false, carrying: false, walking: false };
  if (elapsed == null || !tree || elapsed >= JOB_SECONDS) {
    return { ...base, x: home.x, z: home.z, facing: -2.2 + 0.6 * Math.sin(0.3 * clock), arm: -0.2 };
  }
  const place = { x: tree.x + 1.1, z: tree.z + 0.4 };
  const face = (from: { x: number; z: number }, to: { x: number; z: number }) => Math.atan2(to.x - from.x, to.z - from.z);
  const walk = { walking: true, bob: Math.abs(swing) * 0.08, legs: 0.5 * swing };
  if (elapsed < WALK_SECONDS) {
    const s = smoothstep(elapsed / WALK_SECONDS);
    return { ...base, ...walk, x: home.x + (place.x - home.x) * s, z: home.z + (place.z - home.z) * s, facing: face(home, place), arm: -0.2 };
  }
  if (elapsed < FELLED_AT) {
    return { ...base, x: place.x, z: place.z, facing: face(place, tree), chopping: true, arm: -1.9 + 1.9 * Math.abs(Math.sin(5 * clock)) };
  }
  const s = smoothstep((elapsed - FELLED_AT) / WALK_SECONDS);
  return { ...base, ...walk, carrying: true, x: place.x + (home.x - place.x) * s, z: place.z + (home.z - place.z) * s, facing: face(place, home), arm: -0.9 };
}

export function logSpots(n: number): Array<{ x: number; y: number; z: number }> {
  return Array.from({ length: n }, (_, k) => ({ x: LOG_PILE.x - 1.6 + (k % 4) * 1.1, y: 0.35 + Math.floor(k / 4) * 0.7, z: LOG_PILE.z }));
}

export const STONE_COLOURS = ['#c4bdae', '#b6af9f', '#bdb5a5'];

export function stoneBlocks(n: number): Array<{ x: number; y: number; z: number; turn: number; colour: string }> {
  return Array.from({ length: n }, (_, k) => ({
    x: -0.78 + (k % 4) * 0.52,
    y: 0.33 + 0.42 * Math.floor(k / 8),
    z: Math.floor(k / 4) % 2 === 0 ? -0.3 : 0.3,
    turn: ((37 * k) % 7) * 0.01,
    colour: STONE_COLOURS[k % 3],
  }));
}

export function baleSpots(n: number, x: number, z: number): Array<{ x: number; y: number; z: number }> {
  return Array.from({ length: n }, (_, k) => ({ x: x + (k % 4) * 2.6, y: 0.6, z: z + Math.floor(k / 4) * 2 }));
}

export const firstBale = () => ({ x: FIELDS[0][0] - 3.9, z: FIELDS[0][1] - 2 });

export interface CropKind {
  stalk: [string, string];
  head: [string, string];
  size: [number, number, number];
  height: number;
}

export const CROP_KINDS: Record<string, CropKind> = {
  grain: { stalk: ['#6f9a3e', '#c9a24e'], head: ['#8fae4c', '#d9b158'], size: [1, 1, 1], height: 1 },
  meadow: { stalk: ['#5f9e3c', '#79ad4a'], head: ['#9fbf6a', '#c8c48a'], size: [0.7, 0.6, 0.7], height: 1.15 },
  flax: { stalk: ['#6f9a6a', '#a8935a'], head: ['#7d9be0', '#b08d52'], size: [1.5, 0.35, 1.5], height: 0.9 },
};

export const cropKind = (kind: string): CropKind => CROP_KINDS[kind] ?? CROP_KINDS.grain;

export interface Planting {
  id: number;
  kind: string;
  growth: number;
  ripe: number;
}

// The settlement's crops: plantings of grain, meadow or flax, the first twelve.
export function cropsOf(rows: unknown, tolvetId: number): Planting[] {
  if (!Array.isArray(rows)) return [];
  return rows
    .filter((r) => r && r.tolvet_id === tolvetId && (r.kind === 'grain' || r.kind === 'meadow' || r.kind === 'flax'))
    .slice(0, 12)
    .map((r) => ({ id: Number(r.id) || 0, kind: String(r.kind), growth: Number(r.growth) || 0, ripe: Number(r.ripe) || 0 }));
}

export const ripeness = (growth: number, ripe: number) => (ripe > 0 ? Math.min(1, Math.max(0, growth / ripe)) : 1);

export const patchCorner = (f: number) => ({ x: FIELDS[1][0] - 3.9 + (f % 4) * 2.6, z: FIELDS[1][1] - 2 + Math.floor(f / 4) * 2 });

export interface Stalk {
  x: number;
  z: number;
  height: number;
  lean: [number, number, number];
}

// The 44 stalks of a patch whose corner is at (cx, cz), from the planting's own generator.
export function patchStalks(id: number, m: number, kind: CropKind, cx: number, cz: number): Stalk[] {
  const rand = parkMiller(id * 7919 + 13);
  const out: Stalk[] = [];
  for (let k = 0; k < 44; k++) {
    const x = cx - 1 + (Math.floor(k / 4) / 10) * 2 + (rand() - 0.5) * 0.12;
    const z = cz - 0.6 + (k % 4) * 0.4 + (rand() - 0.5) * 0.12;
    const height = (0.25 + 0.95 * m) * (0.85 + 0.3 * rand()) * kind.height;
    const lean: [number, number, number] = [(rand() - 0.5) * 0.18, rand() * 3, (rand() - 0.5) * 0.18];
    out.push({ x, z, height, lean });
  }
  return out;
}

// How far the colours have turned to ripe, and whether heads show.
export const ripeMix = (m: number) => Math.max(0, (m - 0.6) / 0.4);
export const hasHeads = (m: number) => m > 0.45;
