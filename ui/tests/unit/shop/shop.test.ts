import { describe, expect, it } from 'vitest';
import {
  allLabel,
  batches,
  boatLine,
  cartCount,
  cartNeighbours,
  catalogRows,
  contributeNote,
  contributeToast,
  costParts,
  coppiceLine,
  craftNote,
  dockLine,
  flockLine,
  labelOf,
  patchLine,
  priceChange,
  quantity,
  quarryLine,
  reserveField,
  reserveNumber,
  canPay,
  paysAtOnce,
  rowButton,
  rowMeta,
  savingsText,
  showsCost,
  startsOpen,
  thingsOf,
  wantsSwitch,
  whyNot,
  makerOf,
  missingMakers,
  toGatherTip,
  flockDefsOf,
  coinsText,
  agentPlacementName,
  NOTES,
  noteAfterPlacing,
  pendingCoins,
  type Construction,
  type Pair,
  type ShopWorld,
  type Thing,
} from '../../../src/shop/shop';
import { PLACED } from '../../../src/village/placement/placement';

const MATERIALS: Array<[string, string]> = [
  ['hay', 'hay'],
  ['lumber', 'logs'],
  ['plank', 'planks'],
  ['stone', 'stone'],
  ['cloth', 'cloth'],
];

const thing = (t: Partial<Thing> & { id: string }): Thing => ({
  name: t.id,
  kind: 'building',
  era: 1,
  does: '',
  cost: [],
  needs: null,
  max: 0,
  coins: null,
  ...t,
});

const CATALOG: Thing[] = [
  thing({ id: 'mayors_cottage', name: "Mayor's Cottage", kind: 'starter' }),
  thing({ id: 'quarry', name: 'Quarry', max: 1, cost: [['hay', 12], ['lumber', 3]] }),
  thing({ id: 'carpenters_bench', name: "Carpenter's Bench", max: 1 }),
  thing({ id: 'bench', name: 'Bench', kind: 'decoration', max: 3, needs: 'carpenters_bench', cost: [['plank', 2]] }),
  thing({ id: 'barrel', name: 'Barrel', kind: 'item', era: 3, needs: 'carpenters_bench', cost: [['plank', 4]] }),
  thing({ id: 'meeting_hall', name: 'Meeting Hall', kind: 'landmark' }),
  thing({ id: 'ground', name: 'East Meadow', kind: 'land', era: 2 }),
  thing({ id: 'inn', name: 'Inn', era: 2, needs: 'meeting_hall' }),
  thing({ id: 'village_charter', name: 'Village Charter', kind: 'charter', era: 5 }),
  thing({ id: 'flag', name: 'Flag', kind: 'decoration', coins: 40 }),
];

function world(more: Partial<ShopWorld> = {}): ShopWorld {
  return {
    stock: { tolvet_id: 1, hay: 20, lumber: 1, plank: 3 },
    materials: MATERIALS,
    catalog: CATALOG,
    built: [],
    era: 1,
    eras: ['Hamlet', 'Village', 'Town', 'Port', 'Realm'],
    ...more,
  };
}

describe('labels and quantities', () => {
  it.each([
    ['lumber', 'logs'],
    ['barrel', 'barrel'],
    ['meeting_hall', 'meeting hall'],
    ['seed_grain', 'seed_grain'],
  ])('labels %s as %s', (good, label) => {
    expect(labelOf(good, MATERIALS, CATALOG)).toBe(label);
  });

  it.each([
    [1, 'logs', '1 log'],
    [1, 'planks', '1 plank'],
    [2, 'planks', '2 planks'],
    [0, 'logs', '0 logs'],
    [1, 'stone', '1 stone'],
    [1, 'cloth', '1 cloth'],
  ])('writes %d %s as "%s"', (n, label, text) => {
    expect(quantity(n, label)).toBe(text);
  });

  it('marks each part of a cost the stores cannot cover', () => {
    expect(costParts([['hay', 12], ['lumber', 3], ['lumber', 1]], world())).toEqual([
      { good: 'hay', text: '12 hay', short: false },
      { good: 'lumber', text: '3 logs', short: true },
      { good: 'lumber', text: '1 log', short: false },
    ]);
  });
});

