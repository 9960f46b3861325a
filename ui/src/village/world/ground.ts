// The ground of the world: heights and colours of the 261 × 261 vertex grid, and the sea's cells.

import { Color } from 'three';
import { dist, smoothstep } from './curve';
import { landStyle, PLAIN_LAND, type LandStyle } from './land';
import { WORLD_SIZE } from './river';
import { islandFactor, nearestLand, terrainHeight, type Land } from './world';

export const GROUND_SEGMENTS = 260;

export interface GroundData {
  // x, y, z per vertex, rows along z from −450, columns along x from −450
  positions: Float32Array;
  colors: Float32Array;
}

const TRODDEN = new Color('#8a7750');
const SAND = new Color('#d9c99a');
const WET_SAND = new Color('#9c8a62');
const SEA_FLOOR = new Color('#3f5a5c');
const MUD = new Color('#6b5a3e');
const OLIVE = new Color('#8a8a55');
const colourCache = new Map<string, Color>();
function colour(hex: string): Color {
  let c = colourCache.get(hex);
  if (!c) colourCache.set(hex, (c = new Color(hex)));
  return c;
}

const A = new Color();
const B = new Color();

export function groundColour(
  x: number,
  z: number,
  h: number,
  f: number,
  land: Land,
  out: Color,
  near: { land: LandStyle; weight: number } = nearestLand(x, z, land.settlements),
): Color {
  const { land: style, weight } = near;
  A.copy(colour(PLAIN_LAND.grassA)).lerp(colour(style.grassA), weight);
  B.copy(colour(PLAIN_LAND.grassB)).lerp(colour(style.grassB), weight);
  const b = (Math.sin(0.11 * x + 0.07 * z) + Math.sin(0.05 * x - 0.13 * z + 1.7) + 2) / 4;
  out.copy(A).lerp(B, b);
  const c = (Math.sin(0.9 * x + 0.4 * z) * Math.sin(1.1 * z - 0.7 * x) + 1) / 2;
  out.lerp(c > 0.6 ? B : A, 0.25);
  for (const s of land.settlements) {
    const t = (1 - smoothstep(dist(x, z, s.x, s.z), 6, 16)) * 0.6;
    if (t > 0) out.lerp(TRODDEN, t);
  }
  if (f > 0.02) {
    out.lerp(SAND, smoothstep(f, 0.02, 0.22) * (1 - smoothstep(h, 0.4, 1.6)));
    if (h < 0) out.lerp(WET_SAND, 1 - smoothstep(h, -0.6, 0));
    if (h < -1) out.lerp(SEA_FLOOR, 1 - smoothstep(h, -4, -1));
  } else if (h < -0.3) {
    out.lerp(MUD, 0.75);
  }
  if (h > 3) out.lerp(OLIVE, Math.min(1, (h - 3) / 4));
  return out;
}

export function groundData(land: Land): GroundData {
  const n = GROUND_SEGMENTS + 1;
  const positions = new Float32Array(n * n * 3);
  const colors = new Float32Array(n * n * 3);
  const step = WORLD_SIZE / GROUND_SEGMENTS;
  const c = new Color();
  for (let j = 0; j < n; j++) {
    const z = -WORLD_SIZE / 2 + j * step;
    for (let i = 0; i < n; i++) {
      const x = -WORLD_SIZE / 2 + i * step;
      const near = nearestLand(x, z, land.settlements);
      const f = islandFactor(x, z, land.settlements);
      const h = terrainHeight(x, z, land, near, f);
      const k = (j * n + i) * 3;
      positions[k] = x;
      positions[k + 1] = h;
      positions[k + 2] = z;
      groundColour(x, z, h, f, land, c, near);
      colors[k] = c.r;
      colors[k + 1] = c.g;
      colors[k + 2] = c.b;
    }
  }
  return { positions, colors };
}

// Triangle indices of the ground grid, two per square.
export function gridIndex(segments: number): Uint32Array {
  const n = segments + 1;
  const out = new Uint32Array(segments * segments * 6);
  let k = 0;
  for (let j = 0; j < segments; j++) {
    for (let i = 0; i < segments; i++) {
      const a = j * n + i, b = a + 1, c = a + n, d = c + 1;
      out.set([a, c, b, b, c, d], k);
      k += 6;
    }
  }
  return out;
}

// Sea cells: 120 × 120 cells of 7.5 units; a cell is water when a corner's island factor reaches 0.15.
// Answers two triangles per water cell as flat x, z pairs (y comes from the tide).
export function seaCells(land: Land): Float32Array {
  const cells = 120;
  const size = WORLD_SIZE / cells;
  const half = WORLD_SIZE / 2;
  const corner = new Float32Array((cells + 1) * (cells + 1));
  const any = land.settlements.some((s) => s.seed && landStyle(s.seed).island);
  if (!any) return new Float32Array(0);
  for (let j = 0; j <= cells; j++) {
    for (let i = 0; i <= cells; i++) corner[j * (cells + 1) + i] = islandFactor(-half + i * size, -half + j * size, land.settlements);
  }
  const out: number[] = [];
  for (let j = 0; j < cells; j++) {
    for (let i = 0; i < cells; i++) {
      const a = corner[j * (cells + 1) + i], b = corner[j * (cells + 1) + i + 1];
      const c = corner[(j + 1) * (cells + 1) + i], d = corner[(j + 1) * (cells + 1) + i + 1];
      if (Math.max(a, b, c, d) < 0.15) continue;
      const x0 = -half + i * size, z0 = -half + j * size, x1 = x0 + size, z1 = z0 + size;
      out.push(x0, z0, x0, z1, x1, z0, x1, z0, x0, z1, x1, z1);
    }
  }
  return new Float32Array(out);
}
