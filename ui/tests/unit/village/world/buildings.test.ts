// @vitest-environment node
import { describe, expect, it } from 'vitest';
import { ShaderLib } from 'three';
import {
  bannerOffset,
  BUILDING_KINDS,
  builderNotes,
  castleGlow,
  dockLevel,
  hullPoints,
  isNightLit,
  lighthouseLight,
  merlons,
  openPlanCount,
  orchardFruit,
  orchardTrees,
  reedClumps,
  shellSpots,
  siteFraction,
  sitePieces,
  standingBuildings,
  villageOf,
} from '../../../../src/village/world/buildings';
import { GRAIN_FLAGS, installSurfaceGrain, wendleHash, wendleNoise } from '../../../../src/village/scene/grain';
import type { LandmarkSpot } from '../../../../src/village/world/layout';

describe('the construction site', () => {
  it.each([
    ['no cost entries: the bare pad', [], {}, 0],
    ['nothing paid', [['lumber', 4]], {}, 0],
    ['a quarter', [['lumber', 4]], { lumber: 1 }, 0.25],
    ['mean of two entries', [['lumber', 4], ['stone', 2]], { lumber: 4, stone: 1 }, 0.75],
    ['over-delivery counts as whole', [['lumber', 4], ['stone', 2]], { lumber: 9, stone: 0 }, 0.5],
    ['a cost that is not a list', null, { lumber: 1 }, 0],
    ['a progress that is missing', [['hay', 3]], undefined, 0],
  ])('%s', (_name, cost, progress, f) => {
    expect(siteFraction(cost, progress)).toBeCloseTo(f, 10);
  });

  it.each([
    [0, 0.4, false, false, false],
    [0.25, 1.4, false, false, false],
    [0.26, 1.44, true, false, false],
    [0.5, 2.4, true, false, false],
    [0.51, 2.44, true, true, false],
    [0.75, 3.4, true, true, false],
    [0.76, 3.44, true, true, true],
    [1, 4.4, true, true, true],
  ])('fraction %s: height %s, posts %s, walls %s, roof %s', (f, height, posts, walls, roof) => {
    const p = sitePieces(f);
    expect(p.height).toBeCloseTo(height, 10);
    expect([p.posts, p.walls, p.roof]).toEqual([posts, walls, roof]);
  });
});

describe('the builder\'s board', () => {
  const plans = [
    ...Array.from({ length: 9 }, (_, k) => ({ id: k, status: k % 2 ? 'planned' : 'approved' })),
    { id: 20, status: 'built' },
    { id: 21, status: 'dropped' },
  ];
  it('counts only planned and approved plans, of the current settlement only', () => {
    expect(openPlanCount(plans, true)).toBe(9);
    expect(openPlanCount(plans, false)).toBe(0);
    expect(openPlanCount([{ status: 'built' }, { status: 'dropped' }], true)).toBe(0);
    expect(openPlanCount(null, true)).toBe(0);
  });
  it.each([
    [0, 0],
    [3, 3],
    [8, 8],
    [9, 8],
    [40, 8],
  ])('%i open plans pin %i notes', (n, shown) => {
    expect(builderNotes(n)).toHaveLength(shown);
  });
  it('lays notes in two rows of four, tilted by ((7k mod 5) - 2) x 0.05', () => {
    const notes = builderNotes(8);
    expect(notes.map((n) => n.tilt).map((t) => Math.round(t * 100) / 100)).toEqual([-0.1, 0, 0.1, -0.05, 0.05, -0.1, 0, 0.1]);
    expect(new Set(notes.map((n) => n.y)).size).toBe(2);
    expect(new Set(notes.map((n) => n.x)).size).toBe(4);
  });
});

describe('the dock level', () => {
  const row = (kind: string, tolvet_id = 1, level = 1) => ({ tolvet_id, kind, level });
  it.each([
    ['nothing built', [], 0],
    ['a fishing net and harbour without a dock', [row('fishing_net'), row('harbor')], 0],
    ['a dock', [row('dock')], 1],
    ['a dock and a net', [row('dock'), row('fishing_net')], 2],
    ['a dock and a harbour', [row('dock'), row('harbor')], 2],
    ['all three', [row('dock'), row('fishing_net'), row('harbor')], 3],
    ['all three with extra levels', [row('dock', 1, 4), row('fishing_net', 1, 2), row('harbor', 1, 3)], 3],
    ['a dock of level 0', [row('dock', 1, 0), row('fishing_net')], 0],
    ['another settlement\'s dock', [row('dock', 2), row('fishing_net')], 0],
  ])('%s', (_name, built, level) => {
    expect(dockLevel(built, 1)).toBe(level);
  });
});

