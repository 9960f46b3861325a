// @vitest-environment node
import { describe, expect, it } from 'vitest';
import { doorPoint, FIELDS, LANDMARK_WISHES, landmarkSpots, plotSpot, ROCKS, setRoadNetwork } from '../../../../src/village/world/layout';
import { riverX } from '../../../../src/village/world/river';

describe('plots', () => {
  it.each([
    [0, 0, -12, 0, Math.PI, 12],
    [1, -15.658246219367172, -5.202818979521935, Math.atan2(15.658246219367172, 5.202818979521935), Math.PI + 1.25, 16.5],
    [2, 9.004906587461884, 16.16049681634465, Math.atan2(-9.004906587461884, -16.16049681634465), 6.791552653589793, 18.5],
  ])('plot %d', (plot, x, z, rot, angle, r) => {
    const p = plotSpot(plot);
    expect(p.x).toBeCloseTo(x, 9);
    expect(p.z).toBeCloseTo(z, 9);
    expect(p.rot).toBeCloseTo(rot, 9);
    expect(p.angle).toBeCloseTo(angle, 9);
    expect(p.r).toBeCloseTo(r, 9);
  });

  it('puts the Mayor’s door 3.3 in front and others 2', () => {
    expect(doorPoint(0).toArray()).toEqual([0, 0, -12 + 3.3]);
    const d = doorPoint(1), p = plotSpot(1);
    expect(Math.hypot(d.x - p.x, d.z - p.z)).toBeCloseTo(2, 9);
    // in front means towards the green
    expect(Math.hypot(d.x, d.z)).toBeCloseTo(14.5, 9);
  });
});

describe('landmark spots', () => {
  setRoadNetwork('none', []);
  const far = landmarkSpots(-300, 0);

  it('keeps every rule of a free spot', () => {
    const placed = [...far.values()];
    for (const s of placed) {
      expect(Math.hypot(s.x, s.z)).toBeGreaterThanOrEqual(7 + s.r + 3);
      expect(s.rot).toBeCloseTo(Math.atan2(-s.x, -s.z), 12);
      for (let p = 0; p <= 16; p++) {
        const q = plotSpot(p);
        expect(Math.hypot(s.x - q.x, s.z - q.z)).toBeGreaterThanOrEqual(s.r + 4.4);
      }
      for (const k of ROCKS) expect(Math.hypot(s.x - k.x, s.z - k.z)).toBeGreaterThanOrEqual(s.r + k.r + 1.5);
      for (const [cx, cz, w, d] of FIELDS) {
        expect(Math.abs(s.x - cx) > w / 2 + s.r + 1 || Math.abs(s.z - cz) > d / 2 + s.r + 1).toBe(true);
      }
      for (const o of placed) if (o !== s) expect(Math.hypot(s.x - o.x, s.z - o.z)).toBeGreaterThanOrEqual(s.r + o.r + 2.5);
    }
  });

  it('keeps whole-number offsets from the wish, its mirror or the centre', () => {
    for (const [id, wx, wz] of LANDMARK_WISHES) {
      const s = far.get(id);
      if (!s) continue;
      expect(Number.isInteger(s.x - wx) && Number.isInteger(s.z - wz)).toBe(true);
    }
    // an open wish far from everything stays where it is wished
    expect(far.get('lighthouse')).toMatchObject({ x: -4, z: 54, r: 3.4 });
  });

  it('keeps landmarks off the river', () => {
    const by = landmarkSpots(30, 0);
    expect(by.size).toBeGreaterThan(0);
    for (const s of by.values()) expect(Math.abs(30 + s.x - riverX(s.z))).toBeGreaterThanOrEqual(s.r + 12);
  });

  it('answers the same record until the road signature changes, then avoids new road points', () => {
    expect(landmarkSpots(-300, 0)).toBe(far);
    const wish = far.get('lighthouse')!;
    setRoadNetwork('a road', [{ x: -300 + wish.x, z: wish.z }]);
    const moved = landmarkSpots(-300, 0);
    expect(moved).not.toBe(far);
    const l = moved.get('lighthouse')!;
    expect(Math.hypot(l.x - wish.x, l.z - wish.z)).toBeGreaterThanOrEqual(l.r + 3);
    setRoadNetwork('none', []);
  });
});
