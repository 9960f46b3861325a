// Where things stand inside one settlement, in coordinates relative to the centre of its green.
// Everything here is pure and cached: the same snapshot always gives the same places.

import { Vector3 } from 'three';
import { curveThrough, dist, spaced } from './curve';
import { PointGrid } from './grid';
import { riverX } from './river';

export const GREEN_RADIUS = 7;
export const GOLDEN_ANGLE = 2.39996;
// centre x, centre z, width along x, depth along z
export const FIELDS: ReadonlyArray<readonly [number, number, number, number]> = [
  [13, -29, 10, 6],
  [-8, -27, 10, 6],
];
export const LOG_PILE = { x: -36, z: -12 };
export const ROCKS = [
  { x: 41, z: 2, r: 1.8 },
  { x: 44, z: 5.5, r: 1.4 },
  { x: 40.5, z: 6.5, r: 1.5 },
  { x: 45, z: 0.5, r: 1.2 },
  { x: 36.6, z: 3.4, r: 2.6 },
];
export const PENS = {
  sheep: { x: 16, z: 26, r: 5 },
  chicken: { x: -6, z: 14, r: 4 },
};
const PEN_LIST = [PENS.sheep, PENS.chicken];

export const LANDMARK_WISHES: ReadonlyArray<readonly [string, number, number, number]> = [
  ['quarry', 35, 14, 4.6],
  ['carpenters_bench', -37, -24, 5],
  ['flour_mill', 2, -42, 4.2],
  ['meeting_hall', 16, 22, 5.4],
  ['ropewalk', 30, -26, 4.8],
  ['henhouse', 22, -36, 4.3],
  ['sheepfold', -30, 26, 4],
  ['weavers_cottage', -24, 34, 3.8],
  ['communal_oven', -19, -35, 4],
  ['stonemasons_shed', 35, -6, 4.2],
  ['market_square', -17, 20, 5.2],
  ['inn', 24, 34, 4.2],
  ['smokehouse', -8, -46, 3.2],
  ['boatyard', 44, 4, 4.4],
  ['marsh_garden', -46, 10, 4],
  ['footbridge', 46, -18, 3.4],
  ['lighthouse', -4, 54, 3.4],
  ['shell_garden', 14, 44, 2.8],
  ['festival_green', -34, 44, 4.4],
  ['tide_observatory', 46, 28, 3],
  ['harbor', -50, -6, 3],
  ['castle_keep', -44, -38, 4],
  ['communal_orchard', -36, 4, 8.6],
  ['story_pavilion', 36, 40, 3.2],
  ['builder', 6, 46, 4.6],
];

export interface Spot {
  x: number;
  z: number;
  rot: number;
}
export interface LandmarkSpot extends Spot {
  r: number;
}
export interface PlotSpot extends Spot {
  angle: number;
  r: number;
}

function inField(x: number, z: number, grow: number): boolean {
  for (const [cx, cz, w, d] of FIELDS) {
    if (Math.abs(x - cx) <= w / 2 + grow && Math.abs(z - cz) <= d / 2 + grow) return true;
  }
  return false;
}

function near(x: number, z: number, px: number, pz: number, d: number): boolean {
  const dx = x - px, dz = z - pz;
  return dx * dx + dz * dz < d * d;
}

export function plotSpot(plot: number): PlotSpot {
  if (plot === 0) return { x: 0, z: -12, rot: 0, angle: Math.PI, r: 12 };
  const angle = Math.PI + 1.25 + (plot - 1) * GOLDEN_ANGLE;
  const r = 14.5 + 2 * plot;
  const x = Math.sin(angle) * r;
  const z = Math.cos(angle) * r;
  return { x, z, rot: Math.atan2(-x, -z), angle, r };
}

// The front door of a house standing at `at`: out from its centre along the way it faces, further
// for the Mayor's larger house.
function doorAt(at: Spot, mayor: boolean): Vector3 {
  const step = mayor ? 3.3 : 2;
  return new Vector3(at.x + Math.sin(at.rot) * step, 0, at.z + Math.cos(at.rot) * step);
}

export function doorPoint(plot: number): Vector3 {
  return doorAt(plotSpot(plot), plot === 0);
}

const pathCache = new Map<number, ReturnType<typeof curveThrough>>();

