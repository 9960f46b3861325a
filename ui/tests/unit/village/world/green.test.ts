// @vitest-environment node
import { describe, expect, it } from 'vitest';
import { plotSpot } from '../../../../src/village/world/layout';
import {
  annexes,
  tagClearance,
  budgetMeter,
  cottageStyle,
  decorations,
  decorationSlots,
  doorStones,
  flowerBorder,
  pathStones,
  libraryNotes,
  libraryTag,
  meterGlow,
  riseScale,
  smokePuff,
  tagLines,
} from '../../../../src/village/world/green';

describe('the budget meter', () => {
  it.each([
    [10, 2, false, 0.8, '#7fe08a', '$8.00 LEFT TODAY', '#7fe08a'],
    [10, 5, false, 0.5, '#f0b44a', '$5.00 LEFT TODAY', '#f0b44a'],
    [10, 7.9, false, 0.21, '#f0b44a', '$2.10 LEFT TODAY', '#f0b44a'],
    [10, 8, false, 0.2, '#e05a4a', '$2.00 LEFT TODAY', '#e05a4a'],
    [3, 2.99, false, 0.01 / 3, '#e05a4a', '$0.01 LEFT TODAY', '#e05a4a'],
    [10, 12, false, 0, '#e05a4a', 'THE PURSE IS EMPTY', '#a35a4c'],
    [0, 0, false, 0, '#e05a4a', 'THE PURSE IS EMPTY', '#a35a4c'],
    [10, 2, true, 0.8, '#7fe08a', 'THE PURSE IS EMPTY', '#a35a4c'],
  ])('budget %d, spent %d, halted %s', (budget, today, halted, fraction, colour, label, labelColour) => {
    const m = budgetMeter(budget, today, halted);
    expect(m.fraction).toBeCloseTo(fraction, 12);
    expect([m.colour, m.label, m.labelColour]).toEqual([colour, label, labelColour]);
  });

  it.each([
    [0.8, true, 0, -1, 0],
    [0, false, 0, -1, 0],
    [0.8, false, 0, -1, 1.6],
    [0.8, false, 0, 0, 3.1],
    [0.8, false, 0, 0.4, 2.35],
    [0.8, false, 0, 0.8, 1.6],
    [0.8, false, Math.PI / 4, 5, 1.85],
  ])('glows %d halted %s at t %d, %d s after a spend', (fraction, halted, t, since, glow) => {
    expect(meterGlow(fraction, halted, t, since)).toBeCloseTo(glow, 12);
  });
});

describe('the library board', () => {
  it.each([
    [0, 0, 'LIBRARY'],
    [1, 1, 'LIBRARY · 1'],
    [9, 9, 'LIBRARY · 9'],
    [40, 9, 'LIBRARY · 40'],
  ])('%d notes show %d, tagged %s', (count, shown, tag) => {
    expect(libraryNotes(count)).toHaveLength(shown);
    expect(libraryTag(count)).toBe(tag);
  });

  it('pins the notes in a jittered three by three grid', () => {
    const notes = libraryNotes(9);
    notes.forEach((n, k) => {
      expect(Math.abs(n.x - (-0.75 + (k % 3) * 0.75))).toBeLessThanOrEqual(0.075);
      expect(Math.abs(n.y - (1.75 - Math.floor(k / 3) * 0.42))).toBeLessThanOrEqual(0.04);
      expect(Math.abs(n.tilt)).toBeLessThanOrEqual(0.125);
    });
    expect(libraryNotes(3)).toEqual(notes.slice(0, 3));
  });
});

describe('the decoration ring', () => {
  const gap = (a: number, b: number) => {
    const d = Math.abs(a - b) % (2 * Math.PI);
    return Math.min(d, 2 * Math.PI - d);
  };

  it('keeps its slots clear of the plots and of each other, at most 96', () => {
    const slots = decorationSlots();
    // The 17 plot directions leave room for five of the 160 candidate angles (worked out apart).
    expect(slots.map((a) => Math.round(((a - 0.1) / (2 * Math.PI)) * 160))).toEqual([25, 48, 86, 124, 147]);
    expect(slots.length).toBeLessThanOrEqual(96);
    const plots = Array.from({ length: 17 }, (_, p) => Math.atan2(plotSpot(p).x, plotSpot(p).z));
    for (const s of slots) for (const p of plots) expect(gap(s, p)).toBeGreaterThan(0.2);
    for (let i = 0; i < slots.length; i++) for (let j = 0; j < i; j++) expect(gap(slots[i], slots[j])).toBeGreaterThan(0.12);
    // Each slot is one of the 160 candidate angles, in order.
    const ks = slots.map((a) => Math.round(((a - 0.1) / (2 * Math.PI)) * 160));
    expect(ks).toEqual([...ks].sort((a, b) => a - b));
  });

  it('places kinds in their order, cushions the first benches, and keeps stone paths close', () => {
    const d = decorations({ handcart: 2, bench: 3, feather_cushions: 2, stone_path: 1, unknown_kind: 4 });
    // Five slots: the second handcart does not fit.
    expect(d.map((x) => x.kind)).toEqual(['bench', 'bench', 'bench', 'stone_path', 'handcart']);
    expect(d.map((x) => x.cushioned)).toEqual([true, true, false, false, false]);
    const slots = decorationSlots();
    d.forEach((x, i) => {
      expect(x.angle).toBe(slots[i]);
      expect(Math.hypot(x.x, x.z)).toBeCloseTo(x.kind === 'stone_path' ? 7.4 : 8.4, 9);
    });
  });

  it('draws only what fits the slots, in kind order', () => {
    const n = decorationSlots().length;
    const d = decorations({ handcart: 10, bench: n - 2 });
    expect(d).toHaveLength(n);
    expect(d.filter((x) => x.kind === 'handcart')).toHaveLength(2);
    expect(decorations({ bench: 200 })).toHaveLength(n);
  });
});

