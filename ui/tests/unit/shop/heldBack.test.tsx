// A thing whose goods need a building the village lacks is held back where it is chosen, with the
// reason, and a project already waiting on such goods says which building it waits for.
import { act } from 'react';
import { beforeEach, describe, expect, it, vi } from 'vitest';

const client = vi.hoisted(() => ({ request: vi.fn(), onMac: true }));

vi.mock('../../../src/client/client', async () => (await import('../support/dom')).clientModule(client));

import { useStore } from '../../../src/store/store';
import { Shop } from '../../../src/shop/Shop';
import { freshRootEachTest, root } from '../support/dom';

freshRootEachTest();

const catalog = [
  { id: 'quarry', name: 'Quarry', kind: 'building', era: 1, cost: [['hay', 12], ['lumber', 3]], does: 'Stone.', needs: null, max: 1 },
  { id: 'carpenters_bench', name: "Carpenter's Bench", kind: 'building', era: 1, cost: [['hay', 20], ['lumber', 6]], does: 'Planks.', needs: null, max: 1 },
  { id: 'bench', name: 'Bench', kind: 'decoration', era: 1, cost: [['plank', 2]], does: 'A seat.', needs: 'carpenters_bench', max: 12 },
  { id: 'lantern_post', name: 'Lantern Post', kind: 'decoration', era: 1, cost: [['plank', 1], ['stone', 1]], does: 'Lights the lanes at night.', needs: null, max: 12 },
  { id: 'grain_border', name: 'Grain Border', kind: 'decoration', era: 1, cost: [['wheat', 2]], does: 'Grain.', needs: null, max: 12 },
];

const snapshot = (more: Record<string, unknown> = {}) =>
  ({
    current_tolvet: 1,
    tolvets: [{ id: 1, name: 'Orvane' }],
    agents: [{ id: 1, tolvet_id: 1, is_mayor: true, slug: 'mayor', model: 'rehearsal' }],
    petitions: [],
    settings: { default_model: 'rehearsal', accounts: {} },
    stock: [{ tolvet_id: 1, hay: 40, lumber: 2 }],
    villages: [{ tolvet_id: 1, era: 1, era_name: 'Hamlet', next_landmark: null, landmarks: {}, flocks: [], boats: {}, finds: [], patch_plan: [] }],
    materials: [['hay', 'hay'], ['lumber', 'logs'], ['plank', 'planks'], ['stone', 'stone']],
    catalog,
    recipes: [{ id: 'plank', name: 'Saw planks', at: 'carpenters_bench', takes: [['lumber', 1]], gives: [['plank', 2]] }],
    flocks: [],
    built: [],
    construction: null,
    ...more,
  }) as any;

const row = (id: string) => document.querySelector<HTMLElement>(`.shop-row[data-thing=${id}]`)!;
const rowButton = (id: string) => row(id).querySelector<HTMLButtonElement>('.shop-row-actions button')!;

beforeEach(() => {
  localStorage.setItem('wendle-shop', 'open');
  client.request.mockReset();
});

