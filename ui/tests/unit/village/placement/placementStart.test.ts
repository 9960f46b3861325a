import { describe, expect, it } from 'vitest';
import { needsCottageSpot, placeCottageTarget } from '../../../../src/village/placement/placementStart';
import type { Snapshot } from '../../../../src/store/types';

function snap(more: Record<string, unknown> = {}): Snapshot {
  return {
    current_tolvet: 1,
    agents: [
      { id: 1, tolvet_id: 1, is_mayor: true, slug: 'mayor' },
      { id: 2, tolvet_id: 1, is_mayor: false, slug: 'scout' },
      { id: 3, tolvet_id: 1, is_mayor: false, slug: 'scribe' },
      { id: 4, tolvet_id: 2, is_mayor: false, slug: 'far' },
    ],
    placements: [{ id: 9, thing: 'cottage', agent_id: 3 }],
    unplaced: [],
    ...more,
  } as unknown as Snapshot;
}

describe('cottages without a spot', () => {
  it('lists agents of this wendle that no placement names, not the Mayor', () => {
    const s = snap();
    expect([1, 2, 3, 4, 99].map((id) => needsCottageSpot(s, id))).toEqual([false, true, false, false, false]);
  });

  it('counts a cottage the village lists as unplaced, the Mayor included', () => {
    const s = snap({ unplaced: [{ thing: 'cottage', agent_id: 1 }, { thing: 'cottage', agent_id: 3 }, { thing: 'bench', agent_id: null }] });
    expect([1, 2, 3].map((id) => needsCottageSpot(s, id))).toEqual([true, true, true]);
  });

  it('copes with a snapshot without village lists', () => {
    const s = snap({ placements: undefined, unplaced: undefined });
    expect(needsCottageSpot(s, 2)).toBe(true);
    expect(needsCottageSpot(null, 2)).toBe(false);
  });

  it('reads the agent of the placement event', () => {
    expect(placeCottageTarget({ agentId: 5 })).toBe(5);
    expect(placeCottageTarget({ agentId: '5' })).toBeNull();
    expect(placeCottageTarget(null)).toBeNull();
    expect(placeCottageTarget(5)).toBeNull();
  });
});
