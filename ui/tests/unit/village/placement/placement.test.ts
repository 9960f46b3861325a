// @vitest-environment node
import { describe, expect, it } from 'vitest';
import { plotSpot } from '../../../../src/village/world/layout';
import {
  bannerCount,
  DRAWN_RADII,
  familiarSpots,
  houseFootprint,
  hintText,
  placementFootprint,
  placementReason,
  placementTarget,
  placeRequest,
  refusedToast,
  whyText,
  type PlacementMode,
  type PlacementWorld,
} from '../../../../src/village/placement/placement';
import { placementModeOf } from '../../../../src/village/placement/placementStart';

const world: PlacementWorld = {
  catalog: [
    { id: 'quarry', name: 'Quarry', kind: 'building' },
    { id: 'bench', name: 'Bench', kind: 'decoration' },
    { id: 'lighthouse', name: 'Lighthouse', kind: 'landmark' },
    { id: 'fishing_net', name: 'Fishing Net', kind: 'item' },
  ],
  placements: [
    { id: 1, tolvet_id: 1, thing: 'cottage', agent_id: 2, x: 20, z: 0, rot: 0 },
    { id: 2, tolvet_id: 1, thing: 'quarry', agent_id: null, x: -20, z: 20, rot: 0, status: 'site' },
  ],
  unplaced: [{ thing: 'cottage', agent_id: 3 }],
  agents: [
    { id: 1, slug: 'mayor', plot: 0, tolvet_id: 1 },
    { id: 2, slug: 'ann', plot: 2, tolvet_id: 1 },
    { id: 3, slug: 'scribe', plot: 1, tolvet_id: 1 },
    { id: 4, slug: 'wren', plot: 3, tolvet_id: 1 },
  ],
  construction: { thing: 'quarry', placement: null },
};

const wren: PlacementMode = { kind: 'cottage', agentId: 4 };
const scribeSpot = plotSpot(1);

describe('footprints', () => {
  it.each([
    ['cottage', 'landmark', 3.6],
    ['lighthouse', 'landmark', 4],
    ['quarry', 'building', 3.7],
    ['henhouse', 'building', 2.5],
    ['communal_orchard', 'building', 9.8],
    ['constructor', undefined, 2],
    ['meadow', 'land', 2.5],
    ['bench', 'decoration', 1],
    ['fishing_net', 'item', 2],
    ['nothing', undefined, 2],
  ])('%s (%s) is %s', (thing, kind, f) => {
    expect(placementFootprint(thing, kind)).toBe(f);
  });

  it('the engine keeps the same table of drawn radii for its own spot check', () => {
    const engine = Object.values(
      import.meta.glob('../../../../../core/src/village/spots.cpp', { query: '?raw', import: 'default', eager: true }) as Record<string, string>,
    ).join('');
    const table = /kDrawnRadii\[\] = \{([^;]*)\};/.exec(engine);
    expect(table, 'the engine\'s table of drawn radii').not.toBeNull();
    const rows = [...table![1].matchAll(/\{"(\w+)", ([\d.]+)\}/g)].map(([, thing, r]) => [thing, Number(r)]);
    expect(rows).toEqual([...DRAWN_RADII.entries()]);
  });
});

describe('the spot check', () => {
  const cases: Array<[string, PlacementMode, number, number, string | null]> = [
    ['56.4 from the centre fits a cottage', wren, 56.4, 0, null],
    ['56.41 is outside', wren, 56.41, 0, 'outside the village'],
    ['a quarry at 56.3 fits', { kind: 'construction' }, 0, -56.3, null],
    ['a quarry at 56.31 is outside', { kind: 'construction' }, 0, -56.31, 'outside the village'],
    ['the green', wren, 0, 0, 'on the village square'],
    ['the square and a cottage touch at 9.6', wren, 0, 9.6, null],
    ['just inside the square', wren, 0, 9.59, 'on the village square'],
    ['a construction at the centre', { kind: 'construction' }, 0, 0, 'on the village square'],
    ['a quarry at 9.6 is still on the square', { kind: 'construction' }, 0, 9.6, 'on the village square'],
    ['the marsh', wren, 0, 39, 'on the marshy shore'],
    ['the bluff', wren, -44, -30, 'on the steep bluff'],
    ['another cottage', wren, 20, 7.19, 'too close to a cottage'],
    ['touching another cottage', wren, 20, 7.2, null],
    ['a site by its catalogue name', wren, -20, 24, 'too close to quarry'],
    ["a waiting cottage's plot", wren, scribeSpot.x + 1, scribeSpot.z, "on @scribe's cottage"],
    ['its own waiting plot', { kind: 'cottage', agentId: 3 }, scribeSpot.x + 1, scribeSpot.z, null],
    ['a cottage onto its own old spot', { kind: 'cottage', agentId: 2 }, 20, 0, null],
    ['a moved site onto its own spot', { kind: 'move', placementId: 2 }, -20, 20, null],
    ['a moved site onto a cottage', { kind: 'move', placementId: 2 }, 20, 3, 'too close to a cottage'],
    ['a landmark keeps 4 from the square', { kind: 'existing', thing: 'lighthouse', agentId: null }, 0, -10, null],
  ];
  it.each(cases)('%s', (_, mode, x, z, reason) => {
    expect(placementReason(x, z, placementTarget(mode, world), world)).toBe(reason);
  });

  it('takes the first reason in order', () => {
    // Outside the village and also on the marsh's far side: outside wins.
    expect(placementReason(0, 59, placementTarget(wren, world), world)).toBe('outside the village');
  });
});