export function greenPath(plot: number) {
  let c = pathCache.get(plot);
  if (c) return c;
  const door = doorPoint(plot);
  let pts: Vector3[];
  if (plot === 0) {
    pts = [new Vector3(0, 0, -6.7), new Vector3(0, 0, (-7 + door.z) / 2), door];
  } else {
    const { angle: a, r } = plotSpot(plot);
    const at = (b: number, d: number) => new Vector3(Math.sin(b) * d, 0, Math.cos(b) * d);
    pts = [at(a - 0.7, 6.7), at(a - 0.58, 8.6), at(a - 0.3, (7 + r) / 2), door];
  }
  c = curveThrough(pts);
  pathCache.set(plot, c);
  return c;
}

// Where an agent's house stands: its placement when it has one, else its plot's spot. `clear` is
// how far from the centre its house is drawn (its footprint, from the placement table), which a
// path going round it keeps out of.
export interface HouseSite extends Spot {
  plot: number;
  mayor: boolean;
  clear: number;
}

export function houseSite(
  agent: { plot: number; is_mayor?: boolean },
  placement: { x: number; z: number; rot: number } | null | undefined,
  clear: number,
): HouseSite {
  const at = placement ?? plotSpot(agent.plot);
  return { x: at.x, z: at.z, rot: at.rot, plot: agent.plot, mayor: !!agent.is_mayor, clear };
}

// Whether a house stands on its own plot's spot, turned as the plot turns it.
export function onItsPlot(site: HouseSite): boolean {
  const p = plotSpot(site.plot);
  return Math.abs(p.x - site.x) < 0.01 && Math.abs(p.z - site.z) < 0.01 && Math.abs(Math.sin((p.rot - site.rot) / 2)) < 0.005;
}

// The front door of a house wherever it stands.
export function siteDoor(site: HouseSite): Vector3 {
  return onItsPlot(site) ? doorPoint(site.plot) : doorAt(site, site.mayor);
}

const siteCache = new Map<string, ReturnType<typeof curveThrough>>();

// The path from the edge of the green to a house's door. A house on its plot keeps its plot's
// path; one placed elsewhere gets a path to where it stands: across to the ground before its door,
// and round its side first when the door faces away from the green.
export function sitePath(site: HouseSite) {
  if (onItsPlot(site)) return greenPath(site.plot);
  const key = `${site.x.toFixed(3)},${site.z.toFixed(3)},${site.rot.toFixed(4)},${site.mayor},${site.clear}`;
  let c = siteCache.get(key);
  if (c) return c;
  const fx = Math.sin(site.rot), fz = Math.cos(site.rot);
  const sx = Math.cos(site.rot), sz = -Math.sin(site.rot);
  const door = siteDoor(site);
  const out = door.distanceTo(new Vector3(site.x, 0, site.z)) + 1.2;
  const porch = new Vector3(site.x + fx * out, 0, site.z + fz * out);
  const len = Math.hypot(site.x, site.z) || 1;
  const tx = -site.x / len, tz = -site.z / len; // towards the green
  const near: Vector3[] = [];
  if (fx * tx + fz * tz < -0.2) {
    // The green lies behind the house: along the side nearer to it, clear of the house.
    const side = sx * tx + sz * tz < 0 ? -1 : 1;
    const w = site.clear + 0.8;
    near.push(
      new Vector3(site.x + side * sx * w - fx, 0, site.z + side * sz * w - fz),
      new Vector3(site.x + side * sx * w + fx * out, 0, site.z + side * sz * w + fz * out),
    );
  }
  near.push(porch, door);
  const first = near[0];
  const r = Math.hypot(first.x, first.z);
  const a = Math.atan2(first.x, first.z);
  const at = (b: number, d: number) => new Vector3(Math.sin(b) * d, 0, Math.cos(b) * d);
  const pts = r > GREEN_RADIUS + 1.5 ? [at(a - 0.25, 6.7), at(a - 0.1, (6.7 + r) / 2), ...near] : near;
  c = curveThrough(pts);
  siteCache.set(key, c);
  return c;
}

// The curve from house a across the green to house b, at the height of walking figures.
export function cottagePath(a: HouseSite, b: HouseSite) {
  const pa = spaced(sitePath(a), 14).reverse();
  const pb = spaced(sitePath(b), 14);
  const pts = [...pa, new Vector3(0, 0, 0), ...pb].map((p) => new Vector3(p.x, 0.9, p.z));
  return curveThrough(pts);
}

function pathPoints(plots: number, divisions: number): Vector3[] {
  const out: Vector3[] = [];
  for (let p = 0; p < plots; p++) out.push(...spaced(greenPath(p), divisions));
  return out;
}

let groveCache: Array<{ x: number; z: number }> | null = null;

