// The "existing village" banner is for a village with things from before placement: the engine lists
// them as `unplaced`. A new agent's cottage is not among them; it asks for its own spot.
import { act } from 'react';
import { describe, expect, it, vi } from 'vitest';

const client = vi.hoisted(() => ({ request: vi.fn(), onMac: true }));

vi.mock('../../../../src/client/client', async () => (await import('../../support/dom')).clientModule(client));

import { useStore } from '../../../../src/store/store';
import { usePlacement } from '../../../../src/village/placement/placementState';
import { needsCottageSpot } from '../../../../src/village/placement/placementStart';
import { ExistingVillageBanner } from '../../../../src/village/overlays/VillageOverlays';
import { PlacementHint } from '../../../../src/village/overlays/PlacementHint';
import { freshRootEachTest, host, root } from '../../support/dom';

freshRootEachTest();

const agents = [
  { id: 1, tolvet_id: 1, slug: 'mayor', plot: 0, is_mayor: true, merged: [] },
  { id: 2, tolvet_id: 1, slug: 'translator', plot: 1, is_mayor: false, merged: [] },
];

const snapshot = (more: Record<string, unknown>) =>
  ({ current_tolvet: 1, agents, catalog: [], placements: [], unplaced: [], construction: null, ...more }) as any;

function Overlays() {
  return (
    <>
      <PlacementHint />
      <ExistingVillageBanner />
    </>
  );
}

const banner = () => host.querySelector('.existing-banner');

describe('the existing-village banner', () => {
  it("stays away while a new agent's cottage asks for its own spot", () => {
    // A new village: the Mayor, and an agent added a moment ago whose cottage has no spot yet.
    useStore.setState({ snap: snapshot({}) });
    act(() => root.render(<Overlays />));
    expect(needsCottageSpot(useStore.getState().snap, 2)).toBe(true);
    act(() => usePlacement.getState().setMode({ kind: 'cottage', agentId: 2 }));
    expect(host.querySelector('.placement-text')?.textContent).toBe("Choose a clear spot for @translator's cottage");
    expect(banner()).toBeNull();
    act(() => usePlacement.getState().setMode(null));
  });

  it('shows for things from before placement, with their count', () => {
    useStore.setState({ snap: snapshot({ unplaced: [{ thing: 'cottage', agent_id: 2 }] }) });
    act(() => root.render(<Overlays />));
    expect(banner()?.textContent).toContain('Place your existing village');
    expect(banner()?.textContent).toContain('1 cottage or building needs a map location.');
    act(() => useStore.setState({ snap: snapshot({ unplaced: [{ thing: 'cottage', agent_id: 2 }, { thing: 'quarry', agent_id: null }] }) }));
    expect(banner()?.textContent).toContain('2 cottages or buildings need map locations.');
    act(() => useStore.setState({ snap: snapshot({ unplaced: [] }) }));
    expect(banner()).toBeNull();
  });
});
