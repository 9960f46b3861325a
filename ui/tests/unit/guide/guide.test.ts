import { describe, expect, it } from 'vitest';
import { landmarkPlan, stockSentence, villageHolds, workshopChain, type GuideWorld } from '../../../src/guide/guidePlan';
import type { Thing } from '../../../src/shop/shop';
import { HELP_TOPICS, NO_LANTERN, helpMatches } from '../../../src/guide/help';

const thing = (t: Partial<Thing> & { id: string }): Thing => ({
  name: t.id,
  kind: 'building',
  era: 1,
  does: '',
  cost: [],
  needs: null,
  max: 1,
  coins: null,
  ...t,
});

const CATALOG: Thing[] = [
  thing({ id: 'quarry', name: 'Quarry', cost: [['hay', 12], ['lumber', 3]] }),
  thing({ id: 'carpenters_bench', name: "Carpenter's Bench", cost: [['hay', 20], ['lumber', 6]] }),
  thing({ id: 'flour_mill', name: 'Flour Mill', cost: [['hay', 18], ['lumber', 6]] }),
  thing({ id: 'ropewalk', name: 'Ropewalk', era: 2, cost: [['hay', 30], ['plank', 4]] }),
  thing({ id: 'weavers_cottage', name: "Weaver's Cottage", era: 3 }),
  thing({ id: 'meeting_hall', name: 'Meeting Hall', kind: 'landmark', does: 'The first communal meal.', cost: [['hay', 270], ['plank', 12], ['stone', 10], ['flour', 6]] }),
  thing({ id: 'big', name: 'Big Landmark', kind: 'landmark', cost: [['hay', 5], ['lumber', 5], ['stone', 5], ['wheat', 5], ['fish', 5]] }),
];

const RECIPES = [
  { id: 'plank', name: 'Saw planks', at: 'carpenters_bench', takes: [['lumber', 1]], gives: [['plank', 2]] },
  { id: 'flour', name: 'Mill flour', at: 'flour_mill', takes: [['wheat', 2]], gives: [['flour', 1]] },
  { id: 'rope', name: 'Twist rope', at: 'ropewalk', takes: [['hay', 4]], gives: [['rope', 1]] },
  { id: 'cloth', name: 'Weave cloth', at: 'weavers_cottage', takes: [['wool', 2]], gives: [['cloth', 1]] },
  { id: 'mystery', name: 'Mystery', at: 'nowhere', takes: [['hay', 1]], gives: [['fish', 1]] },
] as GuideWorld['recipes'];

function world(more: Partial<GuideWorld> = {}): GuideWorld {
  return {
    stock: { tolvet_id: 1, hay: 100, plank: 1, lumber: 1 },
    materials: [
      ['hay', 'hay'],
      ['lumber', 'logs'],
      ['plank', 'planks'],
      ['stone', 'stone'],
      ['wheat', 'wheat'],
      ['flour', 'flour'],
      ['fish', 'fish'],
    ],
    catalog: CATALOG,
    built: [],
    recipes: RECIPES,
    era: 1,
    nextLandmark: 'meeting_hall',
    paid: {},
    ...more,
  };
}

describe('the next-landmark plan', () => {
  it('takes payments and stock off, and asks to build a missing workshop with its cost', () => {
    expect(landmarkPlan(world({ paid: { meeting_hall: { hay: 150 } } }))).toEqual([
      'Gather 20 more hay: every finished turn and every message to the Mayor brings one.',
      "Build the Carpenter's Bench (20 hay, 6 logs): it makes planks.",
      'Build the Quarry (12 hay, 3 logs): it gives stone.',
      'Build the Flour Mill (18 hay, 6 logs): it makes flour.',
    ]);
  });

  it('says how many to make at a built workshop, and gathers stone from a built quarry', () => {
    const w = world({
      built: [{ kind: 'carpenters_bench', level: 1 }, { kind: 'quarry', level: 1 }, { kind: 'flour_mill', level: 1 }],
      stock: { hay: 270, plank: 11, stone: 4 },
    });
    expect(landmarkPlan(w)).toEqual([
      "Make 1 more planks at the Carpenter's Bench: 1 log → 2 planks each time.",
      'Gather 6 more stone: the quarry gives one every 3 finished turns.',
      'Make 6 more flour at the Flour Mill: 2 wheat → 1 flour each time.',
    ]);
  });

  it('is empty when payments and stock cover the cost, and without a landmark', () => {
    const paid = { meeting_hall: { hay: 270, plank: 10, stone: 10, flour: 3 } };
    expect(landmarkPlan(world({ paid, stock: { plank: 2, flour: 3 } }))).toEqual([]);
    expect(landmarkPlan(world({ nextLandmark: null }))).toEqual([]);
    expect(landmarkPlan(world({ nextLandmark: 'unknown' }))).toEqual([]);
  });

  it('keeps only the first four of five missing goods, with the sentence of each good', () => {
    expect(landmarkPlan(world({ nextLandmark: 'big', stock: {}, built: [{ kind: 'quarry', level: 1 }] }))).toEqual([
      'Gather 5 more hay: every finished turn and every message to the Mayor brings one.',
      'Gather 5 more logs: the woodcutter fells a coppice tree every 10 finished turns, and each library note brings one.',
      'Gather 5 more stone: the quarry gives one every 3 finished turns.',
      'Gather 5 more wheat: each Grain Patch space growing wheat harvests 2 every 6 finished turns (choose crops in the Shop).',
    ]);
  });

  it('names a workshop the catalogue lacks "workshop", and any other good plainly', () => {
    const w = world({ nextLandmark: 'big', stock: { hay: 5, lumber: 5, stone: 5, wheat: 5 } });
    expect(landmarkPlan(w)).toEqual(['Make 5 more fish at the workshop: 1 hay → 1 fish each time.']);
    const plain = world({ nextLandmark: 'big', stock: { hay: 5, lumber: 5, stone: 5, wheat: 5 }, recipes: [] });
    expect(landmarkPlan(plain)).toEqual(['Get 5 more fish.']);
  });
});

