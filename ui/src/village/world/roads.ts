// The look of a road by its level, and where bridges carry it over the river.

import type { Curve, Vector3 } from 'three';
import { smoothstep } from './curve';
import { riverX } from './river';

export interface RoadLook {
  width: number;
  colour: string;
  // kerb stones (level 2) or sleepers (level 3): spacing and box size
  piece: { step: number; size: readonly [number, number, number]; colour: string } | null;
  rails: boolean;
}

const LOOKS: RoadLook[] = [
  { width: 1.8, colour: '#7d6446', piece: null, rails: false },
  { width: 2.4, colour: '#8f8571', piece: null, rails: false },
  { width: 2.8, colour: '#a29d92', piece: { step: 2.4, size: [2.8 + 0.3, 0.06, 0.25], colour: '#7b766c' }, rails: false },
  { width: 3.2, colour: '#6d6559', piece: { step: 1.2, size: [2.2, 0.08, 0.3], colour: '#4a3a2a' }, rails: true },
];

export function roadLevel(level: number | undefined): number {
  const n = Math.floor(Number(level) || 0);
  return Math.max(0, Math.min(3, n));
}

export function roadLook(level: number | undefined): RoadLook {
  return LOOKS[roadLevel(level)];
}

// Height of a road's surface: just above the ground, rising to the bridge deck near the river.
export function roadLift(x: number, z: number): number {
  return 0.07 + 0.78 * (1 - smoothstep(Math.abs(x - riverX(z)), 7, 11));
}

export interface Bridge {
  x: number;
  z: number;
  rot: number;
}

export function bridgesOf(curve: Curve<Vector3>): Bridge[] {
  const out: Bridge[] = [];
  let prev = 0;
  for (let k = 0; k <= 200; k++) {
    const p = curve.getPointAt(k / 200);
    const side = Math.sign(p.x - riverX(p.z));
    if (k > 0 && side !== prev) {
      const t = curve.getTangentAt(k / 200);
      out.push({ x: p.x, z: p.z, rot: Math.atan2(t.x, t.z) });
    }
    prev = side;
  }
  return out;
}
