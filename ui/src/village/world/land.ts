// The land style of a settlement's seed: grass colours, tree crowns, share of pines, hills and
// whether the land is an island.

export type Hsl = readonly [number, number, number];

export interface LandStyle {
  grassA: string;
  grassB: string;
  crown: (i: number) => Hsl;
  pines: number;
  hillPhase: number;
  hillAmp: number;
  tuft: readonly [number, number, number];
  island: boolean;
}

function mix(seed: number): number {
  const s = seed >>> 0;
  return Math.imul((s ^ (s >>> 16)) >>> 0, 73244475) >>> 0;
}

export function isIslandSeed(seed: number | null | undefined): boolean {
  if (!seed) return false;
  return ((mix(Number(seed)) >>> 9) % 3) === 0;
}

export const PLAIN_LAND: LandStyle = {
  grassA: '#58803a',
  grassB: '#7e9d4c',
  crown: (i) => [0.22 + ((13 * i) % 10) / 120, 0.42, 0.24 + ((7 * i) % 10) / 90],
  pines: 0.4,
  hillPhase: 0,
  hillAmp: 1,
  tuft: [1, 1, 1],
  island: false,
};

const AUTUMN = [0.065, 0.11, 0.025, 0.21, 0.085, 0.13];

const styleCache = new Map<number, LandStyle>();

export function landStyle(seed: number | null | undefined): LandStyle {
  if (!seed) return PLAIN_LAND;
  const s = Number(seed) >>> 0;
  const hit = styleCache.get(s);
  if (hit) return hit;
  const e = mix(s);
  const variant = s % 3;
  const extra = (e % 5) * 0.05;
  const common = {
    hillPhase: ((e >>> 4) % 628) / 100,
    hillAmp: 0.75 + ((e >>> 14) % 6) / 10,
    island: ((e >>> 9) % 3) === 0,
  };
  let style: LandStyle;
  if (variant === 0) {
    style = {
      grassA: '#5b8e3a',
      grassB: '#8db458',
      crown: (i) => [0.24 + ((13 * i) % 10) / 140, 0.5, 0.28 + ((7 * i) % 10) / 80],
      pines: 0.25 + extra,
      tuft: [0.96, 1.03, 0.9],
      ...common,
    };
  } else if (variant === 1) {
    style = {
      grassA: '#6f8a3a',
      grassB: '#a3a656',
      crown: (i) => [0.18 + ((13 * i) % 10) / 160, 0.42, 0.26 + ((7 * i) % 10) / 90],
      pines: 0.3 + extra,
      tuft: [1.06, 1.02, 0.84],
      ...common,
    };
  } else {
    style = {
      grassA: '#6b7d3c',
      grassB: '#98944e',
      crown: (i) => {
        const h = AUTUMN[(7 * i) % 6];
        return h > 0.2 ? [h, 0.4, 0.26] : [h, 0.72, 0.3 + ((7 * i) % 10) / 100];
      },
      pines: 0.35 + extra,
      tuft: [1.08, 0.97, 0.8],
      ...common,
    };
  }
  styleCache.set(s, style);
  return style;
}