describe('which buildings stand where', () => {
  const spots = new Map<string, LandmarkSpot>([
    ['quarry', { x: 30, z: 10, r: 4.6, rot: 1 }],
    ['harbor', { x: -50, z: -6, r: 3, rot: 2 }],
    ['inn', { x: 20, z: 30, r: 4, rot: 3 }],
  ]);
  const built = [
    { tolvet_id: 1, kind: 'quarry', level: 1 },
    { tolvet_id: 1, kind: 'harbor', level: 1 },
    { tolvet_id: 1, kind: 'dock', level: 1 },
    { tolvet_id: 1, kind: 'lighthouse', level: 1 },
    { tolvet_id: 1, kind: 'inn', level: 0 },
    { tolvet_id: 1, kind: 'barrel', level: 3 },
    { tolvet_id: 2, kind: 'story_pavilion', level: 1 },
  ];
  it('takes a built placement first, else the landmark spot, and leaves out kinds with neither or no model', () => {
    const placements = [
      { thing: 'quarry', x: 1, z: 2, rot: 0.5, status: 'built' },
      { thing: 'harbor', x: 7, z: 8, rot: 0, status: 'site' },
    ];
    expect(standingBuildings(built, 1, placements, spots)).toEqual([
      { kind: 'quarry', x: 1, z: 2, rot: 0.5 },
      { kind: 'harbor', x: -50, z: -6, rot: 2 },
    ]);
  });
  it('draws a lighthouse without a landmark spot once it has a built placement', () => {
    const out = standingBuildings(built, 1, [{ thing: 'lighthouse', x: 3, z: 4, rot: 0, status: 'built' }], spots);
    expect(out.map((b) => b.kind)).toEqual(['quarry', 'harbor', 'lighthouse']);
  });
  it('knows a model for each of the 24 kinds and none for the dock, its net, items and decorations', () => {
    expect(BUILDING_KINDS).toHaveLength(24);
    for (const k of ['dock', 'fishing_net', 'barrel', 'bench', 'village_charter']) expect(BUILDING_KINDS).not.toContain(k);
  });
});

describe('counted parts of the models', () => {
  it.each([
    [0, 0],
    [5, 5],
    [12, 12],
    [13, 12],
    [40, 12],
  ])('%i finds lay %i shells', (finds, shells) => {
    expect(shellSpots(finds)).toHaveLength(shells);
  });
  it('lays shells on a ring of radius 1.3 at k/12 of a turn, three colours by turns', () => {
    const s = shellSpots(12);
    expect(Math.hypot(s[5].x, s[5].z)).toBeCloseTo(1.3, 10);
    expect(Math.atan2(s[3].z, s[3].x)).toBeCloseTo(Math.PI / 2, 10);
    expect(s.slice(0, 4).map((x) => x.colour)).toEqual(['#f0d6c8', '#e8c39a', '#f4ece0', '#f0d6c8']);
  });
  it('reads finds as a list or a count, and whether a festival runs', () => {
    const villages = [
      { tolvet_id: 1, finds: ['a', 'b', 'c'], festival: { id: 'harvest' }, felled: 4, coppice: 7 },
      { tolvet_id: 2, finds: 5, festival: null },
    ];
    expect(villageOf(villages, 1)).toEqual({ finds: 3, festival: true, felled: 4, coppice: 7 });
    expect(villageOf(villages, 2)).toEqual({ finds: 5, festival: false, felled: 0, coppice: 0 });
    expect(villageOf(undefined, 3)).toEqual({ finds: 0, festival: false, felled: 0, coppice: 0 });
  });
  it('plants the orchard in three rows of four with the seeded sizes', () => {
    const t = orchardTrees();
    expect(t).toHaveLength(12);
    expect(t[0]).toMatchObject({ seed: 1, scale: 0.9 + 3 / 25, turn: 1 });
    expect(t[11]).toMatchObject({ seed: 24, scale: 0.9 + 2 / 25 });
    expect(t[5].x - t[4].x).toBeCloseTo(2.8, 10);
    const fruit = orchardFruit(1);
    expect(fruit).toHaveLength(14);
    expect(fruit.filter((f) => f.gold)).toHaveLength(3);
  });
  it('leaves reed clumps out where the pier comes in', () => {
    const reeds = reedClumps();
    expect(reeds.length).toBeLessThan(22);
    for (const r of reeds) expect(Math.abs(Math.sin(r.a)) >= 0.3 || Math.cos(r.a) >= 0).toBe(true);
  });
  it('builds the hull from 25 stations of 13 steps, the keel lowest amidships', () => {
    const pts = hullPoints(3, 1.15, 0.5);
    expect(pts).toHaveLength(325);
    const keelMid = pts[12 * 13 + 6];
    expect(keelMid[1]).toBeCloseTo(-0.5, 10);
    expect(pts[12 * 13 + 12][2]).toBeCloseTo(0.577, 10);
    expect(pts[24 * 13 + 12][2]).toBeCloseTo(0.002, 10);
  });
  it('places merlons on every other step of 1.1', () => {
    expect(merlons(18)).toHaveLength(8);
    expect(merlons(2.4)).toHaveLength(1);
    expect(merlons(2.4)[0]).toBeCloseTo(-0.65, 10);
  });
});

