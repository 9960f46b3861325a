// The layout of the whole world: settlements' lands, islands, the road network, ground height,
// the castle and the harbour piers. Pure functions of the snapshot, cached on the members they use.

import { Vector3 } from 'three';
import { curveThrough, dist, lerp, smoothstep } from './curve';
import { PointGrid } from './grid';
import { landStyle, PLAIN_LAND, type LandStyle } from './land';
import { dockSpot, isYardBlocked, landmarkSpots, setRoadNetwork, type DockSpot, type LandmarkSpot, type Spot } from './layout';
import { riverX } from './river';

export interface Settlement {
  id: number;
  name: string;
  x: number;
  z: number;
  seed: number;
}

export interface StoredRoad {
  a: number;
  b: number;
  uses: number;
  level: number;
}

export interface Land {
  settlements: Settlement[];
  roadPoints: Vector3[];
  roadGrid: PointGrid;
  castle: Spot | null;
  roads: StoredRoad[];
  // Names the ids, positions and seeds of the settlements and the ends of the stored roads.
  key: string;
}

export function nearestLand(x: number, z: number, settlements: ReadonlyArray<Settlement>): { land: LandStyle; weight: number } {
  let best: Settlement | null = null;
  let bd = Infinity;
  for (const s of settlements) {
    const d = dist(x, z, s.x, s.z);
    if (d < bd) {
      bd = d;
      best = s;
    }
  }
  if (!best) return { land: PLAIN_LAND, weight: 0 };
  return { land: landStyle(best.seed || 0), weight: 1 - smoothstep(bd, 75, 115) };
}

export function islandRadius(angle: number, seed: number): number {
  const n = (seed % 97) * 0.37;
  return 128 + 14 * Math.sin(3 * angle + n) + 8 * Math.sin(5 * angle - 2 * n) + 5 * Math.sin(9 * angle + 3 * n);
}

const islandsOf = new WeakMap<ReadonlyArray<Settlement>, Settlement[]>();

export function islandFactor(x: number, z: number, settlements: ReadonlyArray<Settlement>): number {
  let islands = islandsOf.get(settlements);
  if (!islands) islandsOf.set(settlements, (islands = settlements.filter((s) => s.seed && landStyle(s.seed).island)));
  if (islands.length === 0) return 0;
  let f = 0;
  for (const s of islands) {
    const R = islandRadius(Math.atan2(z - s.z, x - s.x), s.seed);
    f = Math.max(f, smoothstep(dist(x, z, s.x, s.z), R - 14, R + 22));
  }
  if (f === 0) return 0;
  for (const s of settlements) f *= smoothstep(dist(x, z, s.x, s.z), 82, 100);
  return f;
}

// Neighbours in snapshot order are always joined; stored roads replace or add entries.
export function roadNetwork(settlements: ReadonlyArray<Settlement>, roads: ReadonlyArray<StoredRoad>): StoredRoad[] {
  const out = new Map<string, StoredRoad>();
  for (let i = 1; i < settlements.length; i++) {
    const a = Math.min(settlements[i - 1].id, settlements[i].id);
    const b = Math.max(settlements[i - 1].id, settlements[i].id);
    out.set(`${a}-${b}`, { a, b, uses: 0, level: 0 });
  }
  for (const r of roads) {
    const a = Math.min(r.a, r.b), b = Math.max(r.a, r.b);
    out.set(`${a}-${b}`, r);
  }
  return [...out.values()];
}

export function roadCurve(A: { x: number; z: number }, B: { x: number; z: number }) {
  const len = dist(A.x, A.z, B.x, B.z) || 1;
  const ux = (B.x - A.x) / len, uz = (B.z - A.z) / len;
  const sx = -uz, sz = ux;
  const mx = (A.x + B.x) / 2, mz = (A.z + B.z) / 2;
  const bx = mx + sx * 0.12 * len, bz = mz + sz * 0.12 * len;
  return curveThrough([
    new Vector3(A.x + 7.5 * ux, 0, A.z + 7.5 * uz),
    new Vector3((A.x + bx) / 2, 0, (A.z + bz) / 2),
    new Vector3(bx, 0, bz),
    new Vector3((bx + B.x) / 2, 0, (bz + B.z) / 2),
    new Vector3(B.x - 7.5 * ux, 0, B.z - 7.5 * uz),
  ]);
}

