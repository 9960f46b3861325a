// @vitest-environment node
// A cottage placed away from its plot: its path runs from the green to its own door, its villager
// waits beside that door and walks that path; the plot it left keeps nothing.
import { Vector3 } from 'three';
import { describe, expect, it } from 'vitest';
import { cottagePath, greenPath, houseSite, onItsPlot, plotSpot, sitePath, siteDoor, type HouseSite } from '../../../../src/village/world/layout';
import { homeSpot, walkPlace } from '../../../../src/village/world/movers';
import { houseFootprint, houseSites } from '../../../../src/village/placement/placement';

const agents = [
  { id: 1, tolvet_id: 1, plot: 0, is_mayor: true, merged: [] },
  { id: 2, tolvet_id: 1, plot: 1, is_mayor: false, merged: [] },
  { id: 3, tolvet_id: 1, plot: 2, is_mayor: false, merged: ['bo'] },
  { id: 4, tolvet_id: 2, plot: 1, is_mayor: false, merged: [] },
];
const placements = [
  { id: 10, tolvet_id: 1, thing: 'cottage', agent_id: 2, x: 30, z: 18, rot: 0 },
  { id: 11, tolvet_id: 1, thing: 'quarry', agent_id: null, x: -30, z: 18, rot: 0 },
  { id: 12, tolvet_id: 2, thing: 'cottage', agent_id: 4, x: 5, z: 40, rot: 0 },
];

const flat = (v: Vector3) => [v.x, v.z];
const near = (a: { x: number; z: number }, b: { x: number; z: number }, d = 1e-6) => Math.hypot(a.x - b.x, a.z - b.z) < d;
// A point of the curve in the house's own frame: across (+x side) and ahead (towards its door).
const local = (p: Vector3, s: HouseSite) => {
  const dx = p.x - s.x, dz = p.z - s.z;
  return { across: dx * Math.cos(s.rot) - dz * Math.sin(s.rot), ahead: dx * Math.sin(s.rot) + dz * Math.cos(s.rot) };
};

describe('where a house stands', () => {
  const sites = houseSites(agents, placements, 1);

  it('at its placement, else on its plot; only the settlement\'s own agents', () => {
    expect([...sites.keys()]).toEqual([1, 2, 3]);
    expect(sites.get(2)).toMatchObject({ x: 30, z: 18, rot: 0, plot: 1, mayor: false, clear: 3.6 });
    const mayor = plotSpot(0);
    expect(sites.get(1)).toMatchObject({ x: mayor.x, z: mayor.z, rot: mayor.rot, mayor: true, clear: 4.4 });
    expect(sites.get(3)).toMatchObject({ x: plotSpot(2).x, z: plotSpot(2).z, clear: 6.1 });
    expect(onItsPlot(sites.get(2)!)).toBe(false);
    expect(onItsPlot(sites.get(3)!)).toBe(true);
  });

  it('a house on its plot keeps its plot\'s path', () => {
    expect(sitePath(sites.get(3)!)).toBe(greenPath(2));
    expect(sitePath(sites.get(1)!)).toBe(greenPath(0));
    // A cottage placed on its plot's spot, as the starters are, is on its plot too.
    const p = plotSpot(1);
    expect(sitePath(houseSite({ plot: 1 }, { x: p.x, z: p.z, rot: p.rot }, houseFootprint(undefined)))).toBe(greenPath(1));
  });

  it('the path of a moved cottage runs from the green to its own door, nowhere near its old plot', () => {
    const s = sites.get(2)!;
    const path = sitePath(s);
    const door = siteDoor(s);
    expect(flat(door)).toEqual([30, 20]);
    expect(near(path.getPointAt(1), door)).toBe(true);
    const start = path.getPointAt(0);
    expect(Math.hypot(start.x, start.z)).toBeCloseTo(6.7, 6);
    const plot = plotSpot(1);
    for (const p of path.getSpacedPoints(60)) expect(Math.hypot(p.x - plot.x, p.z - plot.z)).toBeGreaterThan(8);
  });

  it('goes round a house whose door faces away from the green, never through it', () => {
    for (const [x, z, clear] of [[0, 20, 3.6], [25, 25, 3.6], [-20, 30, 6.1]] as const) {
      const s = houseSite({ plot: 5 }, { x, z, rot: 0 }, clear);
      const path = sitePath(s);
      expect(near(path.getPointAt(1), siteDoor(s))).toBe(true);
      for (const p of path.getSpacedPoints(120)) {
        const l = local(p, s);
        // The house's body (and an annex beside it) lies behind its door line.
        const inside = l.ahead < 1.6 && l.ahead > -3 && Math.abs(l.across) < clear - 0.5;
        expect(inside, `${x},${z}: ${p.x.toFixed(2)},${p.z.toFixed(2)}`).toBe(false);
      }
    }
  });

  it('its villager waits beside its door and walks its path', () => {
    const s = sites.get(2)!;
    const home = homeSpot(s);
    expect(home.x).toBeCloseTo(31.35, 9);
    expect(home.z).toBeCloseTo(20, 9);
    expect(home.rot).toBe(0);
    // The Mayor's villager stands as before, beside the door of the house on plot 0.
    const mayor = homeSpot(sites.get(1)!);
    expect(mayor.x).toBeCloseTo(2, 9);
    expect(mayor.z).toBeCloseTo(-12 + 3.3, 9);
    // Out at work, the villager is somewhere on the path to the green, never on the old plot.
    const path = sitePath(s);
    for (const t of [0, 2, 5, 7]) {
      const { k } = walkPlace(1, true, t);
      const at = path.getPointAt(Math.min(1, Math.max(0, k)));
      expect(Math.hypot(at.x - plotSpot(1).x, at.z - plotSpot(1).z)).toBeGreaterThan(8);
    }
  });

  it('a walk between two cottages starts and ends at their doors', () => {
    const a = sites.get(2)!, b = sites.get(3)!;
    const walk = cottagePath(a, b);
    const first = walk.getPointAt(0), last = walk.getPointAt(1);
    expect(near(first, siteDoor(a), 1e-3)).toBe(true);
    expect(near(last, siteDoor(b), 1e-3)).toBe(true);
  });
});