describe('why a thing cannot be chosen', () => {
  const byId = (id: string) => CATALOG.find((t) => t.id === id)!;
  it.each<[string, Partial<ShopWorld>, string | null]>([
    // Era first, even when the need is missing too.
    ['inn', {}, 'opens in the Village era'],
    ['barrel', {}, 'opens in the Town era'],
    ['inn', { era: 2 }, 'needs a Meeting Hall'],
    ['inn', { era: 2, built: [{ kind: 'meeting_hall', level: 1 }] }, null],
    ['bench', {}, "needs a Carpenter's Bench"],
    ['bench', { built: [{ kind: 'carpenters_bench', level: 1 }, { kind: 'bench', level: 2 }] }, null],
    ['bench', { built: [{ kind: 'carpenters_bench', level: 1 }, { kind: 'bench', level: 3 }] }, '3 placed, the most'],
    ['quarry', { built: [{ kind: 'quarry', level: 1 }] }, 'built'],
    ['quarry', { built: [{ kind: 'quarry', level: 0 }] }, null],
    ['flag', {}, null],
  ])('%s with %j: %s', (id, w, why) => {
    expect(whyNot(world(w), byId(id))).toBe(why);
  });

  // The goods of a thing's cost need the buildings that make them: a project whose goods the village
  // cannot make nor has in store would wait for ever, so its row holds it back and says why.
  describe('goods that need a building the village lacks', () => {
    const recipes = [
      { id: 'plank', name: 'Saw planks', at: 'carpenters_bench', takes: [['lumber', 1]] as Pair[], gives: [['plank', 2]] as Pair[] },
      { id: 'rope', name: 'Twist rope', at: 'ropewalk', takes: [['hay', 4]] as Pair[], gives: [['rope', 1]] as Pair[] },
    ];
    const flocks = flockDefsOf([{ id: 'hens', at: 'henhouse', feed: [['wheat', 1]], turns: 6, gives: [['egg', 2], ['feather', 1]] }]);
    const catalog = [
      ...CATALOG,
      thing({ id: 'lantern_post', name: 'Lantern Post', kind: 'decoration', max: 12, cost: [['plank', 1], ['stone', 1]] }),
      thing({ id: 'ropewalk', name: 'Ropewalk', max: 1 }),
      thing({ id: 'henhouse', name: 'Henhouse', max: 1 }),
      thing({ id: 'dock', name: 'Dock', max: 1 }),
      thing({ id: 'cushions', name: 'Cushions', kind: 'decoration', cost: [['feather', 4]] }),
      thing({ id: 'skiff', name: 'Skiff', kind: 'item', cost: [['rope', 2], ['barrel', 1]] }),
    ];
    const lantern = catalog.find((t) => t.id === 'lantern_post')!;
    const fresh = (more: Partial<ShopWorld> = {}) => world({ catalog, recipes, flocks, stock: { tolvet_id: 1, hay: 40 }, ...more });
    const bench = { kind: 'carpenters_bench', level: 1 };
    const quarry = { kind: 'quarry', level: 1 };

    it.each<[string, string | null]>([
      ['plank', 'carpenters_bench'],
      ['rope', 'ropewalk'],
      ['egg', 'henhouse'],
      ['feather', 'henhouse'],
      ['stone', 'quarry'],
      ['fish', 'dock'],
      ['barrel', 'carpenters_bench'],
      ['hay', null],
      ['lumber', null],
      ['wheat', null],
    ])('%s comes from %s', (good, maker) => {
      expect(makerOf(good, fresh())).toBe(maker);
    });

    it.each<[string, Partial<ShopWorld>, string | null]>([
      ['a new village', {}, "needs a Carpenter's Bench and a Quarry"],
      ['with the bench', { built: [bench] }, 'needs a Quarry'],
      ['with both', { built: [bench, quarry] }, null],
      ['with a plank and a stone in store', { stock: { tolvet_id: 1, plank: 1, stone: 1 } }, null],
      ['with a plank in store', { stock: { tolvet_id: 1, plank: 1 } }, 'needs a Quarry'],
    ])('the Lantern Post in %s: %s', (_, w, why) => {
      expect(whyNot(fresh(w), lantern)).toBe(why);
    });

    it('names each missing building once, in cost order, and leaves out what was delivered', () => {
      const w = fresh();
      expect(missingMakers([['plank', 2], ['rope', 1], ['stone', 1], ['plank', 3], ['feather', 4]], w)).toEqual([
        'carpenters_bench', 'ropewalk', 'quarry', 'henhouse',
      ]);
      expect(missingMakers([['plank', 2], ['stone', 1]], w, { plank: 2 })).toEqual(['quarry']);
      expect(whyNot(w, catalog.find((t) => t.id === 'skiff')!)).toBe("needs a Ropewalk and a Carpenter's Bench");
      expect(whyNot(w, catalog.find((t) => t.id === 'cushions')!)).toBe('needs a Henhouse');
      // Without the snapshot's recipes nothing is known to need a building.
      expect(whyNot(world({ catalog }), lantern)).toBeNull();
    });

    it('the tooltip of a good still to gather promises only what the village can make', () => {
      expect(toGatherTip('plank', fresh())).toBe("Not in the stores yet, and the village can't make it without a Carpenter's Bench.");
      expect(toGatherTip('plank', fresh({ built: [bench] }))).toBe('Not in the stores yet: the village gathers it as work finishes.');
      expect(toGatherTip('hay', fresh())).toBe('Not in the stores yet: the village gathers it as work finishes.');
    });
  });

  it('names the button of a row by its reason, the running project, its kind and whether the stores pay', () => {
    const cases: Array<[string, string | null, boolean, boolean, { text: string; disabled: boolean }]> = [
      ['quarry', 'built', false, true, { text: 'Done', disabled: true }],
      ['quarry', null, false, true, { text: 'Build', disabled: false }],
      ['quarry', null, true, true, { text: 'Switch to this', disabled: false }],
      ['bench', "needs a Carpenter's Bench", false, true, { text: 'Place', disabled: true }],
      ['ground', null, false, true, { text: 'Open', disabled: false }],
      ['barrel', null, true, true, { text: 'Make', disabled: false }],
      // Made on the spot: not while the stores cannot pay.
      ['barrel', null, false, false, { text: 'Make', disabled: true }],
      // Chosen as the project: its goods are gathered afterwards.
      ['quarry', null, false, false, { text: 'Build', disabled: false }],
      ['flag', null, false, false, { text: 'Place', disabled: false }],
    ];
    for (const [id, why, running, payable, want] of cases) expect(rowButton(byId(id), why, running, payable), id).toEqual(want);
  });

  it('pays a cost by the same rule that marks a part short', () => {
    const w = world();
    const cases: Array<[Pair[], boolean]> = [
      [[['hay', 20], ['plank', 3]], true],
      [[['hay', 12], ['lumber', 3]], false],
      [[['stone', 1]], false],
      [[], true],
    ];
    for (const [cost, payable] of cases) {
      expect(canPay(cost, w), JSON.stringify(cost)).toBe(payable);
      expect(costParts(cost, w).every((p) => !p.short)).toBe(payable);
    }
    expect(paysAtOnce(byId('barrel'))).toBe(true);
    expect(paysAtOnce(byId('flag'))).toBe(false);
    expect(paysAtOnce(byId('quarry'))).toBe(false);
  });

  it('shows the cost for a later era and the reason in its place within the era reached', () => {
    expect(showsCost(byId('inn'), 'opens in the Village era', 1)).toBe(true);
    expect(showsCost(byId('bench'), "needs a Carpenter's Bench", 1)).toBe(false);
    expect(showsCost(byId('quarry'), null, 1)).toBe(true);
  });

  it('lists an era without starters, landmarks or charters, decorations last', () => {
    expect(catalogRows(CATALOG, 1).map((t) => t.id)).toEqual(['quarry', 'carpenters_bench', 'bench', 'flag']);
    expect(catalogRows(CATALOG, 2).map((t) => t.id)).toEqual(['ground', 'inn']);
    expect(catalogRows(CATALOG, 5)).toEqual([]);
  });

  it.each<[string, number, string]>([
    ['quarry', 1, ''],
    ['bench', 0, ' · decoration'],
    ['bench', 2, ' · decoration · 2 placed'],
    ['barrel', 3, ' · item · 3 in store'],
    ['ground', 1, ' · land · 1 placed'],
  ])('the meta of %s at level %d is "%s"', (id, level, text) => {
    expect(rowMeta(byId(id), level)).toBe(text);
  });
});