function hills(x: number, z: number, m: number): number {
  return (
    (Math.sin(0.045 * x + m) * Math.cos(0.038 * z - m) +
      0.6 * Math.sin(0.11 * x + 0.07 * z + 2 * m) +
      0.3 * Math.cos(0.19 * z - 0.05 * x + m)) *
      2.2 +
    1.5
  );
}

export function terrainHeight(
  x: number,
  z: number,
  land: Land,
  near: { land: LandStyle; weight: number } = nearestLand(x, z, land.settlements),
  isl: number = islandFactor(x, z, land.settlements),
): number {
  const { settlements } = land;
  let ds = Infinity;
  for (const s of settlements) ds = Math.min(ds, dist(x, z, s.x, s.z));
  const dr = land.roadGrid.nearest(x, z, 16);
  const { land: style, weight } = near;
  const plain = weight < 1 ? hills(x, z, 0) : 0;
  let h = weight > 0 ? lerp(plain, hills(x, z, style.hillPhase) * style.hillAmp, weight) : plain;
  let f = smoothstep(ds, 42, 90) * smoothstep(dr, 4, 14);
  for (const s of settlements) {
    if (f === 0) break;
    if (dist(x, z, s.x, s.z) >= 70) continue;
    for (const spot of landmarkSpots(s.x, s.z).values()) {
      f *= smoothstep(dist(x, z, s.x + spot.x, s.z + spot.z), spot.r + 1.5, spot.r + 8);
    }
  }
  h *= f;
  const e = Math.abs(x - riverX(z));
  if (e < 10) h = lerp(-1.3, h, smoothstep(e, 4.5, 10));
  if (land.castle) {
    const dc = dist(x, z, land.castle.x, land.castle.z);
    if (dc < 40) h = lerp(5.5, h, smoothstep(dc, 12, 36));
  }
  if (isl > 0) {
    h = lerp(h, Math.min(h, 0.25), smoothstep(isl, 0, 0.3));
    h = lerp(h, -5, smoothstep(isl, 0.3, 1));
    const m = 1 - smoothstep(dr, 3, 7);
    h = lerp(h, Math.max(h, 0.2), m);
  }
  return h;
}

export function castleSpot(settlements: ReadonlyArray<Settlement>, roads: PointGrid): Spot | null {
  if (settlements.length === 0) return null;
  const anchor = settlements.reduce((a, b) => (b.id < a.id ? b : a));
  for (const D of [94, 104, 84, 114]) {
    for (let k = 0; k <= 23; k++) {
      const angle = 1.25 * Math.PI + (k % 2 === 1 ? 1 : -1) * Math.ceil(k / 2) * 0.26;
      const x = anchor.x + Math.cos(angle) * D;
      const z = anchor.z + Math.sin(angle) * D;
      if (Math.abs(x - riverX(z)) < 30) continue;
      if (islandFactor(x, z, settlements) !== 0) continue;
      if (roads.within(x, z, 24)) continue;
      if (settlements.some((s) => s !== anchor && dist(x, z, s.x, s.z) < 80)) continue;
      if (isYardBlocked(x - anchor.x, z - anchor.z, anchor.x, anchor.z)) continue;
      return { x, z, rot: Math.atan2(anchor.x - x, anchor.z - z) };
    }
  }
  return null;
}

export function harbourPierSpot(s: Settlement): Spot | null {
  if (!s.seed || !landStyle(s.seed).island) return null;
  let best: Spot | null = null;
  let bd = Infinity;
  for (const n of [1, -1]) {
    for (let i = 0; i <= 258; i += 2) {
      const zr = s.z + n * i;
      const xr = riverX(zr);
      if (dist(s.x, s.z, xr, zr) < islandRadius(Math.atan2(zr - s.z, xr - s.x), s.seed) + 2) continue;
      const side = s.x - xr === 0 ? -1 : Math.sign(s.x - xr);
      const spot = { x: xr + 16 * side, z: zr, rot: n === 1 ? 0 : Math.PI };
      const d = dist(s.x, s.z, spot.x, spot.z);
      if (d < bd) {
        bd = d;
        best = spot;
      }
      break;
    }
  }
  return best;
}

