// Where the shafts of sunlight stand and how strong they are.

import { lerp, smoothstep } from './curve';
import { parkMiller } from './random';

export interface Beam {
  a: number;
  d: number;
  w: number;
  l: number;
}

// Each beam draws angle, distance, width and length, in that order, from Park–Miller (977).
export function beamLayout(count: number): Beam[] {
  const rand = parkMiller(977);
  return Array.from({ length: count }, () => {
    const a = rand() * 2 * Math.PI;
    const d = 10 + rand() * 46;
    const w = 2.2 + rand() * 3.5;
    const l = 70 + rand() * 50;
    return { a, d, w, l };
  });
}

// Stronger in low sun, nothing without daylight.
export function beamOpacity(day: number, sunY: number): number {
  return day * lerp(0.4, 0.17, smoothstep(Math.min(1, Math.max(0, sunY)), 0.15, 0.8));
}
