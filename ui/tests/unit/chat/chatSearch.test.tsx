import { act } from 'react';
import { beforeEach, describe, expect, it, vi } from 'vitest';

const client = vi.hoisted(() => ({ request: vi.fn(), onMac: true }));

vi.mock('../../../src/client/client', async () => (await import('../support/dom')).clientModule(client));

import { useStore } from '../../../src/store/store';
import { ChatTab, SEARCH_DELAY_MS } from '../../../src/chat/ChatTab';
import { answerByOp, freshRootEachTest, host, root, setValue, settle } from '../support/dom';

freshRootEachTest();

const sent: any[] = [];
// The answers of the searches, by query; a query without one waits until the test answers it.
const waiting = new Map<string, (hits: unknown) => void>();
let answers: Record<string, unknown> = {};

const agent = {
  id: 2, tolvet_id: 1, slug: 'bob', role: 'helps', prompt: '', model: 'claude-sonnet', effort: null, tools: [], plot: 1,
  is_mayor: false, merged: [], state: 'at_rest', state_label: 'at rest', activity: '', spend: { calls: 0, tokens: 0, cost: 0 },
  connected: true, own_keys: [], session_id: 1,
} as any;

const hit = (id: number, text: string) => ({ kind: 'message', id, text });
const searches = () => sent.filter((r) => r.op === 'search').map((r) => r.query);
const shown = () => [...host.querySelectorAll('.chat-line .muted')].map((d) => d.textContent);
const box = () => host.querySelector('input[type=search]') as HTMLInputElement;
const typeKeys = async (text: string, gap: number) => {
  for (let i = 1; i <= text.length; i++) {
    await act(async () => setValue(box(), text.slice(0, i)));
    await act(async () => vi.advanceTimersByTime(gap));
  }
};

beforeEach(async () => {
  sent.length = 0;
  waiting.clear();
  answers = {};
  globalThis.ResizeObserver ??= class {
    observe() {}
    unobserve() {}
    disconnect() {}
  } as unknown as typeof ResizeObserver;
  answerByOp(client.request, sent, () => ({
    attachments: () => [],
    projects: () => [],
    search: (req) => (req.query in answers ? answers[req.query] : new Promise((done) => waiting.set(req.query, done))),
  }));
  useStore.setState({
    snap: { current_tolvet: 1, agents: [agent], models: [], petitions: [] } as any,
    streams: {},
    tasks: {},
    chats: { [agent.id]: { items: [] } } as any,
  });
  vi.useFakeTimers();
  await act(async () => root.render(<ChatTab agent={agent} />));
  await settle();
});

describe('the chat\'s search box', () => {
  it('asks once typing pauses, for the whole text typed', async () => {
    answers = { turnip: [hit(7, 'a quaint turnip fair')] };
    // Keys closer together than the pause: nothing is asked while they come.
    await typeKeys('turnip', SEARCH_DELAY_MS - 1);
    expect(searches()).toEqual([]);
    await act(async () => vi.advanceTimersByTime(1));
    await settle();
    expect(searches()).toEqual(['turnip']);
    expect(shown()).toEqual(['message: a quaint turnip fair']);

    // Emptied, it shows nothing and asks nothing, however long it waits.
    await act(async () => setValue(box(), ''));
    await act(async () => vi.advanceTimersByTime(10 * SEARCH_DELAY_MS));
    await settle();
    expect(shown()).toEqual([]);
    expect(searches()).toEqual(['turnip']);
  });

  it('shows the answer to what the box holds, not one to an earlier text that comes late', async () => {
    answers = { parsnip: [hit(9, 'golden parsnip')] };
    await act(async () => setValue(box(), 'turnip'));
    await act(async () => vi.advanceTimersByTime(SEARCH_DELAY_MS));
    await act(async () => setValue(box(), 'parsnip'));
    await act(async () => vi.advanceTimersByTime(SEARCH_DELAY_MS));
    await settle();
    expect(searches()).toEqual(['turnip', 'parsnip']);
    expect(shown()).toEqual(['message: golden parsnip']);
    await act(async () => waiting.get('turnip')!([hit(7, 'a quaint turnip fair')]));
    await settle();
    expect(shown()).toEqual(['message: golden parsnip']);
  });
});
