import { act } from 'react';
import { describe, expect, it, vi } from 'vitest';

const client = vi.hoisted(() => ({ request: vi.fn(), onMac: true }));

vi.mock('../../../../src/client/client', async () => (await import('../../support/dom')).clientModule(client));

import { useStore } from '../../../../src/store/store';
import { usePlacement } from '../../../../src/village/placement/placementState';
import { PlacementHint } from '../../../../src/village/overlays/PlacementHint';
import { freshRootEachTest, host, root } from '../../support/dom';

freshRootEachTest();

const snapshot = () => ({
  current_tolvet: 1,
  agents: [
    { id: 1, tolvet_id: 1, slug: 'mayor', plot: 0, is_mayor: true },
    { id: 2, tolvet_id: 1, slug: 'ann', plot: 2, is_mayor: false },
  ],
  catalog: [{ id: 'quarry', name: 'Quarry', kind: 'building' }],
  placements: [{ id: 7, tolvet_id: 1, thing: 'cottage', agent_id: 1, x: 20, z: 0, rot: 0 }],
  unplaced: [],
  construction: { thing: 'quarry', placement: null },
}) as any;

const why = () => host.querySelector('.placement-why')?.textContent ?? null;
const text = () => host.querySelector('.placement-text')?.textContent ?? null;

describe('the placement hint', () => {
  it('says why the spot under the pointer will not do, and nothing while the placement is on its way', () => {
    useStore.setState({ snap: snapshot() });
    act(() => root.render(<PlacementHint />));
    // The hint listens for the window events that start a mode, and starts none by itself.
    expect(host.querySelector('.placement-hint')).toBeNull();
    act(() => usePlacement.getState().setMode({ kind: 'cottage', agentId: 2 }));
    expect(text()).toBe("Choose a clear spot for @ann's cottage");
    const cases: Array<[string, { x: number; z: number } | null, { x: number; z: number } | null, string | null]> = [
      ['no pointer', null, null, null],
      ['a clear spot', { x: -30, z: 10 }, null, null],
      ['beside the Mayor\'s house, moved to a spot of its own', { x: 24, z: 0 }, null, " · can't go here: too close to the Mayor's house"],
      ['where the Mayor\'s house stood', { x: 0, z: -12 }, null, null],
      ['beyond the edge', { x: 58, z: 0 }, null, " · can't go here: outside the village"],
      ['on its way', { x: 24, z: 0 }, { x: 24, z: 0 }, null],
    ];
    for (const [name, hover, pending, want] of cases) {
      act(() => usePlacement.setState({ hover, pending }));
      expect(why(), name).toBe(want);
    }
    expect(text()).toBe("Placing @ann's cottage…");
    act(() => usePlacement.getState().setMode(null));
    expect(host.querySelector('.placement-hint')).toBeNull();
  });
});