describe('a thing whose goods need a building the village lacks', () => {
  it('is held back with the reason, like a thing that needs a building itself, until the village has it', async () => {
    useStore.setState({ snap: snapshot() });
    await act(async () => root.render(<Shop />));
    expect(row('bench').querySelector('.shop-why')?.textContent).toBe("needs a Carpenter's Bench");
    expect(rowButton('bench').disabled).toBe(true);
    expect(row('lantern_post').querySelector('.shop-why')?.textContent).toBe("needs a Carpenter's Bench and a Quarry");
    expect(rowButton('lantern_post').disabled).toBe(true);
    // Goods the village gathers by itself hold nothing back; the cost's tooltip says so.
    expect(rowButton('grain_border').disabled).toBe(false);
    expect(row('grain_border').querySelector('[data-good=wheat]')?.getAttribute('title')).toBe(
      'Not in the stores yet: the village gathers it as work finishes.',
    );

    // With both buildings standing it can be chosen, and its cost shows in place of the reason.
    act(() => useStore.setState({ snap: snapshot({ built: [{ tolvet_id: 1, kind: 'carpenters_bench', level: 1 }, { tolvet_id: 1, kind: 'quarry', level: 1 }] }) }));
    expect(row('lantern_post').querySelector('.shop-why')).toBeNull();
    expect(rowButton('lantern_post').disabled).toBe(false);
    expect(rowButton('lantern_post').textContent).toBe('Place');
    expect(row('lantern_post').querySelector('[data-good=plank]')?.getAttribute('title')).toBe(
      'Not in the stores yet: the village gathers it as work finishes.',
    );
  });

  it('as the current project, says which building it waits for', async () => {
    const waiting = "waiting for 1 plank, 1 stone; needs a Carpenter's Bench and a Quarry";
    const construction = { thing: 'lantern_post', placement: { id: 3 }, progress: {}, cost: [['plank', 1], ['stone', 1]], waiting };
    useStore.setState({ snap: snapshot({ construction }) });
    await act(async () => root.render(<Shop />));
    const project = document.querySelector('.shop-project')!;
    expect(project.textContent).toContain('Current project: Lantern Post');
    expect(project.querySelector('i')?.textContent).toBe(waiting);
    expect(row('lantern_post').querySelector('.shop-row-actions')?.textContent).toContain('Current project');
  });
});

describe("the Builder's board", () => {
  const plan = (id: number, what: string, more: Record<string, unknown> = {}) =>
    ({ id, tolvet_id: 1, kind: 'building', what, status: 'planned', waiting: null, detail: {}, ...more });
  const planRow = (id: number) => document.querySelector<HTMLElement>(`.shop-plan[data-plan="${id}"]`)!;
  const links = (id: number) => [...planRow(id).querySelectorAll('button')].map((b) => b.textContent);

  it('holds back what the catalogue holds back, with its reason, and offers approve for the rest', async () => {
    const plans = [
      plan(1, 'lantern_post'),
      plan(2, 'bench'),
      plan(3, 'quarry'),
      { ...plan(4, 'tom'), kind: 'cottage' },
      plan(5, 'lantern_post', { status: 'approved', waiting: 'the Lantern Post needs a Carpenter\'s Bench and a Quarry' }),
    ];
    useStore.setState({ snap: snapshot({ plans }) });
    await act(async () => root.render(<Shop />));
    expect(planRow(1).querySelector('.shop-why')?.textContent).toBe(row('lantern_post').querySelector('.shop-why')?.textContent);
    expect(planRow(1).querySelector('.shop-why')?.textContent).toBe("needs a Carpenter's Bench and a Quarry");
    expect(links(1)).toEqual(['drop']);
    expect(planRow(2).querySelector('.shop-why')?.textContent).toBe("needs a Carpenter's Bench");
    expect(links(2)).toEqual(['drop']);
    expect(planRow(3).querySelector('.shop-why')).toBeNull();
    expect(links(3)).toEqual(['approve', 'drop']);
    expect(links(4)).toEqual(['approve', 'drop']);
    // An approved plan shows what the engine says it waits for, once.
    expect(planRow(5).querySelector('.shop-why')).toBeNull();
    expect(planRow(5).querySelector('i')?.textContent).toBe("the Lantern Post needs a Carpenter's Bench and a Quarry");
    expect(links(5)).toEqual(['drop']);

    // Once the village has both buildings the plan can be approved.
    act(() => useStore.setState({ snap: snapshot({ plans, built: [{ tolvet_id: 1, kind: 'carpenters_bench', level: 1 }, { tolvet_id: 1, kind: 'quarry', level: 1 }] }) }));
    expect(planRow(1).querySelector('.shop-why')).toBeNull();
    expect(links(1)).toEqual(['approve', 'drop']);
  });
});
