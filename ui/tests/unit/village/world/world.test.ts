// @vitest-environment node
import { describe, expect, it } from 'vitest';
import { Vector3 } from 'three';
import { curveThrough } from '../../../../src/village/world/curve';
import { landStyle, isIslandSeed, PLAIN_LAND } from '../../../../src/village/world/land';
import { riverX } from '../../../../src/village/world/river';
import { bridgesOf, roadLook } from '../../../../src/village/world/roads';
import {
  castleSpot,
  harbourPierSpot,
  islandFactor,
  islandRadius,
  roadCurve,
  roadNetwork,
  terrainHeight,
  worldLand,
  type Settlement,
} from '../../../../src/village/world/world';

const S = (id: number, x: number, z: number, seed = 0): Settlement => ({ id, name: `s${id}`, x, z, seed });

describe('land styles', () => {
  it('gives the plain land for a missing or zero seed', () => {
    expect(landStyle(0)).toBe(PLAIN_LAND);
    expect(landStyle(undefined)).toBe(PLAIN_LAND);
    expect(PLAIN_LAND.crown(3)).toEqual([0.22 + 9 / 120, 0.42, 0.24 + 1 / 90]);
  });

  it.each([
    // seed, grassA, pines, hillPhase, hillAmp, island, tuft
    [1, '#6f8a3a', 0.3, 2.87, 0.75, true, [1.06, 1.02, 0.84]],
    [2, '#6b7d3c', 0.35, 5.75, 0.75, false, [1.08, 0.97, 0.8]],
    [3, '#5b8e3a', 0.25, 2.35, 0.85, false, [0.96, 1.03, 0.9]],
    [987654321, '#5b8e3a', 0.35, 5.29, 1.25, false, [0.96, 1.03, 0.9]],
    [123456789, '#5b8e3a', 0.25, 5.71, 0.95, true, [0.96, 1.03, 0.9]],
  ])('seed %d', (seed, grassA, pines, hillPhase, hillAmp, island, tuft) => {
    const s = landStyle(seed);
    expect(s.grassA).toBe(grassA);
    expect(s.pines).toBeCloseTo(pines as number, 12);
    expect(s.hillPhase).toBeCloseTo(hillPhase as number, 12);
    expect(s.hillAmp).toBeCloseTo(hillAmp as number, 12);
    expect(s.island).toBe(island);
    expect(isIslandSeed(seed)).toBe(island);
    expect(s.tuft).toEqual(tuft);
  });

  it('colours autumn crowns from the fixed hues', () => {
    const s = landStyle(2);
    // i = 0: AUTUMN[0] = 0.065; i = 3: (21 mod 6) = 3, AUTUMN[3] = 0.21 is above 0.2
    expect(s.crown(0)).toEqual([0.065, 0.72, 0.3]);
    expect(s.crown(3)).toEqual([0.21, 0.4, 0.26]);
  });
});

describe('river and islands', () => {
  it('runs the river through x = 64 + 11 sin(z/27) + 5 sin(z/11 + 1.3)', () => {
    expect(riverX(0)).toBeCloseTo(68.81779092708597, 12);
  });

  it('measures island radii', () => {
    expect(islandRadius(0, 1)).toBeCloseTo(132.14680618288455, 10);
    expect(islandRadius(Math.PI / 2, 5)).toBeCloseTo(128.78869540669197, 10);
  });

  it.each([
    // an island settlement of seed 1 at (−200, 0)
    [-200, 0, 0],
    [-200, 140, 0.9459135062784882],
    [-330, 0, 0.5890261256542423],
  ])('islandFactor at (%d, %d)', (x, z, want) => {
    expect(islandFactor(x, z, [S(1, -200, 0, 1)])).toBeCloseTo(want, 10);
  });

  it('never puts sea within 82 of any settlement, nor around a land that is no island', () => {
    expect(islandFactor(-200, 140, [S(1, -200, 0, 1), S(2, -200, 200, 2)])).toBe(0);
    expect(islandFactor(-200, 300, [S(2, -200, 0, 2)])).toBe(0);
  });
});

