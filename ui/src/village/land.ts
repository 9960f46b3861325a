// The land style of a settlement's seed; the menus only need whether the land is an island.

export function isIslandSeed(seed: number | null | undefined): boolean {
  if (!seed) return false;
  const s = Number(seed) >>> 0;
  const e = Math.imul((s ^ (s >>> 16)) >>> 0, 73244475) >>> 0;
  return ((e >>> 9) % 3) === 0;
}