describe('the workshop chain and the stores', () => {
  it('shows recipes whose workshop opens by the next era, built or not', () => {
    const rows = workshopChain(world({ built: [{ kind: 'carpenters_bench', level: 1 }] }));
    expect(rows.map((r) => [r.recipe.id, r.workshop, r.built, r.takes, r.gives])).toEqual([
      ['plank', "Carpenter's Bench", true, '1 log', '2 planks'],
      ['flour', 'Flour Mill', false, '2 wheat', '1 flour'],
      ['rope', 'Ropewalk', false, '4 hay', '1 rope'],
      ['mystery', 'nowhere', false, '1 hay', '1 fish'],
    ]);
    expect(workshopChain(world({ era: 2 })).map((r) => r.recipe.id)).toContain('cloth');
  });

  it('reads the stores in words, one plank as a plank', () => {
    expect(stockSentence(world({ stock: { hay: 3, lumber: 1, wheat: 2 } }))).toBe('You have 3 hay, 1 log, 0 stone and 2 wheat.');
    expect(stockSentence(world({ stock: undefined }))).toBe('You have 0 hay, 0 logs, 0 stone and 0 wheat.');
  });
});

describe('the help search', () => {
  it.each<[string, string[]]>([
    ['', HELP_TOPICS.map((t) => t.title)],
    ['   ', HELP_TOPICS.map((t) => t.title)],
    ['QUIET', ['Phone & Message Queue']],
    ['  Harbour ', ['Friends & trading']],
    ['switch to this', ['First day', 'Projects']],
    ['guestbook', ['Friends & trading']],
    ['recovery', ['Backups & recovery']],
    ['project', ['First day', 'Projects', 'Budgets & models', 'Connectors & privacy']],
    ['zebra', []],
  ])('"%s" finds %j', (q, titles) => {
    expect(helpMatches(q).map((t) => t.title)).toEqual(titles);
  });

  it('holds seven cards, the first opening the full guide', () => {
    expect(HELP_TOPICS).toHaveLength(7);
    expect(HELP_TOPICS.filter((t) => t.action).map((t) => t.action!.label)).toEqual(['Open the full village guide']);
    expect(NO_LANTERN).toBe('No lantern found for that yet. Try a shorter word.');
  });
});

describe('who the first page says lives in the village', () => {
  const mayor = { slug: 'mayor', is_mayor: true, placed: true };
  const agent = (slug: string, placed?: boolean) => ({ slug, is_mayor: false, ...(placed === undefined ? {} : { placed }) });
  const ask = ' Ask the Mayor anything as you would in ChatGPT or Claude.';
  it.each([
    ['the Mayor alone', [mayor], 'Every new Wendle begins with just the Mayor, in one small cottage. Ask it anything as you would in ChatGPT or Claude.'],
    ['the three starters', [mayor, agent('typewriter', true), agent('archivist', true), agent('translator', true)],
      'This Wendle holds the Mayor and 3 neighbours, each in a cottage of its own: @typewriter, @archivist and @translator.' + ask],
    ['one neighbour, its flag unknown', [mayor, agent('scout')], 'This Wendle holds the Mayor and 1 neighbour, each in a cottage of its own: @scout.' + ask],
    ['one cottage waiting', [mayor, agent('typewriter', true), agent('fox', false)],
      "This Wendle holds the Mayor and 1 neighbour, each in a cottage of its own: @typewriter. @fox's cottage waits to be placed." + ask],
    ['only cottages waiting', [mayor, agent('fox', false), agent('wren', false)],
      'This Wendle holds the Mayor, in one small cottage. The cottages of @fox and @wren wait to be placed.' + ask],
  ])('%s', (_name, agents, text) => {
    expect(villageHolds({ agents })).toBe(text);
  });
});
