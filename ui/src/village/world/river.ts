// The river runs along the z axis through the whole world.

export function riverX(z: number): number {
  return 64 + 11 * Math.sin(z / 27) + 5 * Math.sin(z / 11 + 1.3);
}

export function riverSlope(z: number): number {
  return (11 / 27) * Math.cos(z / 27) + (5 / 11) * Math.cos(z / 11 + 1.3);
}

export const WATER_LEVEL = -0.45;
export const WORLD_SIZE = 900;
