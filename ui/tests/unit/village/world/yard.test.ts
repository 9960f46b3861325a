// @vitest-environment node
import { describe, expect, it } from 'vitest';
import { FIELDS, groveSpots, LOG_PILE } from '../../../../src/village/world/layout';
import { parkMiller } from '../../../../src/village/world/random';
import {
  baleSpots,
  CROP_KINDS,
  cropKind,
  cropsOf,
  felledTree,
  felledTreePose,
  FellingWatch,
  firstBale,
  hasHeads,
  logSpots,
  patchCorner,
  patchStalks,
  ripeMix,
  ripeness,
  stockOf,
  stoneBlocks,
  treeSize,
  woodcutterPose,
  WOODCUTTER_HOME,
  woodlotSpots,
  yardCounts,
} from '../../../../src/village/world/yard';

describe('pile sizes from the stock', () => {
  it.each([
    ['nothing in stock', { lumber: 0, stone: 0, hay: 0 }, { logs: 0, stones: 0, bales: 0 }],
    ['a few of each', { lumber: 3, stone: 5, hay: 7 }, { logs: 3, stones: 5, bales: 7 }],
    ['exactly the caps', { lumber: 8, stone: 8, hay: 12 }, { logs: 8, stones: 8, bales: 12 }],
    ['above the caps', { lumber: 400, stone: 9, hay: 13 }, { logs: 8, stones: 8, bales: 12 }],
    ['negative or missing amounts', { lumber: -2 }, { logs: 0, stones: 0, bales: 0 }],
    ['no stock row', null, { logs: 0, stones: 0, bales: 0 }],
  ])('%s', (_name, stock, counts) => {
    expect(yardCounts(stock)).toEqual(counts);
  });
  it('finds the settlement\'s own stock row', () => {
    const rows = [{ tolvet_id: 1, lumber: 2 }, { tolvet_id: 2, lumber: 9 }];
    expect(stockOf(rows, 2)).toEqual({ tolvet_id: 2, lumber: 9 });
    expect(stockOf(rows, 3)).toBeNull();
  });
  it('stacks eight logs in two layers of four at the log pile', () => {
    const logs = logSpots(8);
    expect(logs[0]).toEqual({ x: LOG_PILE.x - 1.6, y: 0.35, z: LOG_PILE.z });
    expect(logs[3].x).toBeCloseTo(LOG_PILE.x - 1.6 + 3.3, 10);
    expect(logs[4].y).toBeCloseTo(1.05, 10);
    expect(new Set(logs.map((l) => l.y)).size).toBe(2);
  });
  it('lays stone blocks in rows of four, alternating z, with cycling colours', () => {
    const b = stoneBlocks(8);
    expect(b.map((x) => x.z)).toEqual([-0.3, -0.3, -0.3, -0.3, 0.3, 0.3, 0.3, 0.3]);
    expect(b.every((x) => x.y === 0.33)).toBe(true);
    expect(b[4].turn).toBeCloseTo(((37 * 4) % 7) * 0.01, 10);
    expect(b.slice(0, 4).map((x) => x.colour)).toEqual(['#c4bdae', '#b6af9f', '#bdb5a5', '#c4bdae']);
  });
  it('sets twelve bales in three rows of four from the first field', () => {
    const start = firstBale();
    expect(start).toEqual({ x: FIELDS[0][0] - 3.9, z: FIELDS[0][1] - 2 });
    const bales = baleSpots(12, start.x, start.z);
    expect(bales[11]).toEqual({ x: start.x + 3 * 2.6, y: 0.6, z: start.z + 4 });
  });
});

