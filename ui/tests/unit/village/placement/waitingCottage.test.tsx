// A new agent's cottage that waits to be placed is not a house of the village yet: the engine says so
// (`placed: false`, and the agent refuses messages until then). It has no site, so no path, villager
// or route reaches it, and the caption does not count it.
import { act } from 'react';
import { describe, expect, it, vi } from 'vitest';

const client = vi.hoisted(() => ({ request: vi.fn(), onMac: true }));

vi.mock('../../../../src/client/client', async () => (await import('../../support/dom')).clientModule(client));

import { useStore } from '../../../../src/store/store';
import { houseSites, standsInVillage, villageHouses } from '../../../../src/village/placement/placement';
import { RealmCaption } from '../../../../src/village/overlays/VillageOverlays';
import { freshRootEachTest, host, root } from '../../support/dom';

freshRootEachTest();

const agent = (id: number, slug: string, plot: number, more: Record<string, unknown> = {}) =>
  ({ id, tolvet_id: 1, slug, plot, is_mayor: false, merged: [], state: 'at_rest', ...more }) as any;

const agents = [
  agent(1, 'mayor', 0, { is_mayor: true, placed: true }),
  agent(2, 'typewriter', 1, { placed: true }),
  agent(3, 'archivist', 2, { placed: true }),
  agent(4, 'translator', 3, { placed: false }),
  agent(5, 'elsewhere', 1, { tolvet_id: 2, placed: false }),
];
const placements = [{ id: 9, tolvet_id: 1, thing: 'cottage', agent_id: 3, x: 20, z: 4, rot: 0 }];

describe('a cottage that waits to be placed', () => {
  it('is apart from the houses that stand, and has no site', () => {
    const { standing, waiting } = villageHouses(agents, 1);
    expect(standing.map((a) => a.slug)).toEqual(['mayor', 'typewriter', 'archivist']);
    expect(waiting.map((a) => a.slug)).toEqual(['translator']);
    const sites = houseSites(agents, placements, 1);
    expect([...sites.keys()]).toEqual([1, 2, 3]);
    expect(sites.get(3)).toMatchObject({ x: 20, z: 4 });
    expect(houseSites(agents, placements, 2).size).toBe(0);
  });

  it.each([
    [{ placed: true }, true],
    [{ placed: false }, false],
    // An engine that does not say: the house is taken to stand, as before.
    [{}, true],
  ])('%j stands: %s', (flag, stands) => {
    expect(standsInVillage(flag)).toBe(stands);
  });

  it('is not counted by the caption until it stands', () => {
    const snap = (list: unknown[]) =>
      ({ current_tolvet: 1, tolvets: [{ id: 1, name: 'Ashford' }], agents: list, villages: [], stock: [] }) as any;
    act(() => useStore.setState({ snap: snap(agents) }));
    act(() => root.render(<RealmCaption />));
    const sub = () => host.querySelector('.realm-caption .sub')!.textContent;
    expect(sub()).toMatch(/^3 cottages · all quiet/);
    act(() => useStore.setState({ snap: snap(agents.map((a) => (a.id === 4 ? { ...a, placed: true } : a))) }));
    expect(sub()).toMatch(/^4 cottages · all quiet/);
  });
});