describe('money and prices', () => {
  it.each<[number, string]>([
    [0.004, 'under $0.01'],
    [0, '$0.00'],
    [0.01, '$0.01'],
    [12.345, '$12.35'],
    [Number.NaN, '$0.00'],
  ])('savings of %d read %s', (d, text) => expect(savingsText(d)).toBe(text));

  it.each<[number, number, string, string]>([
    [1.0004, 1, '·', '0.0%'],
    [1.0006, 1, '▲', '0.1%'],
    [0.9994, 1, '▼', '0.1%'],
    [1.1, 1, '▲', '10.0%'],
    [0.5, 2, '▼', '75.0%'],
    [3, 0, '·', '0.0%'],
  ])('today %d against %d marks %s %s', (today, base, mark, text) => {
    const c = priceChange(today, base);
    expect([c.mark, c.text]).toEqual([mark, text]);
  });

  it('writes pending coins with one decimal only when fractional', () => {
    expect([coinsText(3), coinsText(2.5), coinsText(0.25)]).toEqual(['3', '2.5', '0.3']);
  });
});

describe('workshop batches', () => {
  const saw = { id: 'plank', name: 'Saw planks', at: 'carpenters_bench', takes: [['lumber', 2]] as [string, number][], gives: [['plank', 2]] as [string, number][] };
  it.each<[Record<string, unknown>, number, string]>([
    [{ lumber: 5 }, 2, 'All ×2'],
    [{ lumber: 3 }, 1, 'All'],
    [{ lumber: 1 }, 0, 'All'],
    [{}, 0, 'All'],
  ])('with %j: %d batches, "%s"', (stock, n, label) => {
    expect(batches(stock, saw.takes)).toBe(n);
    expect(allLabel(batches(stock, saw.takes))).toBe(label);
  });

  it('counts the scarcest of several goods', () => {
    expect(batches({ flour: 7, egg: 2 }, [['flour', 1], ['egg', 1]])).toBe(2);
  });

  it('says what the batches made', () => {
    expect(craftNote(saw, 2, world())).toBe('Made 4 planks.');
    expect(craftNote({ ...saw, gives: [['plank', 1]] }, 1, world())).toBe('Made 1 plank.');
  });
});