// The same spots as the engine's table: the Mayor's house drawn 4.4 round on the Mayor's plot at
// (0, -12), and a cottage with a merged agent's annex drawn 6.1 round.
describe("the Mayor's house and a cottage with an annex", () => {
  const village: PlacementWorld = {
    catalog: [
      { id: 'quarry', name: 'Quarry', kind: 'building' },
      { id: 'bench', name: 'Bench', kind: 'decoration' },
      { id: 'meeting_hall', name: 'Meeting Hall', kind: 'landmark' },
    ],
    placements: [
      { id: 1, tolvet_id: 1, thing: 'cottage', agent_id: 2, x: 30, z: 0, rot: 0 },
      { id: 2, tolvet_id: 1, thing: 'cottage', agent_id: 3, x: -30, z: 0, rot: 0 },
      { id: 3, tolvet_id: 1, thing: 'quarry', agent_id: null, x: 20, z: -30, rot: 0, status: 'site' },
    ],
    unplaced: [],
    agents: [
      { id: 1, slug: 'mayor', plot: 0, tolvet_id: 1, is_mayor: true, merged: [] },
      { id: 2, slug: 'ann', plot: 1, tolvet_id: 1, merged: ['bo'] },
      { id: 3, slug: 'cy', plot: 2, tolvet_id: 1, merged: [] },
      { id: 4, slug: 'dee', plot: 3, tolvet_id: 1 },
    ],
    construction: { thing: 'quarry', placement: null },
  };
  const dee: PlacementMode = { kind: 'cottage', agentId: 4 };
  const bench: PlacementMode = { kind: 'existing', thing: 'bench', agentId: null };
  const hall: PlacementMode = { kind: 'existing', thing: 'meeting_hall', agentId: null };
  const quarry: PlacementMode = { kind: 'move', placementId: 3 };
  const mayors = "too close to the Mayor's house";
  const cottage = 'too close to a cottage';

  it('sizes a house as it is drawn', () => {
    expect(houseFootprint(village.agents[0])).toBe(4.4);
    expect(houseFootprint(village.agents[1])).toBe(6.1);
    expect(houseFootprint(village.agents[2])).toBe(3.6);
    expect(houseFootprint(undefined)).toBe(3.6);
    expect(placementTarget({ kind: 'cottage', agentId: 2 }, village).footprint).toBe(6.1);
  });

  it.each<[PlacementMode, number, number, string | null]>([
    [dee, 0, -12, mayors],
    [dee, 0.8, -11.5, mayors],
    [dee, -1.5, -12.5, mayors],
    [dee, 0, -19.99, mayors],
    [dee, 0, -20, null],
    [dee, 7.99, -12, mayors],
    [dee, 8, -12, null],
    [quarry, 0.52, -12, mayors],
    [quarry, -8.09, -12, mayors],
    [quarry, -8.11, -12, null],
    [bench, 0, -17.39, mayors],
    [bench, 0, -17.41, null],
    [dee, 30, 7.2, cottage],
    [dee, 30, 9.69, cottage],
    [dee, 30, 9.7, null],
    [bench, 37.09, 0, cottage],
    [bench, 37.1, 0, null],
    [hall, 30, -10.99, cottage],
    [hall, 30, -11, null],
    // The annexed cottage moving takes its own size.
    [{ kind: 'cottage', agentId: 2 }, -30, 9.69, cottage],
    [{ kind: 'cottage', agentId: 2 }, -30, 9.7, null],
  ])('%o at %s, %s: %s', (mode, x, z, reason) => {
    expect(placementReason(x, z, placementTarget(mode, village), village)).toBe(reason);
  });

  it("follows the Mayor's house to a spot of its own, and the Mayor's own placing leaves its plot out", () => {
    const moved = { ...village, placements: [...village.placements, { id: 9, tolvet_id: 1, thing: 'cottage', agent_id: 1, x: -20, z: -30, rot: 0 }] };
    expect(placementReason(0, -12, placementTarget(dee, moved), moved)).toBeNull();
    expect(placementReason(-20, -22.01, placementTarget(dee, moved), moved)).toBe(mayors);
    expect(placementReason(-20, -22, placementTarget(dee, moved), moved)).toBeNull();
    expect(placementReason(0, -13, placementTarget({ kind: 'cottage', agentId: 1 }, village), village)).toBeNull();
    expect(placementReason(-20, -31, placementTarget({ kind: 'cottage', agentId: 1 }, moved), moved)).toBeNull();
  });
});