describe('lights and motion', () => {
  it.each([
    [0, 0, false, 0.3, 0],
    [0.05, 0.011, false, 0.55, 0.011],
    [0.5, 0.11, true, 2.8, 0.11],
    [1, 0.22, true, 5.3, 0.22],
  ])('lighthouse at night %s', (night, beam, beams, glow) => {
    const l = lighthouseLight(night);
    expect(l.beam).toBeCloseTo(beam, 10);
    expect(l.beams).toBe(beams);
    expect(l.glow).toBeCloseTo(glow, 10);
  });
  it('castle windows glow faintly by day and strongly at night', () => {
    expect(castleGlow(0, 3, 1)).toBeCloseTo(0.15, 10);
    expect(castleGlow(1, 0, 0)).toBeCloseTo(2.55, 10);
  });
  it('lights buildings only past a night weight of 0.3', () => {
    expect([0, 0.3, 0.31, 1].map(isNightLit)).toEqual([false, false, true, true]);
  });
  it('waves a banner not at all at its pole and most at its tip', () => {
    expect(bannerOffset(0, 2.2, 1.3)).toBe(0);
    expect(bannerOffset(2.2, 2.2, 0)).toBeCloseTo(0.16 * Math.sin(5.28) + 0.05 * Math.sin(9.02), 10);
  });
});

describe('surface grain', () => {
  it('adds the grain, the grade and four patterns to the standard and physical shaders once', () => {
    installSurfaceGrain();
    const once = ShaderLib.standard.fragmentShader;
    installSurfaceGrain();
    expect(ShaderLib.standard.fragmentShader).toBe(once);
    for (const lib of [ShaderLib.standard, ShaderLib.physical]) {
      expect(lib.vertexShader).toContain('vWendleWorld = ( modelMatrix * wendleWorld ).xyz;');
      expect(lib.vertexShader).toContain('wendleWorld = instanceMatrix * wendleWorld;');
      for (const flag of GRAIN_FLAGS) expect(lib.fragmentShader).toContain(`#ifdef ${flag}`);
      expect(lib.fragmentShader).toContain('mix( 0.82, 1.1, wendleGrain )');
      expect(lib.fragmentShader).toContain('* 1.28');
      expect(lib.fragmentShader).toContain('vec3( 1.06 )');
      expect(lib.fragmentShader).toContain('clamp( roughnessFactor * mix( 0.86, 1.08, wendleGrain ), 0.04, 1.0 )');
      expect(lib.fragmentShader.split('wendle grain')).toHaveLength(2);
    }
  });
  it('computes the value noise from the corner hashes', () => {
    // At a lattice corner the noise is that corner's hash.
    expect(wendleNoise(2, 3, 4)).toBeCloseTo(wendleHash(2, 3, 4), 12);
    const q = (v: number) => (v * 0.3183099 + 0.1 - Math.floor(v * 0.3183099 + 0.1)) * 17;
    const h = q(1) * q(2) * q(3) * (q(1) + q(2) + q(3));
    expect(wendleHash(1, 2, 3)).toBeCloseTo(h - Math.floor(h), 9);
    // Halfway along x the weights are equal.
    expect(wendleNoise(2.5, 3, 4)).toBeCloseTo((wendleHash(2, 3, 4) + wendleHash(3, 3, 4)) / 2, 12);
    for (const p of [[0.1, 7.3, -2.2], [-15.5, 0.01, 3.9]]) {
      const n = wendleNoise(p[0], p[1], p[2]);
      expect(n).toBeGreaterThanOrEqual(0);
      expect(n).toBeLessThan(1);
    }
  });
});