describe('the woodlot', () => {
  it('stands on the first twelve grove spots, each its own size', () => {
    expect(woodlotSpots()).toEqual(groveSpots().slice(0, 12));
    expect(treeSize(0)).toBeCloseTo(1.3, 10);
    expect(treeSize(1)).toBeCloseTo(1.3 + 2 / 18, 10);
  });
  it.each([
    [0, null],
    [1, 0],
    [4, 3],
    [12, 11],
    [13, 0],
    [25, 0],
  ])('felled %i leaves tree %s felled', (felled, tree) => {
    expect(felledTree(felled)).toBe(tree);
  });
  it.each([
    ['3 to 4 fells tree 3', 3, 4, 3],
    ['12 to 13 fells tree 0', 12, 13, 0],
  ])('%s', (_name, from, to, tree) => {
    const w = new FellingWatch();
    w.see(from, 0);
    expect(w.job).toBeNull();
    w.see(to, 5);
    expect(w.job).toEqual({ tree, start: 5 });
  });
  it('starts no job on the first value seen or when the count does not grow, and a new felling replaces a running job', () => {
    const w = new FellingWatch();
    w.see(7, 0);
    expect(w.job).toBeNull();
    w.see(7, 1);
    expect(w.job).toBeNull();
    w.see(8, 2);
    w.see(9, 4);
    expect(w.job).toEqual({ tree: 8, start: 4 });
  });
  it('ends the job once the woodcutter is home, 11.2 s after it began', () => {
    const w = new FellingWatch();
    w.see(1, 0);
    w.see(2, 10);
    expect(w.elapsed(21.1)).toBeCloseTo(11.1, 10);
    expect(w.elapsed(21.2)).toBeNull();
    expect(w.job).toBeNull();
  });
  it.each([
    ['walking out', 2, 3, { scale: 1, tilt: 0 }],
    ['chopping', 6.5, 3, { scale: 1, tilt: 0 }],
    ['toppling', 7, 3, { scale: 1, tilt: 0.8 }],
    ['fallen: regrown by the coppice', 7.2, 5, { scale: 0.56, tilt: 0 }],
    ['no job, coppice 0', null, 0, { scale: 0.12, tilt: 0 }],
    ['no job, coppice 10', null, 10, { scale: 1, tilt: 0 }],
    ['no job, coppice above 10', null, 14, { scale: 1, tilt: 0 }],
  ])('the felled tree %s', (_name, elapsed, coppice, pose) => {
    const p = felledTreePose(elapsed, coppice);
    expect(p.scale).toBeCloseTo(pose.scale, 10);
    expect(p.tilt).toBeCloseTo(pose.tilt, 10);
  });
  it('walks the woodcutter out, chops, carries logs home and looks about there', () => {
    const tree = { x: -20, z: -10 };
    const out = woodcutterPose(2, tree, 0.3);
    expect(out.walking && !out.carrying && !out.chopping).toBe(true);
    expect(out.x).toBeCloseTo(WOODCUTTER_HOME.x + (tree.x + 1.1 - WOODCUTTER_HOME.x) * 0.5, 10);
    const at = woodcutterPose(5, tree, 0.3);
    expect(at).toMatchObject({ x: tree.x + 1.1, z: tree.z + 0.4, chopping: true, walking: false });
    expect(at.arm).toBeCloseTo(-1.9 + 1.9 * Math.abs(Math.sin(1.5)), 10);
    const back = woodcutterPose(11, tree, 0.3);
    expect(back).toMatchObject({ carrying: true, arm: -0.9, walking: true });
    const home = woodcutterPose(null, null, 2);
    expect(home).toMatchObject({ x: WOODCUTTER_HOME.x, z: WOODCUTTER_HOME.z, walking: false, arm: -0.2 });
    expect(home.facing).toBeCloseTo(-2.2 + 0.6 * Math.sin(0.6), 10);
    expect(woodcutterPose(11.2, tree, 2).x).toBe(WOODCUTTER_HOME.x);
  });
});

describe('crops', () => {
  const rows = [
    ...Array.from({ length: 13 }, (_, i) => ({ id: i + 1, tolvet_id: 1, kind: ['grain', 'meadow', 'flax'][i % 3], growth: i, ripe: 10 })),
    { id: 50, tolvet_id: 1, kind: 'tree', growth: 5, ripe: 150 },
    { id: 60, tolvet_id: 2, kind: 'grain', growth: 5, ripe: 10 },
  ];
  it('takes grain, meadow and flax of the settlement, the first twelve only', () => {
    const crops = cropsOf(rows, 1);
    expect(crops).toHaveLength(12);
    expect(crops.map((c) => c.id)).toEqual([1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12]);
    expect(cropsOf(rows, 2).map((c) => c.id)).toEqual([60]);
  });
  it.each([
    [0, 10, 0],
    [5, 10, 0.5],
    [10, 10, 1],
    [25, 10, 1],
  ])('growth %i of %i is ripeness %s; ripe stays ripe', (growth, ripe, m) => {
    expect(ripeness(growth, ripe)).toBe(m);
  });
  it.each([
    [0.45, 0, false],
    [0.46, 0, true],
    [0.6, 0, true],
    [0.8, 0.5, true],
    [1, 1, true],
  ])('at ripeness %s the colours turn %s and heads show %s', (m, turn, heads) => {
    expect(ripeMix(m)).toBeCloseTo(turn, 10);
    expect(hasHeads(m)).toBe(heads);
  });
  it('draws an unknown kind as grain', () => {
    expect(cropKind('turnip')).toBe(CROP_KINDS.grain);
    expect(cropKind('flax').head).toEqual(['#7d9be0', '#b08d52']);
  });
  it('places patches four across and three deep on the second field', () => {
    expect(patchCorner(0)).toEqual({ x: FIELDS[1][0] - 3.9, z: FIELDS[1][1] - 2 });
    expect(patchCorner(11)).toEqual({ x: FIELDS[1][0] - 3.9 + 3 * 2.6, z: FIELDS[1][1] - 2 + 4 });
  });
  it('draws 44 stalks from the planting\'s own generator in the documented order', () => {
    const kind = cropKind('meadow');
    const stalks = patchStalks(3, 1, kind, 10, 20);
    expect(stalks).toHaveLength(44);
    const rand = parkMiller(3 * 7919 + 13);
    const x = 10 - 1 + 0 + (rand() - 0.5) * 0.12;
    const z = 20 - 0.6 + (rand() - 0.5) * 0.12;
    const height = 1.2 * (0.85 + 0.3 * rand()) * 1.15;
    const lean = [(rand() - 0.5) * 0.18, rand() * 3, (rand() - 0.5) * 0.18];
    expect(stalks[0].x).toBeCloseTo(x, 12);
    expect(stalks[0].z).toBeCloseTo(z, 12);
    expect(stalks[0].height).toBeCloseTo(height, 12);
    stalks[0].lean.forEach((v, i) => expect(v).toBeCloseTo(lean[i], 12));
    // Stalk 43 is in the last column, the last row.
    expect(stalks[43].x).toBeGreaterThan(10 + 0.9);
    expect(stalks[43].z).toBeGreaterThan(20 + 0.5);
    // The same planting always grows the same way.
    expect(patchStalks(3, 1, kind, 10, 20)).toEqual(stalks);
  });
});
