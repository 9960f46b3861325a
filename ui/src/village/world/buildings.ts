// What a settlement has built, laid out for drawing: which building stands where, how far the
// construction site has climbed, the builder's notes, the dock's level and the small counted and
// placed parts of some models. Pure: the scene draws what these answer.

import type { LandmarkSpot, Spot } from './layout';

// Kinds with a building model of their own; other built kinds (the dock and its parts, items,
// decorations, charters) have none.
export const BUILDING_KINDS = [
  'quarry',
  'carpenters_bench',
  'flour_mill',
  'meeting_hall',
  'ropewalk',
  'henhouse',
  'sheepfold',
  'weavers_cottage',
  'communal_oven',
  'stonemasons_shed',
  'market_square',
  'inn',
  'smokehouse',
  'boatyard',
  'marsh_garden',
  'footbridge',
  'lighthouse',
  'shell_garden',
  'festival_green',
  'tide_observatory',
  'harbor',
  'castle_keep',
  'communal_orchard',
  'story_pavilion',
] as const;
export type BuildingKind = (typeof BUILDING_KINDS)[number];

export function hasBuildingModel(kind: string): kind is BuildingKind {
  return (BUILDING_KINDS as readonly string[]).includes(kind);
}

export interface BuiltRow {
  tolvet_id: number;
  kind: string;
  level: number;
}

interface PlacedRow {
  thing: string;
  x: number;
  z: number;
  rot: number;
  status?: string;
}

export interface StandingBuilding {
  kind: BuildingKind;
  x: number;
  z: number;
  rot: number;
}

// Every built kind with a model, at the current settlement's built placement of that thing, else at
// its landmark spot; a kind with neither is not drawn.
export function standingBuildings(
  built: ReadonlyArray<BuiltRow>,
  tolvetId: number,
  placements: ReadonlyArray<PlacedRow>,
  spots: ReadonlyMap<string, LandmarkSpot>,
): StandingBuilding[] {
  const out: StandingBuilding[] = [];
  const seen = new Set<string>();
  for (const b of built) {
    if (b.tolvet_id !== tolvetId || !(b.level > 0) || !hasBuildingModel(b.kind) || seen.has(b.kind)) continue;
    seen.add(b.kind);
    const placed = placements.find((p) => p.thing === b.kind && p.status === 'built');
    const spot: Spot | undefined = placed ?? spots.get(b.kind);
    if (!spot) continue;
    out.push({ kind: b.kind, x: spot.x, z: spot.z, rot: spot.rot });
  }
  return out;
}

// How far a construction has come: the mean over its cost entries of the share paid, each at most
// 1; nothing to pay is 0 (the bare pad).
export function siteFraction(cost: unknown, progress: unknown): number {
  if (!Array.isArray(cost) || cost.length === 0) return 0;
  const paid = (progress && typeof progress === 'object' ? progress : {}) as Record<string, unknown>;
  let sum = 0;
  for (const entry of cost) {
    const [good, amount] = Array.isArray(entry) ? entry : [];
    const need = Number(amount);
    const have = Number(paid[String(good)] ?? 0);
    sum += need > 0 ? Math.min(1, Math.max(0, Number.isFinite(have) ? have : 0) / need) : 1;
  }
  return sum / cost.length;
}

export interface SitePieces {
  height: number;
  posts: boolean;
  walls: boolean;
  roof: boolean;
}

// How far the construction site reaches from its centre at full size (its pad, rails and hoist); on
// the spot of a thing with a smaller footprint it is drawn smaller, to fit that footprint.
export const SITE_RADIUS = 4.44;

export function siteScale(footprint: number): number {
  return Number.isFinite(footprint) && footprint > 0 ? Math.min(1, footprint / SITE_RADIUS) : 1;
}

export function sitePieces(f: number): SitePieces {
  return { height: 0.4 + 4 * f, posts: f > 0.25, walls: f > 0.5, roof: f > 0.75 };
}

// The plans pinned on the builder's board: the open ones (planned or approved) of the current
// settlement only.
export function openPlanCount(plans: unknown, isCurrent: boolean): number {
  if (!isCurrent || !Array.isArray(plans)) return 0;
  return plans.filter((p) => p && (p.status === 'planned' || p.status === 'approved')).length;
}

export const MAX_BUILDER_NOTES = 8;

// Notes on the pin board: two rows of four, each tilted a little.
export function builderNotes(count: number): Array<{ x: number; y: number; tilt: number }> {
  const n = Math.max(0, Math.min(MAX_BUILDER_NOTES, Math.floor(count)));
  return Array.from({ length: n }, (_, k) => ({
    x: -0.6 + (k % 4) * 0.4,
    y: 0.25 - Math.floor(k / 4) * 0.5,
    tilt: (((7 * k) % 5) - 2) * 0.05,
  }));
}

// The dock's level: 0 without a built dock, else 1 plus one for the fishing net and one for the
// harbour, at most 3.
export function dockLevel(built: ReadonlyArray<BuiltRow>, tolvetId: number): number {
  const has = (kind: string) => built.some((b) => b.tolvet_id === tolvetId && b.kind === kind && b.level > 0);
  if (!has('dock')) return 0;
  return Math.min(3, 1 + (has('fishing_net') ? 1 : 0) + (has('harbor') ? 1 : 0));
}

export const SHELL_COLOURS = ['#f0d6c8', '#e8c39a', '#f4ece0'];

