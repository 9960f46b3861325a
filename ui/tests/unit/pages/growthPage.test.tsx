import { act } from 'react';
import { beforeEach, describe, expect, it, vi } from 'vitest';

const client = vi.hoisted(() => ({ request: vi.fn(), onMac: true }));

vi.mock('../../../src/client/client', async () => (await import('../support/dom')).clientModule(client));

import { useStore } from '../../../src/store/store';
import { GrowthPage } from '../../../src/pages/GrowthPage';
import { freshRootEachTest, host, root, setValue, settle } from '../support/dom';

freshRootEachTest();

const dayOf = (day: string, cottages: number) => ({ day, data: { cottages, roads: 0, buildings: 0, grain: 0, trees: 0, hay: 0, prompts: 0 } });
let listed: ReturnType<typeof dayOf>[];

const headline = () => host.querySelector('.growth-line')!.textContent;
const slider = () => host.querySelector<HTMLInputElement>('input[type=range]')!;

async function spend(today: number) {
  act(() => useStore.setState({ snap: { ...useStore.getState().snap!, today } }));
  await settle();
}

beforeEach(() => {
  listed = [dayOf('2020-01-01', 1), dayOf('2020-01-02', 2), dayOf('2020-01-03', 3)];
  client.request.mockReset().mockImplementation(async (req: { op: string }) => (req.op === 'growth' ? structuredClone(listed) : {}));
  useStore.setState({ snap: { current_tolvet: 1, agents: [], petitions: [], settings: {}, today: 0 } as any });
});

describe('the growth page', () => {
  it('keeps the day the person chose when the days are asked for again', async () => {
    await act(async () => root.render(<GrowthPage />));
    await settle();
    expect(headline()).toBe('3 days recorded. Slide to see the village on 2020-01-03.');
    act(() => setValue(slider(), '1'));
    expect(headline()).toBe('3 days recorded. Slide to see the village on 2020-01-02.');
    // The village spends and a new day is written: the list comes again, longer.
    listed.push(dayOf('2020-01-04', 4));
    await spend(0.5);
    expect(client.request.mock.calls.filter(([r]) => r.op === 'growth')).toHaveLength(2);
    expect(headline()).toBe('4 days recorded. Slide to see the village on 2020-01-02.');
    expect(slider().value).toBe('1');
  });

  it('follows the newest day until one is chosen, and again when the chosen day is gone', async () => {
    await act(async () => root.render(<GrowthPage />));
    await settle();
    listed.push(dayOf('2020-01-04', 4));
    await spend(0.5);
    expect(headline()).toBe('4 days recorded. Slide to see the village on 2020-01-04.');
    act(() => setValue(slider(), '0'));
    expect(headline()).toBe('4 days recorded. Slide to see the village on 2020-01-01.');
    listed.shift();
    await spend(1);
    expect(headline()).toBe('3 days recorded. Slide to see the village on 2020-01-04.');
  });
});