export function groveSpots(): ReadonlyArray<{ x: number; z: number }> {
  if (groveCache) return groveCache;
  const plots = Array.from({ length: 16 }, (_, p) => plotSpot(p));
  const paths = pathPoints(16, 30);
  const out: Array<{ x: number; z: number; d: number }> = [];
  for (let i = -8; i <= 8; i++) {
    for (let j = -8; j <= 8; j++) {
      const x = -26 + 2.6 * i + 0.5 * Math.sin(12.9 * i + 78.2 * j);
      const z = -12 + 2.6 * j + 0.5 * Math.sin(39.3 * i + 11.1 * j);
      if (dist(x, z, 0, 0) < 13) continue;
      if (plots.some((p) => near(x, z, p.x, p.z, 5.5))) continue;
      if (paths.some((p) => near(x, z, p.x, p.z, 2))) continue;
      if (inField(x, z, 2)) continue;
      if (Math.abs(x - LOG_PILE.x) < 4 && Math.abs(z - LOG_PILE.z) < 3) continue;
      out.push({ x, z, d: dist(x + 26, z + 12, 0, 0) });
    }
  }
  // Stable sort keeps the scan order among equal distances.
  out.sort((a, b) => a.d - b.d);
  groveCache = out.map(({ x, z }) => ({ x, z }));
  return groveCache;
}

// Road points that landmark placement keeps clear of, with the signature they were given under.
let roadSignature = '';
let roadGrid = new PointGrid([]);
const landmarkCache = new Map<string, Map<string, LandmarkSpot>>();

export function setRoadNetwork(signature: string, points: ReadonlyArray<{ x: number; z: number }>): void {
  if (signature === roadSignature) return;
  roadSignature = signature;
  roadGrid = new PointGrid(points);
  landmarkCache.clear();
  dockCache.clear();
}

export function roadNetworkSignature(): string {
  return roadSignature;
}

// Offsets of a search square ordered by distance, ties in scan order (i outer, j inner, ascending):
// the first free candidate in this order is the nearest one the scan would keep.
const offsetsCache = new Map<number, Int32Array>();
function offsets(reach: number): Int32Array {
  let o = offsetsCache.get(reach);
  if (o) return o;
  const list: Array<[number, number, number, number]> = [];
  let n = 0;
  for (let i = -reach; i <= reach; i++) for (let j = -reach; j <= reach; j++) list.push([i, j, i * i + j * j, n++]);
  list.sort((a, b) => a[2] - b[2] || a[3] - b[3]);
  o = new Int32Array(list.length * 2);
  list.forEach(([i, j], k) => {
    o![2 * k] = i;
    o![2 * k + 1] = j;
  });
  offsetsCache.set(reach, o);
  return o;
}

let landmarkObstacles: { plots: PlotSpot[]; paths: Vector3[]; grove: ReadonlyArray<{ x: number; z: number }> } | null = null;
function obstacles() {
  if (!landmarkObstacles) {
    landmarkObstacles = {
      plots: Array.from({ length: 17 }, (_, p) => plotSpot(p)),
      paths: pathPoints(17, 30),
      grove: groveSpots().slice(0, 60),
    };
  }
  return landmarkObstacles;
}

export function landmarkSpots(sx = 0, sz = 0): Map<string, LandmarkSpot> {
  const key = `${Math.round(sx)},${Math.round(sz)}`;
  const hit = landmarkCache.get(key);
  if (hit) return hit;
  const { plots, paths, grove } = obstacles();
  const placed: LandmarkSpot[] = [];
  const result = new Map<string, LandmarkSpot>();
  const free = (x: number, z: number, r: number): boolean => {
    if (Math.abs(sx + x - riverX(sz + z)) < r + 12) return false;
    if (dist(x, z, 0, 0) < GREEN_RADIUS + r + 3) return false;
    if (inField(x, z, r + 1)) return false;
    if (near(x, z, LOG_PILE.x, LOG_PILE.z, r + 3)) return false;
    for (const p of plots) if (near(x, z, p.x, p.z, r + 4.4)) return false;
    for (const k of ROCKS) if (near(x, z, k.x, k.z, r + k.r + 1.5)) return false;
    for (const k of PEN_LIST) if (near(x, z, k.x, k.z, r + k.r + 1.5)) return false;
    for (const s of placed) if (near(x, z, s.x, s.z, r + s.r + 2.5)) return false;
    for (const g of grove) if (near(x, z, g.x, g.z, r + 1.8)) return false;
    for (const p of paths) if (near(x, z, p.x, p.z, r + 1.2)) return false;
    if (roadGrid.within(sx + x, sz + z, r + 3)) return false;
    return true;
  };
  const search = (cx: number, cz: number, reach: number, r: number): { x: number; z: number } | null => {
    const o = offsets(reach);
    for (let k = 0; k < o.length; k += 2) {
      const x = cx + o[k], z = cz + o[k + 1];
      if (free(x, z, r)) return { x, z };
    }
    return null;
  };
  for (const [id, wx, wz, r] of LANDMARK_WISHES) {
    const at = search(wx, wz, 16, r) ?? search(-wx, -wz, 16, r) ?? search(0, 0, 58, r);
    if (!at) continue;
    const spot = { x: at.x, z: at.z, r, rot: Math.atan2(-at.x, -at.z) };
    placed.push(spot);
    result.set(id, spot);
  }
  landmarkCache.set(key, result);
  return result;
}