export function shellSpots(finds: number): Array<{ x: number; z: number; colour: string }> {
  const n = Math.max(0, Math.min(12, Math.floor(finds)));
  return Array.from({ length: n }, (_, k) => {
    const a = (k / 12) * 2 * Math.PI;
    return { x: Math.cos(a) * 1.3, z: Math.sin(a) * 1.3, colour: SHELL_COLOURS[k % 3] };
  });
}

// A settlement's entry in the snapshot's `villages`: how many finds and whether a festival runs.
export function villageOf(villages: unknown, tolvetId: number): { finds: number; festival: boolean; felled: number; coppice: number } {
  const v = Array.isArray(villages) ? villages.find((e) => e && e.tolvet_id === tolvetId) : null;
  const n = (x: unknown) => (Number.isFinite(Number(x)) ? Number(x) : 0);
  return {
    finds: Array.isArray(v?.finds) ? v.finds.length : n(v?.finds),
    festival: v?.festival != null,
    felled: n(v?.felled),
    coppice: n(v?.coppice),
  };
}

// Orchard: twelve trees in three rows of four, 2.8 apart; each with its seed, size and turn.
export function orchardTrees(): Array<{ x: number; z: number; seed: number; scale: number; turn: number }> {
  const out = [];
  for (let u = 0; u < 3; u++) {
    for (let c = 0; c < 4; c++) {
      const s = 7 * u + 3 * c + 1;
      out.push({ x: (c - 1.5) * 2.8, z: (u - 1) * 2.8, seed: s, scale: 0.9 + ((13 * s) % 5) / 25, turn: s });
    }
  }
  return out;
}

// Fruit k of the tree with seed s, inside the crown (already scaled into it).
export function orchardFruit(s: number): Array<{ x: number; y: number; z: number; gold: boolean }> {
  return Array.from({ length: 14 }, (_, k) => {
    const a = (2.399 * k + s) % (2 * Math.PI);
    const h = 0.35 + ((37 * k + s) % 10) / 14;
    const q = (h - 0.75) / 1.05;
    const d = 0.95 * Math.sqrt(Math.max(0, 1 - q * q));
    return { x: Math.cos(a) * d * 0.625, y: h * 0.6, z: Math.sin(a) * d * 0.625, gold: k % 4 === 3 };
  });
}

// The pond dock's reed clumps: up to 22, none where the pier comes in.
export function reedClumps(): Array<{ a: number; r: number }> {
  const out = [];
  for (let k = 0; k < 22; k++) {
    const a = 0.9 * k + 0.3;
    if (Math.abs(Math.sin(a)) < 0.3 && Math.cos(a) < 0) continue;
    out.push({ a, r: 4.7 + (k % 3) * 0.2 });
  }
  return out;
}

// A rowing boat's hull as a grid of 25 stations by 13 section steps (x along the boat).
export function hullPoints(length: number, width: number, depth: number): Array<[number, number, number]> {
  const pts: Array<[number, number, number]> = [];
  for (let i = 0; i < 25; i++) {
    const u = -1 + (2 * i) / 24;
    const half = (width / 2) * (u > 0 ? 1 - Math.pow(u, 2.2) : 1 - 0.45 * u * u) + 0.002;
    const d = depth * (0.75 + 0.25 * (1 - u * u));
    const sheer = 0.12 * u * u + (u > 0 ? 0.1 * u * u : 0);
    for (let j = 0; j < 13; j++) {
      const S = -Math.PI / 2 + (j / 12) * Math.PI;
      pts.push([(u * length) / 2, sheer - d * Math.pow(Math.cos(S), 0.7), half * Math.sin(S)]);
    }
  }
  return pts;
}

// How a boat or ship moves on its water at time t.
export function boatBob(t: number, phase: number, ship = false): { rise: number; roll: number; pitch: number } {
  const a = t + phase;
  return ship
    ? { rise: 0.06 * Math.sin(0.9 * a), roll: 0.05 * Math.sin(0.7 * a), pitch: 0.035 * Math.sin(0.55 * a + 1) }
    : { rise: 0.035 * Math.sin(1.1 * a), roll: 0.035 * Math.sin(0.8 * a), pitch: 0.02 * Math.sin(0.6 * a + 1) };
}

// A banner's out-of-plane offset at distance x from its pole (cloth length n), wind time w.
export function bannerOffset(x: number, n: number, w: number): number {
  const f = x / n;
  return 0.16 * f * Math.sin(2.4 * x - 5 * w) + 0.05 * f * Math.sin(4.1 * x - 7.3 * w);
}

export function castleGlow(night: number, t: number, x: number): number {
  return 0.15 + night * (2.4 + 0.2 * Math.sin(7 * t + 3 * x));
}

export function ovenGlow(t: number): number {
  return 1.6 + 0.5 * Math.sin(5.3 * t) + 0.3 * Math.sin(11.7 * t);
}

export function coalGlow(t: number): number {
  return 1.8 + 0.6 * Math.sin(3.1 * t) * Math.sin(7.3 * t);
}

// The lighthouse: its lantern's glow and its beams' opacity (hidden at a night weight of 0.05 or less).
export function lighthouseLight(night: number): { glow: number; beam: number; beams: boolean } {
  return { glow: 0.3 + 5 * night, beam: 0.22 * night, beams: night > 0.05 };
}

// Buildings glow once the night weight passes 0.3.
export const isNightLit = (night: number) => night > 0.3;

// Merlons along a wall of the given length: a block of one step on every other step of 1.1.
export function merlons(length: number): number[] {
  const steps = Math.floor(length / 1.1);
  const out: number[] = [];
  for (let k = 0; k < steps; k += 2) out.push(-length / 2 + (k + 0.5) * 1.1);
  return out;
}
