// The stores' coin line: awards not yet final are summed into one line, which stays away while they
// come to less than a tenth of a coin.
import { act } from 'react';
import { beforeEach, describe, expect, it, vi } from 'vitest';

const client = vi.hoisted(() => ({ request: vi.fn(), onMac: true }));

vi.mock('../../../src/client/client', async () => (await import('../support/dom')).clientModule(client));

import { useStore } from '../../../src/store/store';
import { Shop } from '../../../src/shop/Shop';
import { freshRootEachTest, root } from '../support/dom';

freshRootEachTest();

const snapshot = (coins_pending: unknown[]) =>
  ({
    current_tolvet: 1,
    tolvets: [{ id: 1, name: 'Orvane' }],
    agents: [{ id: 1, tolvet_id: 1, is_mayor: true, slug: 'mayor', model: 'rehearsal' }],
    petitions: [],
    settings: { default_model: 'rehearsal', accounts: {} },
    stock: [{ tolvet_id: 1, hay: 4, coin: 3 }],
    villages: [{ tolvet_id: 1, era: 1, era_name: 'Hamlet', next_landmark: null, landmarks: {}, flocks: [], boats: {}, finds: [], patch_plan: [] }],
    materials: [['hay', 'hay']],
    catalog: [],
    recipes: [],
    flocks: [],
    built: [],
    construction: null,
    coins_pending,
  }) as any;

const award = (id: number, coins: number, basis = 'estimate') => ({ id, tolvet_id: 1, coins, basis, final_by: '2026-05-02T10:00:00Z' });
const lines = () => [...document.querySelectorAll('.shop-pending')].map((e) => e.textContent);

beforeEach(() => {
  localStorage.setItem('wendle-shop', 'open');
  client.request.mockReset();
});

describe('coins pending in the stores', () => {
  it.each<[string, unknown[], string[]]>([
    ['twenty turns of small awards', Array.from({ length: 17 }, (_, i) => award(i + 1, 0.03)), ['0.5 coins pending · estimate']],
    ['awards too small to count yet', [award(1, 0.03), award(2, 0.06)], []],
    ['final awards', [award(1, 2, 'final'), award(2, 3, 'final')], ['5 coins pending']],
    ['none', [], []],
  ])('%s', async (_name, awards, want) => {
    useStore.setState({ snap: snapshot(awards) });
    await act(async () => root.render(<Shop />));
    expect(document.querySelector('.shop-coins')?.textContent).toContain('3 coins');
    expect(lines()).toEqual(want);
  });
});
