// @vitest-environment node
import { describe, expect, it } from 'vitest';
import { PointGrid } from '../../../../src/village/world/grid';

// Points spread over several cells, negative coordinates and cell borders among them.
const points = [
  { x: 0, z: 0 },
  { x: 15.9, z: 16 },
  { x: -16, z: -0.5 },
  { x: 40, z: -33 },
  { x: 3, z: 4 },
];

function brute(x: number, z: number, cap: number): number {
  let best = cap;
  for (const p of points) best = Math.min(best, Math.hypot(p.x - x, p.z - z));
  return best;
}

describe('PointGrid', () => {
  const grid = new PointGrid(points);
  const probes: Array<[number, number, number]> = [
    [0, 0, 1],
    [5, 5, 2],
    [5, 5, 10],
    [-8, -8, 9],
    [30, -30, 11],
    [30, -30, 10.44],
    [100, 100, 20],
    [16, 16, 0.2],
  ];

  it.each(probes)('nearest and within agree with a full scan at (%d, %d) up to %d', (x, z, cap) => {
    const expected = brute(x, z, cap);
    expect(grid.nearest(x, z, cap)).toBeCloseTo(expected, 9);
    expect(grid.within(x, z, cap)).toBe(expected < cap);
  });

  it('is strict at the exact distance and empty without points', () => {
    expect(grid.within(3, 0, 3)).toBe(false);
    expect(grid.nearest(3, 0, 3)).toBe(3);
    expect(grid.within(3, 0, 3.0001)).toBe(true);
    const none = new PointGrid([]);
    expect(none.empty).toBe(true);
    expect(none.within(0, 0, 100)).toBe(false);
    expect(none.nearest(0, 0, 7)).toBe(7);
  });
});
