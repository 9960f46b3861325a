// The forest: up to 520 trees and boulders scattered over the world from seededRandom(42).

import { dist } from './curve';
import { isYardBlocked, plotSpot } from './layout';
import { seededRandom } from './random';
import { riverX } from './river';
import { islandFactor, settlementDock, type Land } from './world';

export interface ForestItem {
  x: number;
  z: number;
  s: number;
  boulder: boolean;
}

const PLOTS = Array.from({ length: 26 }, (_, p) => plotSpot(p));

export function forestItems(land: Land): ForestItem[] {
  const clearings = land.settlements.map((s) => {
    const d = settlementDock(land, s);
    return { x: s.x + d.x, z: s.z + d.z, r: d.water ? 12 : 11 };
  });
  const rand = seededRandom(42);
  const out: ForestItem[] = [];
  for (let n = 0; n < 9000 && out.length < 520; n++) {
    const x = (rand() - 0.5) * 720;
    const z = (rand() - 0.5) * 720;
    if (!open(x, z, land, clearings)) continue;
    const s = 0.7 + rand() * 0.9;
    const boulder = rand() < 0.12;
    out.push({ x, z, s, boulder });
  }
  return out;
}

function open(x: number, z: number, land: Land, clearings: Array<{ x: number; z: number; r: number }>): boolean {
  if (Math.abs(x - riverX(z)) < 10) return false;
  if (islandFactor(x, z, land.settlements) > 0.08) return false;
  if (land.castle && dist(x, z, land.castle.x, land.castle.z) < 30) return false;
  if (land.roadGrid.within(x, z, 6)) return false;
  for (const c of clearings) if (dist(x, z, c.x, c.z) < c.r) return false;
  for (const s of land.settlements) {
    const dx = x - s.x, dz = z - s.z;
    const d = dist(dx, dz, 0, 0);
    if (d < 13) return false;
    if (d < 70 && isYardBlocked(dx, dz, s.x, s.z)) return false;
    if (d < 60) {
      for (const p of PLOTS) {
        if (dist(dx, dz, p.x, p.z) < 5.5 || dist(dx, dz, p.x * 0.6, p.z * 0.6) < 3.5) return false;
      }
    }
  }
  return true;
}

// A pine or a broadleaf tree by its index among the trees and its land.
export function isPine(i: number, pines: number, weight: number): boolean {
  if (weight > 0.5) return (0.618034 * i) % 1 < pines;
  return i % 5 < 2;
}