export function isYardBlocked(x: number, z: number, sx: number, sz: number): boolean {
  if (inField(x, z, 1.5)) return true;
  for (const g of obstacles().grove) if (near(x, z, g.x, g.z, 2.6)) return true;
  if (near(x, z, LOG_PILE.x, LOG_PILE.z, 4)) return true;
  for (const k of ROCKS) if (near(x, z, k.x, k.z, k.r + 1)) return true;
  for (const s of landmarkSpots(sx, sz).values()) if (near(x, z, s.x, s.z, s.r + 1.5)) return true;
  return false;
}

export interface DockSpot extends Spot {
  water: boolean;
}

const dockCache = new Map<string, DockSpot>();

// The dock's spot: by the river when it runs within 75, else beside a pond on open ground.
// `cacheKey` names everything else the answer depends on (all positions and the stored roads).
export function dockSpot(sx: number, sz: number, roadPoints: PointGrid, cacheKey = ''): DockSpot {
  const key = `${sx},${sz}|${cacheKey}|${roadSignature}`;
  const hit = dockCache.get(key);
  if (hit) return hit;
  const spot = computeDock(sx, sz, roadPoints);
  dockCache.set(key, spot);
  return spot;
}

function computeDock(sx: number, sz: number, roads: PointGrid): DockSpot {
  const { plots, grove } = obstacles();
  const marks = [...landmarkSpots(sx, sz).values()];
  const free = (x: number, z: number, h: number): boolean => {
    if (dist(x, z, 0, 0) < GREEN_RADIUS + h + 3) return false;
    for (const p of plots) if (near(x, z, p.x, p.z, h + 4)) return false;
    for (const s of marks) if (near(x, z, s.x, s.z, s.r + h + 1)) return false;
    if (inField(x, z, h)) return false;
    for (const g of grove) if (near(x, z, g.x, g.z, h + 1.5)) return false;
    for (const k of ROCKS) if (near(x, z, k.x, k.z, k.r + h)) return false;
    for (const k of PEN_LIST) if (near(x, z, k.x, k.z, k.r + h)) return false;
    return dist(x - LOG_PILE.x, z - LOG_PILE.z, 0, 0) > h + 3;
  };
  const a = riverX(sz) - sx;
  if (Math.abs(a) <= 75) {
    const side = a === 0 ? 1 : Math.sign(a);
    for (let k = 0; k <= 12; k++) {
      const offset = (k % 2 === 1 ? 1 : -1) * Math.ceil(k / 2) * 6;
      const zr = sz + offset;
      const xr = riverX(zr);
      if (roads.within(xr, zr, 16)) continue;
      const m = (11 / 27) * Math.cos(zr / 27) + (5 / 11) * Math.cos(zr / 11 + 1.3);
      const q = Math.sqrt(1 + m * m);
      const w = side / q, v = (-side * m) / q;
      const x = xr - 9 * w - sx, z = zr - 9 * v - sz;
      if (free(x - 2 * w, z - 2 * v, 4)) return { water: true, x, z, rot: Math.atan2(-v, w) };
    }
  }
  for (let d = 22; d <= 54; d += 2) {
    for (let k = 0; k < 32; k++) {
      const b = (k / 32) * 2 * Math.PI;
      const x = Math.sin(b) * d, z = Math.cos(b) * d;
      if (Math.abs(sx + x - riverX(sz + z)) < 16) continue;
      if (free(x, z, 6.2) && free(x - 6.5, z, 3)) return { water: false, x: x - 4.8, z, rot: 0 };
    }
  }
  return { water: false, x: -34, z: 34, rot: 0 };
}