describe('road network', () => {
  it.each([
    ['one settlement', [S(1, 0, 0)], [], []],
    ['two settlements joined without a stored road', [S(1, 0, 0), S(2, 100, 0)], [], [{ a: 1, b: 2, uses: 0, level: 0 }]],
    [
      'three settlements in snapshot order, a stored road replacing one and adding one',
      [S(3, 0, 0), S(1, 100, 0), S(2, 200, 0)],
      [
        { a: 2, b: 1, uses: 5, level: 2 },
        { a: 3, b: 2, uses: 1, level: 1 },
      ],
      [
        { a: 1, b: 3, uses: 0, level: 0 },
        { a: 2, b: 1, uses: 5, level: 2 },
        { a: 3, b: 2, uses: 1, level: 1 },
      ],
    ],
  ])('%s', (_, settlements, stored, want) => {
    expect(roadNetwork(settlements as Settlement[], stored)).toEqual(want);
  });

  it('starts and ends a road 7.5 out from each centre', () => {
    const c = roadCurve({ x: 0, z: 0 }, { x: 100, z: 0 });
    expect(c.getPointAt(0).toArray()).toEqual([7.5, 0, 0]);
    expect(c.getPointAt(1).toArray()).toEqual([92.5, 0, 0]);
    // the bulge lies 12 units to the side at the middle
    expect(c.points[2].toArray()).toEqual([50, 0, 12]);
  });

  it.each([
    ['a road that stays west of the river', { x: -100, z: 0 }, { x: -10, z: 50 }, 0],
    ['a road across it', { x: 0, z: 0 }, { x: 140, z: 0 }, 1],
  ])('%s has %d bridges', (_, a, b, n) => {
    const bridges = bridgesOf(roadCurve(a, b));
    expect(bridges).toHaveLength(n);
    for (const br of bridges) expect(Math.abs(br.x - riverX(br.z))).toBeLessThan(3);
  });

  it('gives a road over the river and back two bridges', () => {
    const c = curveThrough([new Vector3(0, 0, -100), new Vector3(120, 0, 0), new Vector3(0, 0, 100)]);
    expect(bridgesOf(c)).toHaveLength(2);
  });

  it.each([
    [undefined, 1.8, '#7d6446'],
    [0, 1.8, '#7d6446'],
    [1, 2.4, '#8f8571'],
    [2, 2.8, '#a29d92'],
    [3, 3.2, '#6d6559'],
    [7, 3.2, '#6d6559'],
  ])('level %s looks %d wide and %s', (level, width, colour) => {
    const look = roadLook(level);
    expect(look.width).toBe(width);
    expect(look.colour).toBe(colour);
    expect(look.rails).toBe(width === 3.2);
  });
});

describe('the world', () => {
  const settlements = [S(1, -150, 0, 1), S(2, 200, 60, 2)];
  const roads = [{ a: 1, b: 2, uses: 3, level: 3 }];

  it('answers the very same record for a snapshot that changes none of its keys', () => {
    const a = worldLand(settlements, roads);
    const b = worldLand(settlements.map((s) => ({ ...s, name: 'renamed' })), [{ ...roads[0], uses: 99, level: 1 }]);
    expect(b).toBe(a);
    const c = worldLand([settlements[0], { ...settlements[1], x: 210 }], roads);
    expect(c).not.toBe(a);
  });

  it('is flat at a settlement and sinks to the river bed in the river', () => {
    const land = worldLand([S(1, -150, 0, 2), S(2, 200, 60, 3)], roads);
    expect(terrainHeight(-150, 0, land)).toBe(0);
    expect(terrainHeight(riverX(-300), -300, land)).toBeCloseTo(-1.3, 9);
  });

  it('puts the castle by the smallest id, away from the river, roads and other settlements', () => {
    const land = worldLand(settlements, roads);
    const c = land.castle!;
    expect(c).not.toBeNull();
    const d = Math.hypot(c.x + 150, c.z);
    expect([94, 104, 84, 114].some((D) => Math.abs(d - D) < 1e-9)).toBe(true);
    expect(Math.abs(c.x - riverX(c.z))).toBeGreaterThanOrEqual(30);
    expect(islandFactor(c.x, c.z, settlements)).toBe(0);
    expect(land.roadGrid.within(c.x, c.z, 24)).toBe(false);
    expect(c.rot).toBeCloseTo(Math.atan2(-150 - c.x, 0 - c.z), 12);
    expect(castleSpot([], land.roadGrid)).toBeNull();
  });

  it('puts a harbour pier 16 from the river where it leaves an island, and none for other land', () => {
    const s = S(1, -40, 0, 1);
    const pier = harbourPierSpot(s)!;
    expect(Math.abs(pier.x - riverX(pier.z))).toBeCloseTo(16, 9);
    expect(pier.x).toBeLessThan(riverX(pier.z));
    const d = Math.hypot(riverX(pier.z) - s.x, pier.z - s.z);
    expect(d).toBeGreaterThanOrEqual(islandRadius(Math.atan2(pier.z - s.z, riverX(pier.z) - s.x), 1) + 2);
    expect([0, Math.PI]).toContain(pier.rot);
    expect(harbourPierSpot(S(2, -40, 0, 2))).toBeNull();
    expect(harbourPierSpot(S(3, -40, 0, 0))).toBeNull();
  });
});