describe('the work around the village', () => {
  it('words the coppice, patch, quarry and dock', () => {
    expect(coppiceLine({ coppice: 9, felled: 2 })).toBe('🪓 Coppice: next tree in 1 turn · 2 felled');
    expect(coppiceLine({ coppice: 0, felled: 0 })).toBe('🪓 Coppice: next tree in 10 turns · 0 felled');
    expect(patchLine(2, 1)).toBe('🌾 Grain Patch: 2/3 growing · 1 seed waiting');
    expect(patchLine(0, 4)).toBe('🌾 Grain Patch: 0/3 growing · 4 seeds waiting');
    expect(quarryLine(2)).toBe('⛏ Quarry: next stone in 1 turn');
    expect(dockLine({ dock_next: 5, dock_wait: 2, catches: 7 })).toBe('🎣 Dock: next catch in 3 turns · 7 caught');
    expect(dockLine({ dock_next: 5, dock_wait: 9, catches: 0 })).toBe('🎣 Dock: next catch in 1 turns · 0 caught');
  });

  it.each([
    [{ id: 'hens', queued: 0, turns: 6, progress: 0, auto: false }, '🐔 Hens: resting'],
    [{ id: 'hens', queued: 1, turns: 6, progress: 2, auto: false }, '🐔 Hens: 1 batch, 4 turns to the next'],
    [{ id: 'sheep', queued: 3, turns: 6, progress: 5, auto: true }, '🐑 Sheep: 3 batches, 1 turns to the next'],
  ])('flock %j reads %s', (f, text) => expect(flockLine(f)).toBe(text));

  it('words the boats', () => {
    expect([boatLine(10), boatLine(12), boatLine(3)]).toEqual(['Ready to go out.', 'Ready to go out.', 'Ready in 7 finished turns.']);
  });
});

