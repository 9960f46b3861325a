// The green and the cottages round it, as numbers: the budget meter, the library board, the ring of
// decorations, each cottage's style, annexes and rise, and the name tags' lines.

import { fnvHash, seededRandom } from './random';
import { plotSpot } from './layout';

export interface Meter {
  fraction: number;
  colour: string;
  label: string;
  labelColour: string;
  empty: boolean;
}

export function budgetMeter(budget: number, today: number, halted: boolean): Meter {
  const left = Math.max(0, budget - today);
  const fraction = budget > 0 ? left / budget : 0;
  const colour = fraction > 0.5 ? '#7fe08a' : fraction > 0.2 ? '#f0b44a' : '#e05a4a';
  const empty = halted || left <= 0;
  return {
    fraction,
    colour,
    empty,
    label: empty ? 'THE PURSE IS EMPTY' : `$${left.toFixed(2)} LEFT TODAY`,
    labelColour: empty ? '#a35a4c' : colour,
  };
}

// How strongly the meter's liquid glows: dark when halted or empty, else a slow pulse with a flare
// for 0.8 s after a spend.
export function meterGlow(fraction: number, halted: boolean, t: number, sinceSpend: number): number {
  if (halted || fraction === 0) return 0;
  const flash = sinceSpend >= 0 && sinceSpend < 0.8 ? 1.5 * (1 - sinceSpend / 0.8) : 0;
  return 1.6 + 0.25 * Math.sin(2 * t) + flash;
}

export const MAX_NOTES = 9;

export function libraryTag(count: number): string {
  return count > 0 ? `LIBRARY · ${count}` : 'LIBRARY';
}

export interface ScreenBox {
  left: number;
  top: number;
  right: number;
  bottom: number;
}

// How many pixels down the LIBRARY tag moves so that it clears the meter's words by `gap`, given
// where both are drawn (the tag without any move); 0 when they are apart already.
export function tagClearance(words: ScreenBox, tag: ScreenBox, gap = 4): number {
  const across = tag.left < words.right + gap && words.left < tag.right + gap;
  const along = tag.top < words.bottom + gap && words.top < tag.bottom + gap;
  return across && along ? Math.ceil(words.bottom + gap - tag.top) : 0;
}

// The paper notes pinned to the library board, at most nine in a 3 × 3 grid.
export function libraryNotes(count: number): Array<{ x: number; y: number; tilt: number }> {
  const rand = seededRandom(5);
  const out: Array<{ x: number; y: number; tilt: number }> = [];
  for (let k = 0; k < Math.min(Math.max(0, count), MAX_NOTES); k++) {
    const x = -0.75 + (k % 3) * 0.75 + (rand() - 0.5) * 0.15;
    const y = 1.75 - Math.floor(k / 3) * 0.42 + (rand() - 0.5) * 0.08;
    out.push({ x, y, tilt: (rand() - 0.5) * 0.25 });
  }
  return out;
}

const wrapGap = (a: number, b: number) => {
  const d = Math.abs(a - b) % (2 * Math.PI);
  return Math.min(d, 2 * Math.PI - d);
};

let slotCache: number[] | null = null;

// Angles round the green where decorations may stand: clear of the 17 plots' directions.
export function decorationSlots(): number[] {
  if (slotCache) return slotCache;
  const plots = Array.from({ length: 17 }, (_, p) => {
    const s = plotSpot(p);
    return Math.atan2(s.x, s.z);
  });
  const slots: number[] = [];
  for (let k = 0; k < 160 && slots.length < 96; k++) {
    const a = (k / 160) * 2 * Math.PI + 0.1;
    if (plots.every((p) => wrapGap(a, p) > 0.2) && slots.every((s) => wrapGap(a, s) > 0.12)) slots.push(a);
  }
  slotCache = slots;
  return slots;
}

export const DECORATION_KINDS = [
  'bench',
  'lantern_post',
  'flower_wheelbarrow',
  'grain_border',
  'rope_fence',
  'stone_path',
  'village_banner',
  'handcart',
] as const;

export interface Decoration {
  kind: string;
  copy: number;
  angle: number;
  x: number;
  z: number;
  rot: number;
  cushioned: boolean;
}

// Every decoration of the built levels in kind order, one per slot; those beyond the slots are left out.
export function decorations(levels: Record<string, number>): Decoration[] {
  const slots = decorationSlots();
  const out: Decoration[] = [];
  const cushions = levels.feather_cushions ?? 0;
  for (const kind of DECORATION_KINDS) {
    const n = Math.max(0, Math.floor(levels[kind] ?? 0));
    for (let copy = 0; copy < n && out.length < slots.length; copy++) {
      const angle = slots[out.length];
      const d = 7 + (kind === 'stone_path' ? 0.4 : 1.4);
      out.push({
        kind,
        copy,
        angle,
        x: Math.sin(angle) * d,
        z: Math.cos(angle) * d,
        rot: angle + Math.PI,
        cushioned: kind === 'bench' && copy < cushions,
      });
    }
  }
  return out;
}

export const PENNANTS = ['#b5532f', '#3e5f8a', '#c9902c', '#6f8a4a'];