describe('the hint', () => {
  const hint = (mode: PlacementMode, pending = false, left = 1, w = world) => hintText(mode, placementTarget(mode, w), pending, left);
  it.each<[string, PlacementMode, boolean, number, string]>([
    ['a construction', { kind: 'construction' }, false, 1, 'Choose a clear spot for the quarry'],
    ['a new cottage', wren, false, 1, "Choose a clear spot for @wren's cottage"],
    ['a placed cottage', { kind: 'cottage', agentId: 2 }, false, 1, "Choose a new spot for @ann's cottage"],
    ['an unknown agent', { kind: 'cottage', agentId: 99 }, false, 1, "Choose a clear spot for @agent's cottage"],
    ['a move', { kind: 'move', placementId: 2 }, false, 1, 'Choose a new spot for quarry'],
    ['a lost placement', { kind: 'move', placementId: 77 }, false, 1, 'Choose a new spot for building'],
    ['three waiting', { kind: 'existing', thing: 'bench', agentId: null }, false, 3, 'Choose a clear spot for bench (3 left)'],
    ['two waiting', { kind: 'existing', thing: 'cottage', agentId: 3 }, false, 2, "Choose a clear spot for @scribe's cottage (2 left)"],
    ['the last one', { kind: 'existing', thing: 'bench', agentId: null }, false, 1, 'Choose a clear spot for bench'],
    ['a thing the catalogue lacks', { kind: 'existing', thing: 'Mystery', agentId: null }, false, 1, 'Choose a clear spot for mystery'],
    ['while placing', wren, true, 1, "Placing @wren's cottage…"],
    ['while placing one of three', { kind: 'existing', thing: 'bench', agentId: null }, true, 3, 'Placing bench…'],
  ])('%s', (_, mode, pending, left, text) => {
    expect(hint(mode, pending, left)).toBe(text);
  });

  it('without a construction the thing is a building', () => {
    expect(hint({ kind: 'construction' }, false, 1, { ...world, construction: null })).toBe('Choose a clear spot for the building');
  });

  it('words the reason and the refusal', () => {
    expect(whyText('on the village square')).toBe(" · can't go here: on the village square");
    expect(refusedToast('on the village square')).toBe('It can\'t go there: on the village square.');
  });
});

describe('requests', () => {
  it.each<[PlacementMode, Record<string, unknown>]>([
    [{ kind: 'construction' }, { op: 'place_construction', x: 3, z: -4, rot: 0 }],
    [wren, { op: 'place_cottage', agent_id: 4, x: 3, z: -4, rot: 0 }],
    [{ kind: 'existing', thing: 'bench', agentId: null }, { op: 'place_existing', spots: [{ thing: 'bench', agent_id: null, x: 3, z: -4, rot: 0 }] }],
    [{ kind: 'move', placementId: 2 }, { op: 'relocate', placement_id: 2, x: 3, z: -4, rot: 0 }],
  ])('%o', (mode, req) => {
    expect(placeRequest(mode, 3, -4)).toEqual(req);
  });

  it.each<[string, unknown, PlacementMode | null]>([
    ['wendle-place-construction', undefined, { kind: 'construction' }],
    ['wendle-place-cottage', { agentId: 4 }, { kind: 'cottage', agentId: 4 }],
    ['wendle-place-cottage', { agentId: '4' }, null],
    ['wendle-move-placement', { placementId: 2 }, { kind: 'move', placementId: 2 }],
    ['wendle-move-placement', {}, null],
    ['wendle-place-existing', { thing: 'cottage', agent_id: 3 }, { kind: 'existing', thing: 'cottage', agentId: 3 }],
    ['wendle-place-existing', { thing: 'bench', agent_id: null }, { kind: 'existing', thing: 'bench', agentId: null }],
    ['wendle-place-existing', null, null],
    ['something-else', { agentId: 4 }, null],
  ])('%s %o', (event, detail, mode) => {
    expect(placementModeOf(event, detail)).toEqual(mode);
  });
});

describe('keeping the familiar layout', () => {
  const spots = new Map([
    ['quarry', { x: 20, z: -5, rot: 1 }],
    ['bench', { x: 10, z: 10, rot: 0.5 }],
  ]);
  it('puts cottages on their plots and things on their spots, spread by index', () => {
    const out = familiarSpots(
      [
        { thing: 'cottage', agent_id: 3 },
        { thing: 'unknown', agent_id: null },
        { thing: 'quarry', agent_id: null },
        { thing: 'bench', agent_id: null },
        { thing: 'cottage', agent_id: 99 },
        { thing: 'bench', agent_id: null },
      ],
      world.agents,
      spots,
    );
    const p = plotSpot(1);
    expect(out).toEqual([
      { thing: 'cottage', agent_id: 3, x: p.x, z: p.z, rot: p.rot },
      { thing: 'quarry', agent_id: null, x: 20, z: -1, rot: 1 },
      { thing: 'bench', agent_id: null, x: 14, z: 14, rot: 0.5 },
      { thing: 'bench', agent_id: null, x: 14, z: 18, rot: 0.5 },
    ]);
  });

  it('counts what the banner offers', () => {
    expect(bannerCount(1)).toBe('1 cottage or building needs a map location.');
    expect(bannerCount(3)).toBe('3 cottages or buildings need map locations.');
  });
});
