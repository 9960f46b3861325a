// Where grass tufts and meadow flowers stand round a settlement (relative coordinates).

import { dist } from './curve';
import { PointGrid } from './grid';
import { FIELDS, greenPath, houseSite, plotSpot, sitePath, type HouseSite } from './layout';
import { parkMiller, seededRandom } from './random';
import { riverX } from './river';

export interface Tuft {
  x: number;
  z: number;
  size: number;
  turn: number;
}

export interface Footprint {
  x: number;
  z: number;
  r: number;
}

let grassObstacles: { plots: PointGrid; paths: PointGrid } | null = null;

function inField(x: number, z: number): boolean {
  return FIELDS.some(([cx, cz, w, d]) => Math.abs(x - cx) <= w / 2 && Math.abs(z - cz) <= d / 2);
}

// Up to 14,000 tufts on the open ground round the green, from the Park–Miller generator (1234567).
export function grassTufts(works: ReadonlyArray<Footprint>, sx: number, sz: number): Tuft[] {
  if (!grassObstacles) {
    const plots = Array.from({ length: 13 }, (_, p) => plotSpot(p));
    const paths = plots.flatMap((_, p) => greenPath(p).getSpacedPoints(24));
    grassObstacles = { plots: new PointGrid(plots, 8), paths: new PointGrid(paths, 4) };
  }
  const { plots, paths } = grassObstacles;
  const rand = parkMiller(1234567);
  const out: Tuft[] = [];
  for (let n = 0; n < 112000 && out.length < 14000; n++) {
    const angle = rand() * 2 * Math.PI;
    const d = 7 + 1.5 + Math.sqrt(rand()) * 34;
    const x = Math.sin(angle) * d, z = Math.cos(angle) * d;
    if (plots.within(x, z, 4.6)) continue;
    if (paths.within(x, z, 1.1)) continue;
    if (inField(x, z)) continue;
    if (works.some((w) => dist(x - w.x, z - w.z, 0, 0) < w.r + 0.6)) continue;
    if (Math.abs(sx + x - riverX(sz + z)) < 7) continue;
    out.push({ x, z, size: 0.6 + rand() * 0.8, turn: rand() * 2 * Math.PI });
  }
  return out;
}

export function tuftColour(i: number, tint: readonly [number, number, number]): [number, number, number] {
  const p = ((7 * i) % 10) / 60;
  return [(0.88 + p) * tint[0], (0.92 + p) * tint[1], (0.84 + 0.6 * p) * tint[2]];
}

export interface MeadowItem {
  x: number;
  z: number;
  size: number;
  turn: number;
  colour: number;
}

// 360 tufts then 140 flowers beyond the green, from seededRandom(id × 7919 + 11).
export function meadowItems(
  id: number,
  sx: number,
  sz: number,
  works: ReadonlyArray<Footprint>,
  plotsTaken: ReadonlyArray<number | HouseSite>,
): { tufts: MeadowItem[]; flowers: MeadowItem[] } {
  const rand = seededRandom(id * 7919 + 11);
  // Empty plots by number; houses where they stand, with the paths to their doors. An empty plot
  // keeps its plot's path, which goes round no house.
  const plots = plotsTaken.map((p) => (typeof p === 'number' ? houseSite({ plot: p }, null, 0) : p));
  const paths = new PointGrid(plots.flatMap((h) => sitePath(h).getSpacedPoints(40)), 4);
  const open = (x: number, z: number) => {
    if (dist(x, z, 0, 0) < 7 + 2.5) return false;
    if (works.some((w) => dist(x - w.x, z - w.z, 0, 0) < w.r + 0.8)) return false;
    if (Math.abs(sx + x - riverX(sz + z)) < 7) return false;
    if (plots.some((p) => dist(x - p.x, z - p.z, 0, 0) <= 4.2)) return false;
    return !paths.within(x, z, 1.4);
  };
  const scatter = (n: number) => {
    const out: MeadowItem[] = [];
    for (let k = 0; k < 8 * n && out.length < n; k++) {
      const angle = rand() * 2 * Math.PI;
      const d = 9 + Math.sqrt(rand()) * 34;
      const x = Math.sin(angle) * d, z = Math.cos(angle) * d;
      if (!open(x, z)) continue;
      out.push({ x, z, size: 0.7 + rand() * 0.7, turn: rand() * 6, colour: Math.floor(rand() * 4) });
    }
    return out;
  };
  const tufts = scatter(360);
  const flowers = scatter(140);
  return { tufts, flowers };
}
