import { act } from 'react';
import { beforeEach, describe, expect, it, vi } from 'vitest';

const client = vi.hoisted(() => ({ request: vi.fn(), onMac: true }));

vi.mock('../../../src/client/client', async () => (await import('../support/dom')).clientModule(client));

import { useStore } from '../../../src/store/store';
import { ChatTab } from '../../../src/chat/ChatTab';
import { answerByOp, freshRootEachTest, host, root, settle } from '../support/dom';

freshRootEachTest();

const sent: any[] = [];
let attachments: Array<{ id: number; name: string; kind: string; readable: boolean }> = [];

const agent = {
  id: 2, tolvet_id: 1, slug: 'bob', role: 'helps', prompt: '', model: 'claude-sonnet', effort: null, tools: [], plot: 1,
  is_mayor: false, merged: [], state: 'at_rest', state_label: 'at rest', activity: '', spend: { calls: 0, tokens: 0, cost: 0 },
  connected: true, own_keys: [], session_id: 1,
} as any;

const item = (id: string, kind: string, text: string) => ({ id, kind, at: '2026-06-01T12:00:00Z', text });
const setItems = (items: ReturnType<typeof item>[]) =>
  act(() => useStore.setState({ chats: { [agent.id]: { items } } as any }));
const asked = () => sent.filter((r) => r.op === 'attachments').length;
const shown = () => [...host.querySelectorAll('.chat-line button.link')].map((b) => b.textContent);

beforeEach(() => {
  sent.length = 0;
  attachments = [];
  globalThis.ResizeObserver ??= class {
    observe() {}
    unobserve() {}
    disconnect() {}
  } as unknown as typeof ResizeObserver;
  answerByOp(client.request, sent, () => ({ attachments: () => attachments, projects: () => [] }));
  useStore.setState({ snap: { current_tolvet: 1, agents: [agent], models: [], petitions: [] } as any, streams: {}, tasks: {} });
});

describe('the Attachments row', () => {
  it('asks again when the human says something, and not for the agent\'s words or a stream', async () => {
    setItems([item('m1', 'human', 'hello'), item('m2', 'text', 'hi there')]);
    await act(async () => root.render(<ChatTab agent={agent} />));
    await settle();
    expect(asked()).toBe(1);

    // The agent answers and streams: nothing new can have been attached.
    setItems([item('m1', 'human', 'hello'), item('m2', 'text', 'hi there'), item('m3', 'text', 'more')]);
    act(() => useStore.setState({ streams: { [agent.id]: { text: 'writing' } } as any }));
    await settle();
    expect(asked()).toBe(1);

    // A message of the human with a file: the row shows it at once.
    attachments = [{ id: 9, name: 'harvest-notes.txt', kind: 'text', readable: true }];
    setItems([item('m1', 'human', 'hello'), item('m2', 'text', 'hi there'), item('m3', 'text', 'more'), item('m4', 'human', 'have a look')]);
    await settle();
    expect(asked()).toBe(2);
    expect(shown()).toContain('harvest-notes.txt');
  });
});