function num(v: unknown): number {
  const n = Number(v);
  return Number.isFinite(n) ? n : 0;
}

export function settlementsOf(rows: ReadonlyArray<Record<string, unknown>> | undefined): Settlement[] {
  return (rows ?? []).map((r) => ({ id: num(r.id), name: String(r.name ?? ''), x: num(r.x), z: num(r.z), seed: num(r.seed) }));
}

export function storedRoadsOf(rows: unknown): StoredRoad[] {
  if (!Array.isArray(rows)) return [];
  return rows.map((r) => ({ a: num(r?.a), b: num(r?.b), uses: num(r?.uses), level: num(r?.level) }));
}

export function landKey(settlements: ReadonlyArray<Settlement>, roads: ReadonlyArray<StoredRoad>): string {
  const s = settlements.map((t) => `${t.id}:${t.x}:${t.z}:${t.seed}`).join(',');
  const r = roads.map((t) => `${Math.min(t.a, t.b)}-${Math.max(t.a, t.b)}`).join(',');
  return `${s}|${r}`;
}

// The signature under which landmark placement keeps clear of the road points.
function roadSignature(settlements: ReadonlyArray<Settlement>, roads: ReadonlyArray<StoredRoad>): string {
  const s = settlements.map((t) => `${t.id}:${t.x}:${t.z}`).join(',');
  const r = roads.map((t) => `${t.a}-${t.b}`).join(',');
  return `${s}|${r}`;
}

export function networkRoadPoints(settlements: ReadonlyArray<Settlement>, network: ReadonlyArray<StoredRoad>): Vector3[] {
  const byId = new Map(settlements.map((s) => [s.id, s]));
  const out: Vector3[] = [];
  for (const r of network) {
    const A = byId.get(r.a), B = byId.get(r.b);
    if (!A || !B) continue;
    out.push(...roadCurve(A, B).getSpacedPoints(90));
  }
  return out;
}

let lastLand: Land | null = null;

// The world's Land record; the same keys give back the very same record.
export function worldLand(settlements: ReadonlyArray<Settlement>, roads: ReadonlyArray<StoredRoad>): Land {
  const key = landKey(settlements, roads);
  if (lastLand && lastLand.key === key) return lastLand;
  const list = settlements.map((s) => ({ ...s }));
  const stored = roads.map((r) => ({ ...r }));
  const roadPoints = networkRoadPoints(list, roadNetwork(list, stored));
  const roadGrid = new PointGrid(roadPoints);
  setRoadNetwork(roadSignature(list, stored), roadPoints);
  const castle = castleSpot(list, roadGrid);
  lastLand = { settlements: list, roadPoints, roadGrid, castle, roads: stored, key };
  return lastLand;
}

export function settlementDock(land: Land, s: Settlement): DockSpot {
  return dockSpot(s.x, s.z, land.roadGrid, `${land.settlements.map((t) => `${t.x},${t.z}`).join(';')}#${land.roads.length}`);
}

interface BuiltRow {
  tolvet_id: number;
  kind: string;
  level: number;
}

export function dockPlacement(land: Land, built: ReadonlyArray<BuiltRow>, s: Settlement): (Spot & { r: number }) | null {
  if (!built.some((b) => b.tolvet_id === s.id && b.kind === 'dock' && b.level > 0)) return null;
  const D = settlementDock(land, s);
  const offset = D.water ? 1.5 : 4.8;
  return { x: D.x + Math.cos(D.rot) * offset, z: D.z - Math.sin(D.rot) * offset, r: D.water ? 5 : 5.6, rot: D.rot };
}

// The footprints that grass and tufts keep clear of: built landmarks, then the dock.
export function worksOf(land: Land, built: ReadonlyArray<BuiltRow>, s: Settlement): LandmarkSpot[] {
  const spots = landmarkSpots(s.x, s.z);
  const out: LandmarkSpot[] = [];
  for (const b of built) {
    if (b.tolvet_id !== s.id || !(b.level > 0)) continue;
    const spot = spots.get(b.kind);
    if (spot) out.push(spot);
  }
  const dock = dockPlacement(land, built, s);
  if (dock) out.push(dock);
  return out;
}