describe('cottages', () => {
  it.each([
    ['scribe', 0],
    ['wren', 0],
    ['scout', 1],
    ['ann', 1],
    ['fox', 2],
    ['mayor', 2],
  ])('%s is style %d', (slug, style) => {
    expect(cottageStyle(slug)).toBe(style);
  });

  it('has annexes for the first two merged agents only', () => {
    expect(annexes(['a', 'b', 'c'])).toEqual([{ slug: 'a', side: 1 }, { slug: 'b', side: -1 }]);
    expect(annexes(['a'])).toEqual([{ slug: 'a', side: 1 }]);
    expect(annexes(undefined)).toEqual([]);
  });

  it.each([
    [-1, 0.02],
    [0, 0.02],
    [3, 0.875],
    [6, 1],
    [99, 1],
  ])('rises to %d after %d s', (a, scale) => {
    expect(riseScale(a)).toBeCloseTo(scale, 12);
  });

  it.each([
    [{ slug: 'wren', is_mayor: false, state: 'working', activity: 'web_search: bees' }, { name: 'WREN', home: false, activity: 'web_search: bees' }],
    [{ slug: 'wren', is_mayor: false, state: 'waiting_on_you', activity: 'asking' }, { name: 'WREN', home: false, activity: null }],
    [{ slug: 'wren', is_mayor: false, state: 'thinking', activity: '' }, { name: 'WREN', home: false, activity: null }],
    [{ slug: 'mayor', is_mayor: true, state: 'idle', activity: 'x' }, { name: 'MAYOR', home: true, activity: null }],
    [{ slug: '<b>x</b>', is_mayor: false, state: 'idle' }, { name: '<B>X</B>', home: false, activity: null }],
  ])('tags %o', (agent, lines) => {
    expect(tagLines(agent)).toEqual(lines);
  });

  it('smokes faster when busy and not at all when halted', () => {
    const idle = smokePuff(0, 1, false, false);
    const busy = smokePuff(0, 1, true, false);
    expect(idle.y).toBeCloseTo(3 * 0.35, 12);
    expect(busy.y).toBeCloseTo(3 * 0.9, 12);
    expect(busy.opacity).toBeCloseTo(0.1 * 0.55, 12);
    expect(smokePuff(0, 1, true, true).opacity).toBe(0);
  });
});

describe('small props', () => {
  it('borders a house with nine flowers and twelve tufts, keeping the doorway clear', () => {
    for (const seed of [1, 7, 12345, 4031354427]) {
      const { flowers, tufts } = flowerBorder(seed, 1.65, 1.45);
      expect(flowers).toHaveLength(9);
      expect(tufts).toHaveLength(12);
      for (const p of [...flowers, ...tufts]) {
        // Outside the house by 0.25 to 0.7 on one side.
        const outX = Math.abs(p.x) - 1.65, outZ = Math.abs(p.z) - 1.45;
        expect(Math.max(outX, outZ)).toBeGreaterThanOrEqual(0.25 - 1e-9);
        expect(Math.max(outX, outZ)).toBeLessThanOrEqual(0.7 + 1e-9);
        if (p.z > 1.45) expect(Math.abs(p.x)).toBeGreaterThanOrEqual(0.9);
      }
      for (const f of flowers) {
        expect(f.size).toBeGreaterThanOrEqual(0.18);
        expect(f.size).toBeLessThan(0.32);
        expect([0, 1, 2, 3]).toContain(f.colour);
      }
    }
    expect(flowerBorder(3, 1, 1)).toEqual(flowerBorder(3, 1, 1));
  });

  it('lays four door stones and path stones by the path length', () => {
    const stones = doorStones(9);
    expect(stones.map((s) => s.z)).toEqual([1.75, 2.25, 2.75, 3.25]);
    stones.forEach((s, k) => expect(Math.abs(s.x - (k % 2 ? 0.32 : -0.28))).toBeLessThanOrEqual(0.06));
    expect(pathStones(3, 10)).toHaveLength(22);
    expect(pathStones(3, 0.4)).toHaveLength(0);
    for (const s of pathStones(5, 12)) {
      expect(Math.abs(s.d)).toBeLessThanOrEqual(0.65);
      expect(s.s).toBeGreaterThanOrEqual(0.12);
    }
  });
});

describe('the LIBRARY tag keeps clear of the meter\'s words', () => {
  const words = { left: 100, top: 50, right: 220, bottom: 70 };
  it.each<[string, { left: number; top: number; right: number; bottom: number }, number]>([
    ['apart below', { left: 120, top: 80, right: 190, bottom: 100 }, 0],
    ['apart beside', { left: 230, top: 55, right: 300, bottom: 75 }, 0],
    ['just clear by the gap', { left: 120, top: 74, right: 190, bottom: 94 }, 0],
    ['over the words', { left: 140, top: 45, right: 210, bottom: 65 }, 29],
    ['touching from above', { left: 90, top: 30, right: 160, bottom: 50 }, 44],
    ['a fraction in', { left: 120, top: 73.5, right: 190, bottom: 93.5 }, 1],
  ])('%s', (_, tag, down) => {
    expect(tagClearance(words, tag)).toBe(down);
    if (down) {
      const moved = { ...tag, top: tag.top + down, bottom: tag.bottom + down };
      expect(tagClearance(words, moved)).toBe(0);
    }
  });
});