export function cottageStyle(slug: string): 0 | 1 | 2 {
  return ((fnvHash(slug) >>> 9) % 3) as 0 | 1 | 2;
}

export const STYLE_NAMES = ['log cabin', 'round house', 'timber-framed house'];

// The annexes of the first two agents merged into this one: side +1, then −1.
export function annexes(merged: ReadonlyArray<string> | undefined): Array<{ slug: string; side: 1 | -1 }> {
  return (merged ?? []).slice(0, 2).map((slug, i) => ({ slug, side: i === 0 ? 1 : -1 }));
}

// The vertical scale of a rising house a seconds after its rise began (99 without one).
export function riseScale(a: number): number {
  const s = Math.min(1, Math.max(0, a / 6));
  return Math.max(0.02, 1 - (1 - s) ** 3);
}

export const SCAFFOLD_SECONDS = 7.5;

export interface AgentLike {
  slug: string;
  is_mayor: boolean;
  state: string;
  activity?: string;
}

export const isBusy = (state: string) => state === 'thinking' || state === 'working';
export const isLit = (state: string) => isBusy(state) || state === 'waiting_on_you';

// A name tag's lines: the slug in capitals, "HOME" for the Mayor, the activity while busy.
export function tagLines(agent: AgentLike): { name: string; home: boolean; activity: string | null } {
  return {
    name: agent.slug.toUpperCase(),
    home: agent.is_mayor,
    activity: isBusy(agent.state) && agent.activity ? agent.activity : null,
  };
}

// Lit glass strength: dark when halted, else brighter at night and when the agent is busy.
export function glassGlow(lit: boolean, halted: boolean, night: number, t: number, x: number): number {
  if (halted) return 0;
  return (2.6 * night + (lit ? 1.4 : 0)) * (0.92 + 0.08 * Math.sin(7 * t + 3 * x));
}

// One chimney smoke puff k of four at time t.
export function smokePuff(k: number, t: number, busy: boolean, halted: boolean) {
  const phase = t * (busy ? 0.9 : 0.35);
  const l = (((phase + k / 4) % 1) + 1) % 1;
  return {
    x: 0.25 * l * Math.sin(4 * l + k),
    y: 3 * l,
    z: 0.2 * l * Math.cos(3 * l + k),
    scale: 0.18 + l * (busy ? 0.6 : 0.35),
    opacity: halted ? 0 : (1 - l) * (busy ? 0.55 : 0.28),
  };
}

export const FLOWER_COLOURS = ['#f1ece0', '#c9b6e4', '#f2d27a', '#e9a8a0'];

export interface BorderItem {
  x: number;
  z: number;
  colour: number; // flowers: index into FLOWER_COLOURS
  size: number; // flowers: stem height; tufts: size
  turn: number;
}

// The flower border round a house of half width w and half depth d: nine flowers then twelve tufts,
// each on a side of the house; a point on the front in the doorway is drawn again.
export function flowerBorder(seed: number, w: number, d: number): { flowers: BorderItem[]; tufts: BorderItem[] } {
  const rand = seededRandom(seed * 131 + 17);
  const point = (): { x: number; z: number } => {
    for (;;) {
      const side = Math.floor(rand() * 4);
      const u = rand() * 2 - 1;
      const gap = 0.25 + rand() * 0.45;
      let p: { x: number; z: number };
      if (side === 0) p = { x: -w - gap, z: u * d };
      else if (side === 1) p = { x: w + gap, z: u * d };
      else if (side === 2) p = { x: u * w, z: -d - gap };
      else p = { x: u * w, z: d + gap };
      if (side === 3 && Math.abs(p.x) < 0.9) continue;
      return p;
    }
  };
  const flowers: BorderItem[] = [];
  for (let i = 0; i < 9; i++) {
    const p = point();
    const colour = Math.floor(rand() * 4);
    const size = 0.18 + rand() * 0.14;
    flowers.push({ ...p, colour, size, turn: 0 });
  }
  const tufts: BorderItem[] = [];
  for (let i = 0; i < 12; i++) {
    const p = point();
    const size = 0.7 + rand() * 0.6;
    const turn = rand() * 6;
    tufts.push({ ...p, colour: 0, size, turn });
  }
  return { flowers, tufts };
}

// The four stepping stones before a door.
export function doorStones(seed: number): Array<{ x: number; z: number; turn: number; width: number }> {
  const rand = seededRandom(seed * 31 + 7);
  return Array.from({ length: 4 }, (_, k) => {
    const x = (k % 2 ? 0.32 : -0.28) + (rand() - 0.5) * 0.12;
    const z = 1.75 + 0.5 * k;
    const turn = (rand() - 0.5) * 0.4;
    const width = 0.55 + rand() * 0.15;
    return { x, z, turn, width };
  });
}

// The stepping stones along a plot's path: fraction along it, offset across, size and turn.
export function pathStones(plot: number, length: number): Array<{ u: number; d: number; s: number; turn: number }> {
  const rand = seededRandom(plot * 977 + 3);
  return Array.from({ length: Math.floor(length * 2.2) }, () => {
    const u = rand();
    const d = (rand() - 0.5) * 1.3;
    const s = 0.12 + rand() * 0.16;
    const turn = rand() * 3;
    return { u, d, s, turn };
  });
}
