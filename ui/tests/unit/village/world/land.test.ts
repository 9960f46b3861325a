// @vitest-environment node
import { describe, expect, it } from 'vitest';
import { forestItems, isPine } from '../../../../src/village/world/forest';
import { grassTufts, tuftColour } from '../../../../src/village/world/grass';
import { groundData, GROUND_SEGMENTS, seaCells } from '../../../../src/village/world/ground';
import { seededRandom } from '../../../../src/village/world/random';
import { riverX } from '../../../../src/village/world/river';
import { islandFactor, worldLand, type Settlement } from '../../../../src/village/world/world';

const S = (id: number, x: number, z: number, seed = 0): Settlement => ({ id, name: `s${id}`, x, z, seed });

describe('the forest', () => {
  const land = worldLand([S(1, -150, 0, 2), S(2, 200, 60, 1)], [{ a: 1, b: 2, uses: 1, level: 3 }]);
  const items = forestItems(land);

  it('stands at most 520 items, none near a centre, in the river, on a road or in the sea', () => {
    expect(items.length).toBeGreaterThan(100);
    expect(items.length).toBeLessThanOrEqual(520);
    for (const it of items) {
      for (const s of land.settlements) expect(Math.hypot(it.x - s.x, it.z - s.z)).toBeGreaterThanOrEqual(13);
      expect(Math.abs(it.x - riverX(it.z))).toBeGreaterThanOrEqual(10);
      expect(land.roadGrid.within(it.x, it.z, 6)).toBe(false);
      expect(islandFactor(it.x, it.z, land.settlements)).toBeLessThanOrEqual(0.08);
      expect(it.s).toBeGreaterThanOrEqual(0.7);
      expect(it.s).toBeLessThan(1.6);
    }
  });

  it('takes its first point from the first two draws of seededRandom(42) when that point is open', () => {
    const r = seededRandom(42);
    const x = (r() - 0.5) * 720, z = (r() - 0.5) * 720;
    // (0.55432 − 0.5) × 720 and (0.18348 − 0.5) × 720
    expect([x, z].map((v) => +v.toFixed(4))).toEqual([39.1104, -227.8944]);
    const first = items[0];
    if (first.x === x) expect(first.z).toBe(z);
  });

  it.each([
    // index, pines, weight, pine?
    [0, 0.3, 1, true], // 0 mod 1 = 0 < 0.3
    [1, 0.3, 1, false], // 0.618 ≥ 0.3
    [2, 0.3, 1, true], // 1.236 mod 1 = 0.236
    [1, 0.3, 0.4, true], // far from any land: i mod 5 < 2
    [2, 0.3, 0.4, false],
  ])('tree %d with pines %d and weight %d is a pine: %s', (i, pines, weight, want) => {
    expect(isPine(i, pines, weight)).toBe(want);
  });
});

describe('the ground', () => {
  const land = worldLand([S(1, -150, 0, 3), S(2, 200, 60, 1)], []);
  const { positions, colors } = groundData(land);
  const n = GROUND_SEGMENTS + 1;

  it('is a 261 × 261 grid over the 900-unit world', () => {
    expect(positions.length).toBe(n * n * 3);
    expect(colors.length).toBe(n * n * 3);
    expect([positions[0], positions[2]]).toEqual([-450, -450]);
    const last = (n * n - 1) * 3;
    expect([positions[last], positions[last + 2]]).toEqual([450, 450]);
  });

  it('is flat within about 42 of a settlement', () => {
    for (let k = 0; k < n * n; k++) {
      const x = positions[3 * k], z = positions[3 * k + 2];
      if (Math.hypot(x + 150, z) < 40) expect(Math.abs(positions[3 * k + 1])).toBe(0);
    }
  });

  it('has sea cells only round an island', () => {
    expect(seaCells(land).length).toBeGreaterThan(0);
    expect(seaCells(worldLand([S(1, -150, 0, 3)], [])).length).toBe(0);
  });
});

describe('grass', () => {
  it('keeps within 43 of the centre and off the river', () => {
    const tufts = grassTufts([], 40, 0);
    expect(tufts.length).toBeGreaterThan(1000);
    expect(tufts.length).toBeLessThanOrEqual(14000);
    for (const t of tufts) {
      expect(Math.hypot(t.x, t.z)).toBeLessThanOrEqual(43.5);
      expect(Math.abs(40 + t.x - riverX(t.z))).toBeGreaterThanOrEqual(7);
    }
  });

  it.each([
    [0, [1, 1, 1], [0.88, 0.92, 0.84]],
    [1, [1, 1, 1], [0.88 + 7 / 60, 0.92 + 7 / 60, 0.84 + 0.6 * (7 / 60)]],
    [3, [0.96, 1.03, 0.9], [(0.88 + 1 / 60) * 0.96, (0.92 + 1 / 60) * 1.03, (0.84 + 0.6 / 60) * 0.9]],
  ])('tuft %d colour', (i, tint, want) => {
    tuftColour(i, tint as [number, number, number]).forEach((v, k) => expect(v).toBeCloseTo(want[k], 12));
  });
});
