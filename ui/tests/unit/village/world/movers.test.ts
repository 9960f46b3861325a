// @vitest-environment node
import { describe, expect, it } from 'vitest';
import {
  cartFraction,
  cartLoad,
  eyeGlow,
  footpathLevel,
  hatOf,
  homePose,
  isOut,
  newArrivals,
  ribbonBead,
  ribbonColour,
  routeHeat,
  searchesTheWeb,
  stepWalk,
  updateFlights,
  walkPlace,
  startAnimal,
  stepAnimal,
  wanderRandom,
  type CartRow,
} from '../../../../src/village/world/movers';

describe('walking', () => {
  it.each([
    [0, true, 1, 0.5],
    [0, true, 3, 1],
    [1, false, 1, 0.4],
    [0.3, false, 1, 0],
    [0.5, true, 0.1, 0.55],
  ])('from %d, working %s, after %d s: %d', (u, working, dt, after) => {
    expect(stepWalk(u, working, dt)).toBeCloseTo(after, 12);
  });

  it('walks home over about 1.7 s once work stops, then slumps if halted', () => {
    let u = 1;
    const frames: number[] = [];
    for (let i = 0; i < 20; i++) {
      u = stepWalk(u, false, 0.1);
      frames.push(u);
    }
    expect(isOut(frames[15])).toBe(true); // 1.6 s
    expect(isOut(frames[16])).toBe(false); // 1.7 s
    expect(homePose(frames[10], true, 0, 1)).toEqual({ sink: 0, tip: 0 });
    expect(homePose(frames[16], true, 0, 1)).toEqual({ sink: -0.32, tip: 0.18 });
  });

  it('stays near the door when not working and swings out while working', () => {
    expect(walkPlace(1, false, 3)).toEqual({ k: 1 - 0.15 * 0.92, blend: 1 });
    expect(walkPlace(1, true, Math.PI / 0.45).k).toBeCloseTo(1 - 0.92, 12);
    expect(walkPlace(0.1, true, 0).blend).toBeCloseTo(0.3, 12);
  });

  it('dims both eyes when halted', () => {
    expect([eyeGlow(true), eyeGlow(false)]).toEqual([0.1, 2.2]);
  });

  it.each([
    ['mayor', true, 'mayor'],
    ['mayor', false, 'chef'],
    ['scout', false, 'knight'],
    ['wren', false, 'straw'],
    ['robin', false, 'beret'],
  ])('%s (mayor %s) wears %s', (slug, mayor, hat) => {
    expect(hatOf(slug, mayor)).toBe(hat);
  });
});

describe('ravens', () => {
  it.each([
    ['working', 'web_search', true],
    ['working', 'web_search: cheap flights', true],
    ['working', 'web_fetch https://example.org', true],
    ['working', 'web_searching', false],
    ['working', 'web_fetch_all', false],
    ['working', 'web_search2', false],
    ['working', 'a web_search', false],
    ['thinking', 'web_search', false],
    ['working', undefined, false],
  ])('%s %s: %s', (state, activity, flies) => {
    expect(searchesTheWeb(state, activity)).toBe(flies);
  });

  it('sends flights out, calls them home no sooner than 2.1 s, and drops them 3 s after', () => {
    let f = updateFlights([], new Set([1]), 10);
    expect(f).toEqual([{ agentId: 1, start: 10, home: null }]);
    f = updateFlights(f, new Set(), 11);
    expect(f).toEqual([{ agentId: 1, start: 10, home: 12.1 }]);
    f = updateFlights(f, new Set([1, 2]), 13);
    expect(f).toEqual([
      { agentId: 1, start: 10, home: 12.1 },
      { agentId: 1, start: 13, home: null },
      { agentId: 2, start: 13, home: null },
    ]);
    f = updateFlights(f, new Set([2]), 20);
    expect(f).toEqual([
      { agentId: 1, start: 13, home: 20 },
      { agentId: 2, start: 13, home: null },
    ]);
  });
});

describe('carts', () => {
  const cart = (from: number, to: number, left: number, arrives: number, goods: Record<string, number> = {}): CartRow => ({
    id: 1, from, to, goods, left_at: left, arrives_at: arrives,
  });
  it.each([
    [cart(1, 2, 1000, 3000), 500, 0],
    [cart(1, 2, 1000, 3000), 1500, 0.25],
    [cart(2, 1, 1000, 3000), 1500, 0.75],
    [cart(1, 2, 1000, 3000), 3000, 1],
    [cart(2, 1, 1000, 3000), 9000, 0],
    [cart(1, 2, 1000, 1000), 1000, 1],
    [cart(2, 1, 1000, 1000), 1000, 0],
  ])('%o at %d is at %d along the road', (c, now, u) => {
    expect(cartFraction(c, now)).toBeCloseTo(u, 12);
  });

  it.each([
    [{ stone: 5, hay: 2 }, 'stone'],
    [{ lumber: 4, stone: 1 }, 'logs'],
    [{ hay: 9, lumber: 3 }, 'sacks'],
    [{ hay: 0, stone: 0 }, 'sacks'],
    [{}, 'sacks'],
    [null, 'sacks'],
  ])('%o carries %s', (goods, load) => {
    expect(cartLoad(goods)).toBe(load);
  });

  it('refreshes once per arrived cart', () => {
    const seen = new Set<number>();
    const carts = [{ ...cart(1, 2, 0, 100), id: 7 }, { ...cart(1, 2, 0, 500), id: 8 }];
    expect(newArrivals(carts, 50, seen)).toEqual([]);
    expect(newArrivals(carts, 100, seen)).toEqual([7]);
    expect(newArrivals(carts, 200, seen)).toEqual([]);
    expect(newArrivals(carts, 600, seen)).toEqual([8]);
  });
});

