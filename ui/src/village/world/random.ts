// Seeded generators and hashes. Every random-looking choice of the village view is drawn from one
// of these, so the same snapshot always gives the same world on every device.

export type Rand = () => number;

// Xorshift on 32 bits; a seed of 0 starts from 1. Returns (state mod 100000) / 100000.
export function seededRandom(seed: number): Rand {
  let s = seed >>> 0;
  if (s === 0) s = 1;
  return () => {
    s ^= s << 13;
    s >>>= 0;
    s ^= s >>> 17;
    s ^= s << 5;
    s >>>= 0;
    return (s % 100000) / 100000;
  };
}

// FNV-1a over the UTF-16 code units of the text, unsigned 32-bit.
export function fnvHash(text: string): number {
  let h = 2166136261;
  for (let i = 0; i < text.length; i++) {
    h ^= text.charCodeAt(i);
    h = Math.imul(h, 16777619) >>> 0;
  }
  return h >>> 0;
}

// Park–Miller minimal standard: state × 16807 mod (2^31 − 1), returned as state / (2^31 − 1).
export function parkMiller(seed: number): Rand {
  let s = seed;
  return () => {
    // 16807 × s stays below 2^46, exact in a double.
    s = (s * 16807) % 2147483647;
    return s / 2147483647;
  };
}

// Linear congruential: state × 9301 + 49297 mod 233280, returned as state / 233280.
export function lcg(seed: number): Rand {
  let s = seed;
  return () => {
    s = (s * 9301 + 49297) % 233280;
    return s / 233280;
  };
}

const ROOFS = ['#9a4b38', '#5d6b7a', '#6f7d4f', '#8a5a7a', '#b07a3c', '#4f6f6b', '#7a4f3c', '#556080'];
const WALLS = ['#e2d6b8', '#d8cfb6', '#e6dcc2', '#d4c7a8', '#ddd2bd'];
const BODIES = ['#c9b27c', '#8fa6a0', '#b48a6a', '#9d9fb8', '#a3b07e', '#c48f7a'];

export interface Palette {
  roof: string;
  wall: string;
  body: string;
}

export function cottagePalette(slug: string): Palette {
  const h = fnvHash(slug);
  return { roof: ROOFS[h % 8], wall: WALLS[(h >>> 3) % 5], body: BODIES[(h >>> 6) % 6] };
}