describe('notes of contributing', () => {
  const w = world();
  it.each<[object, string, string]>([
    [{ finished: true, added: { hay: 3 }, waiting: null }, 'The project is finished!', 'The project is finished!'],
    [{ finished: false, added: { lumber: 1, plank: 2 }, waiting: 'waiting for 3 stone' }, 'Put in 1 log, 2 planks. waiting for 3 stone', 'Put in 1 lumber, 2 plank.'],
    [{ finished: false, added: { hay: 4 }, waiting: null }, 'Put in 4 hay.', 'Put in 4 hay.'],
    [{ finished: false, added: {}, waiting: 'waiting for 3 lumber' }, 'waiting for 3 lumber', 'waiting for 3 lumber'],
    [{ finished: false, added: {}, waiting: null }, 'Nothing spare to put in yet.', 'Nothing spare to put in yet.'],
  ])('%j: note "%s", folded toast "%s"', (answer, note, toast) => {
    expect(contributeNote(answer, w)).toBe(note);
    expect(contributeToast(answer)).toBe(toast);
  });

  it('words every other note', () => {
    expect(NOTES.switched('Quarry', "Carpenter's Bench")).toBe("Switched to the quarry; the carpenter's bench's goods are back in the stores.");
    expect(NOTES.choose('Flour Mill')).toBe('Choose a spot for the flour mill on the village map.');
    expect(NOTES.patch(2, 'Meadow grass')).toBe('Space 2 will grow meadow grass from its next seed.');
    expect(NOTES.fed('hens', '1 wheat')).toBe('Fed the hens (1 wheat).');
    expect([NOTES.flockAuto('sheep', true), NOTES.flockAuto('sheep', false)]).toEqual(['The sheep feed themselves now.', 'The sheep wait to be fed.']);
    expect(NOTES.festival('Village gathering')).toBe('The village gathering has begun.');
    expect(NOTES.bought('Village Banner', 40)).toBe('Placed the village banner for 40 coins.');
    expect(NOTES.made('Barrel')).toBe('Made barrel.');
    expect(NOTES.outing('a cowrie')).toBe('Back from the water with a cowrie.');
  });

  const quarryBuilt = [{ kind: 'quarry', level: 1 }];
  it.each<[string, string, Partial<Construction> | null, ShopWorld['built'], string]>([
    ['the spot asked for is taken', NOTES.choose('Quarry'), { placement: { id: 4 } }, [], PLACED],
    ['no spot yet', NOTES.choose('Quarry'), { placement: null }, [], NOTES.choose('Quarry')],
    ['the project was set aside', NOTES.choose('Quarry'), null, [], NOTES.choose('Quarry')],
    ['placed and finished at once from the stores', NOTES.choose('Quarry'), null, quarryBuilt, PLACED],
    ['another thing was finished', NOTES.choose("Carpenter's Bench"), null, quarryBuilt, NOTES.choose("Carpenter's Bench")],
    ['another project has the spot', NOTES.choose("Carpenter's Bench"), { placement: { id: 4 } }, [], NOTES.choose("Carpenter's Bench")],
    ['a note of another action', NOTES.switched('Quarry', 'Inn'), { placement: { id: 4 } }, [], NOTES.switched('Quarry', 'Inn')],
    ['a note of another action, the quarry standing', NOTES.switched('Quarry', 'Inn'), null, quarryBuilt, NOTES.switched('Quarry', 'Inn')],
    ['an error', 'that is too close to the well', { placement: { id: 4 } }, [], 'that is too close to the well'],
    ['no note', '', { placement: { id: 4 } }, [], ''],
    ['no note, the quarry standing', '', null, quarryBuilt, ''],
  ])('the note once placed, %s', (_name, note, project, built, shown) => {
    const construction = project && { thing: 'quarry', placement: null, waiting: null, cost: [], progress: {}, ...project };
    expect(noteAfterPlacing(note, construction, world({ built }))).toBe(shown);
  });

  const award = (coins: number, more: Record<string, unknown> = {}) =>
    ({ id: coins, tolvet_id: 1, coins, basis: 'estimate', final_by: '2026-05-02T10:00:00Z', ...more });
  it.each<[string, Array<Record<string, unknown>>, ReturnType<typeof pendingCoins>]>([
    ['seventeen small estimates are one line with their sum', Array.from({ length: 17 }, () => award(0.04)),
      { coins: 0.04 * 17, estimate: true, finalBy: '2026-05-02T10:00:00Z' }],
    ['less than a tenth of a coin in all is no line', [award(0.04), award(0.05)], null],
    ['a tenth of a coin is a line', [award(0.1, { basis: 'final' })], { coins: 0.1, estimate: false, finalBy: '2026-05-02T10:00:00Z' }],
    ['one estimate among final awards makes the sum an estimate', [award(2, { basis: 'final' }), award(0.5)],
      { coins: 2.5, estimate: true, finalBy: '2026-05-02T10:00:00Z' }],
    ['the last award to be final says when all are', [award(1, { final_by: '2026-05-03T08:00:00Z' }), award(1), award(1, { final_by: undefined })],
      { coins: 3, estimate: true, finalBy: '2026-05-03T08:00:00Z' }],
    ["another settlement's awards are left out", [award(5, { tolvet_id: 2 }), award(0.05)], null],
    ['no awards', [], null],
  ])('pending coins: %s', (_name, awards, want) => {
    const got = pendingCoins(awards, 1);
    if (want === null) expect(got).toBeNull();
    else expect(got).toEqual({ ...want, coins: expect.closeTo(want.coins, 9) });
  });

  it('goes on with a switch only for the typed word', () => {
    expect(['switch', ' Switch ', 'SWITCH', 'switch it', '', 'swit'].map(wantsSwitch)).toEqual([true, true, true, false, false, false]);
  });
});