describe('talk between agents', () => {
  it.each([
    [0, 0], [2, 0], [3, 1], [14, 1], [15, 2], [59, 2], [60, 3], [1000, 3],
  ])('%d uses wear footpath level %d', (uses, level) => {
    expect(footpathLevel(uses)).toBe(level);
  });

  it('heats agents by the uses of their routes within the settlement', () => {
    const { heat, max } = routeHeat(
      [{ a: 1, b: 2, uses: 4 }, { a: 2, b: 3, uses: 1 }, { a: 1, b: 9, uses: 50 }],
      new Set([1, 2, 3]),
    );
    expect([...heat.entries()].sort()).toEqual([[1, 4], [2, 5], [3, 1]]);
    expect(max).toBe(5);
    expect(routeHeat([], new Set([1])).max).toBe(1);
  });

  it.each([
    [0.5, 0, { at: 0.5, size: 0.32, opacity: 1 }],
    [0.5, 8, { at: 0.5 - 0.144, size: 0.5 * 0.22, opacity: 0.5 }],
    [0.01, 1, null],
    [1.1, 0, null],
    [1.1, 10, { at: 0.92, size: (6 / 16) * 0.22, opacity: 6 / 16 }],
    [1.25, 14, null],
  ])('a ribbon %d along shows bead %d as %o', (a, k, bead) => {
    const got = ribbonBead(a, k);
    if (bead == null) expect(got).toBeNull();
    else {
      expect(got!.at).toBeCloseTo(bead.at, 12);
      expect(got!.size).toBeCloseTo(bead.size, 12);
      expect(got!.opacity).toBeCloseTo(bead.opacity, 12);
    }
  });

  it('colours ribbons by kind', () => {
    expect(ribbonColour('ask')).toEqual([2.4, 1.7, 0.6]);
    expect(ribbonColour('reply')).toEqual([0.9, 2.4, 0.8]);
    expect(ribbonColour('send')).toEqual([1, 1.5, 2.6]);
    expect(ribbonColour('other')).toEqual([1, 1.5, 2.6]);
    expect(ribbonColour(undefined)).toEqual([1, 1.5, 2.6]);
  });
});

describe('flocks', () => {
  it('draws from a generator one step past its seed', () => {
    const rand = wanderRandom(1);
    // state0 = (1·9301 + 49297) mod 233280 = 58598; each draw steps first.
    const s1 = (58598 * 9301 + 49297) % 233280;
    const s2 = (s1 * 9301 + 49297) % 233280;
    expect(rand()).toBe(s1 / 233280);
    expect(rand()).toBe(s2 / 233280);
  });

  it('wanders inside its pen, resting when it arrives, the same on every reload', () => {
    const pen = { x: 16, z: 26, r: 5 };
    const run = () => {
      const rand = wanderRandom(153);
      let a = startAnimal(rand, pen);
      const path: Array<[number, number]> = [];
      let rested = 0;
      for (let i = 0; i < 3000; i++) {
        const before = a.rest;
        a = stepAnimal(a, 0.05, 'sheep', rand, pen);
        if (before <= 0 && a.rest > 0) {
          rested++;
          expect(a.rest).toBeGreaterThanOrEqual(3);
          expect(a.rest).toBeLessThan(9);
        }
        expect(Math.hypot(a.x - pen.x, a.z - pen.z)).toBeLessThanOrEqual(pen.r + 1e-9);
        path.push([a.x, a.z]);
      }
      return { path, rested };
    };
    const first = run();
    expect(first.rested).toBeGreaterThan(2);
    expect(run().path).toEqual(first.path);
  });

  it('slows while it turns and stands while resting', () => {
    const pen = { x: 0, z: 0, r: 10 };
    const rand = wanderRandom(2);
    const a = { x: 0, z: 0, tx: 5, tz: 0, heading: Math.PI, rest: 0, stride: 0, moving: false };
    // Facing away from the target: it turns but does not step.
    const turned = stepAnimal(a, 0.1, 'hen', rand, pen);
    expect(turned.x).toBe(0);
    expect(turned.moving).toBe(false);
    // Facing it: a full step of 0.8 × 0.1 (hens), the frame step capped at 0.1 s.
    const ahead = stepAnimal({ ...a, heading: 0 }, 0.5, 'hen', rand, pen);
    expect(ahead.x).toBeCloseTo(0.08, 12);
    expect(ahead.moving).toBe(true);
    const resting = stepAnimal({ ...a, rest: 1 }, 0.1, 'hen', rand, pen);
    expect([resting.x, resting.rest]).toEqual([0, 0.9]);
  });
});
