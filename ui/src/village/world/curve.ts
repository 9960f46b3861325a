// Curves of the village: open centripetal Catmull–Rom curves sampled by arc length.

import { CatmullRomCurve3, Vector3 } from 'three';

export interface XZ {
  x: number;
  z: number;
}

export function curveThrough(points: Vector3[]): CatmullRomCurve3 {
  return new CatmullRomCurve3(points, false, 'centripetal');
}

// n + 1 points at equal arc length, both ends included.
export function spaced(curve: CatmullRomCurve3, n: number): Vector3[] {
  return curve.getSpacedPoints(n);
}

export function smoothstep(v: number, lo: number, hi: number): number {
  if (v <= lo) return 0;
  if (v >= hi) return 1;
  const t = (v - lo) / (hi - lo);
  return t * t * (3 - 2 * t);
}

export function lerp(a: number, b: number, t: number): number {
  return a + (b - a) * t;
}

// Math.hypot is several times slower than this in V8, and the ground asks it for every vertex.
export function dist(ax: number, az: number, bx: number, bz: number): number {
  const dx = ax - bx, dz = az - bz;
  return Math.sqrt(dx * dx + dz * dz);
}