describe('folding, carts and the reserve', () => {
  it.each<[string | null, Record<string, unknown> | undefined, boolean, boolean]>([
    ['open', { tolvet_id: 1 }, true, true],
    ['closed', { tolvet_id: 1, hay: 5 }, false, false],
    [null, { tolvet_id: 1, hay: 0, coin: 0 }, false, false],
    [null, { tolvet_id: 1, hay: 5 }, false, true],
    [null, { tolvet_id: 1, saved_total: 0.5 }, false, true],
    [null, { tolvet_id: 1, hay: 5 }, true, false],
    [null, undefined, false, false],
  ])('stored %s, stock %j, narrow %s: open %s', (stored, stock, narrow, open) => {
    expect(startsOpen(stored, stock, narrow)).toBe(open);
  });

  it('finds the neighbours in the list and along roads', () => {
    const towns = [1, 2, 3, 4, 5].map((id) => ({ id, name: `T${id}` }));
    const ids = (here: number, roads: Array<{ a: number; b: number }> = []) => cartNeighbours(towns, roads, here).map((t) => t.id);
    expect(ids(1)).toEqual([2]);
    expect(ids(3)).toEqual([2, 4]);
    expect(ids(5)).toEqual([4]);
    expect(ids(1, [{ a: 1, b: 4 }, { a: 2, b: 5 }])).toEqual([2, 4]);
    expect(ids(5, [{ a: 2, b: 5 }])).toEqual([2, 4]);
    expect(cartNeighbours([{ id: 1, name: 'alone' }], [], 1)).toEqual([]);
  });

  it.each<[string, number]>([
    ['5', 5],
    ['0', 1],
    ['-3', 1],
    ['25', 20],
    ['', 1],
    ['abc', 1],
    ['7.9', 7],
  ])('the cart count "%s" is %d', (text, n) => expect(cartCount(text)).toBe(n));

  it.each<[string, number, number]>([
    ['', Infinity, 0],
    ['abc', Infinity, 0],
    ['-4', Infinity, 0],
    ['12', Infinity, 12],
    ['150', 100, 100],
    [' 25 ', 100, 25],
  ])('the reserve field "%s" (most %d) counts %d', (text, most, n) => expect(reserveNumber(text, most)).toBe(n));

  it('shows a zero or missing reserve as empty', () => {
    expect([reserveField(0), reserveField(undefined), reserveField(5), reserveField(12.5)]).toEqual(['', '', '5', '12.5']);
  });

  it('names agents on the village map', () => {
    expect(agentPlacementName({ slug: 'mayor', is_mayor: true })).toBe("The Mayor's hall");
    expect(agentPlacementName({ slug: 'scout', is_mayor: false })).toBe("@scout's cottage");
    expect(agentPlacementName(undefined)).toBe('A cottage');
  });
});

describe('reading the catalogue', () => {
  it('keeps well-formed rows and defaults the rest', () => {
    const list = [
      { id: 'quarry', name: 'Quarry', kind: 'building', era: 1, does: 'x', cost: [['hay', 12], ['bad']], needs: null, max: 1, coins: null },
      { name: 'no id' },
      null,
      { id: 'bare' },
    ];
    const things = thingsOf(list);
    expect(things.map((t) => t.id)).toEqual(['quarry', 'bare']);
    expect(things[0].cost).toEqual([['hay', 12]]);
    expect(things[1]).toMatchObject({ name: 'bare', era: 1, max: 0, coins: null, needs: null });
  });
});

