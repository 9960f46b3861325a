import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';

const calls: any[] = [];
let answers: Record<string, (req: any) => any> = {};
let listener: ((e: any) => void) | null = null;
const terminalLines: unknown[] = [];

vi.mock('../../../src/client/client', () => ({
  request: vi.fn(async (req: any) => {
    calls.push(req);
    const answer = answers[req.op];
    if (!answer) throw new Error(`unexpected ${req.op}`);
    return answer(req);
  }),
  subscribe: vi.fn((l: (e: any) => void) => {
    listener = l;
    return () => {};
  }),
  terminalFeed: { emit: (line: unknown) => terminalLines.push(line), on: () => () => {} },
}));

const { useStore } = await import('../../../src/store/store');
const { formatCount, formatDollars } = await import('../../../src/store/format');

function agent(id: number, tolvet: number, over: Record<string, unknown> = {}) {
  return {
    id, tolvet_id: tolvet, slug: `a${id}`, role: 'r', prompt: '', model: 'rehearsal', effort: null, tools: [], plot: id,
    is_mayor: false, merged: [], state: 'at_rest', state_label: 'At rest', activity: '', spend: { calls: 0, tokens: 0, cost: 0 },
    connected: true, own_keys: [], session_id: 1, ...over,
  };
}

function snapshot(over: Record<string, unknown> = {}) {
  return {
    tolvets: [{ id: 1, name: 'Elm' }, { id: 2, name: 'Oak' }],
    current_tolvet: 1,
    agents: [agent(1, 1, { is_mayor: true }), agent(2, 1), agent(3, 2, { is_mayor: true })],
    petitions: [], settings: { theme: 'parchment', time_of_day: 'clock', sandbox_mode: 'strict', default_model: 'rehearsal', daily_budget: 5 },
    today: 0, budget: 5, halted: false, stopped: false, busy: 0, last_call: null, recovered_from: null,
    catalog: [], villages: [], materials: [], built: [], models: [],
    ...over,
  };
}

const initial = useStore.getState();

beforeEach(() => {
  vi.useFakeTimers();
  calls.length = 0;
  useStore.setState({ ...initial, chats: {}, streams: {}, ribbons: [], building: {}, notesVersion: {} }, true);
  answers = {
    snapshot: () => snapshot(),
    chat: (req) => ({ session_id: 10, items: [{ id: '1:0', kind: 'human', text: 'hi', at: '' }], for: req.agent_id }),
  };
});
afterEach(() => {
  vi.useRealTimers();
});

const flush = async () => {
  for (let i = 0; i < 6; i++) await Promise.resolve();
};
const ops = () => calls.map((c) => c.op);

describe('start-up', () => {
  it('subscribes once, loads the snapshot, selects the Mayor and loads its chat, sets the theme', async () => {
    await useStore.getState().init();
    await flush();
    expect(ops()).toEqual(['snapshot', 'chat']);
    expect(useStore.getState().selected).toBe(1);
    expect(useStore.getState().camera).toBe('follow');
    expect(useStore.getState().chats[1].sessionId).toBe(10);
    expect(document.documentElement.dataset.theme).toBe('parchment');
    expect(listener).not.toBeNull();
  });

  it('a failed start shows its text and tries again after 2 seconds', async () => {
    answers.snapshot = () => {
      throw new Error('the engine is not ready');
    };
    await useStore.getState().init();
    expect(useStore.getState().error).toBe('the engine is not ready');
    answers.snapshot = () => snapshot();
    vi.advanceTimersByTime(2000);
    await flush();
    expect(useStore.getState().error).toBeNull();
    expect(useStore.getState().snap).not.toBeNull();
  });
});

describe('refresh', () => {
  it('marks agents new since the last snapshot as building, but none in the first', async () => {
    await useStore.getState().refresh();
    expect(useStore.getState().building).toEqual({});
    answers.snapshot = () => snapshot({ agents: [...snapshot().agents as any[], agent(9, 1)] });
    await useStore.getState().refresh();
    expect(Object.keys(useStore.getState().building)).toEqual(['9']);
  });

  it('a new current settlement moves the selection to its Mayor; a removed agent falls back too', async () => {
    await useStore.getState().refresh();
    useStore.setState({ selected: 2 });
    answers.snapshot = () => snapshot({ current_tolvet: 2 });
    await useStore.getState().refresh();
    expect(useStore.getState().selected).toBe(3);
    useStore.setState({ selected: 3 });
    answers.snapshot = () => snapshot({ current_tolvet: 2, agents: [agent(1, 1, { is_mayor: true })] });
    await useStore.getState().refresh();
    expect(useStore.getState().selected).toBeNull();
  });
  it('keeps the newer snapshot when an older answer comes back after it', async () => {
    const held: Array<(v: unknown) => void> = [];
    answers.snapshot = () => new Promise((resolve) => held.push(resolve));
    const first = useStore.getState().refresh();
    const second = useStore.getState().refresh();
    held[1](snapshot({ settings: { ...snapshot().settings, theme: 'ledger' } }));
    await second;
    held[0](snapshot({ settings: { ...snapshot().settings, theme: 'night' } }));
    await first;
    expect((useStore.getState().snap as any).settings.theme).toBe('ledger');
  });
});

describe('events', () => {
  it('appends chat items once, reloads on another session, ignores chats never loaded', async () => {
    await useStore.getState().refresh();
    await useStore.getState().loadChat(1);
    const reduce = useStore.getState().reduceEvent;
    const item = { id: '2:0', kind: 'text', text: 'reply', at: '' };
    reduce({ type: 'chat', agent_id: 1, session_id: 10, items: [item] });
    reduce({ type: 'chat', agent_id: 1, session_id: 10, items: [item] });
    expect(useStore.getState().chats[1].items.map((i) => i.id)).toEqual(['1:0', '2:0']);
    calls.length = 0;
    reduce({ type: 'chat', agent_id: 2, session_id: 10, items: [item] });
    expect(useStore.getState().chats[2]).toBeUndefined();
    reduce({ type: 'chat', agent_id: 1, session_id: 11, items: [item] });
    await flush();
    expect(calls).toEqual([{ op: 'chat', agent_id: 1 }]);
    expect(useStore.getState().chats[1].items.map((i) => i.id)).toEqual(['1:0']);
  });

  it('a burst of events within 60 ms costs one snapshot', async () => {
    const reduce = useStore.getState().reduceEvent;
    reduce({ type: 'roads' });
    reduce({ type: 'agents' });
    reduce({ type: 'settings' });
    vi.advanceTimersByTime(60);
    await flush();
    expect(ops()).toEqual(['snapshot']);
  });

  it('drops ribbons older than 4 seconds only when the next one arrives', () => {
    const reduce = useStore.getState().reduceEvent;
    reduce({ type: 'ribbon', from: 1, to: 2, kind: 'mail' });
    vi.advanceTimersByTime(4001);
    expect(useStore.getState().ribbons).toHaveLength(1);
    reduce({ type: 'ribbon', from: 2, to: 1, kind: 'mail' });
    const r = useStore.getState().ribbons;
    expect(r.map((x) => x.from)).toEqual([2]);
    expect(r[0].key).toBeGreaterThan(1);
  });

  it('patches the agent and the budget from state and spend events, and streams text until it ends', async () => {
    await useStore.getState().refresh();
    const reduce = useStore.getState().reduceEvent;
    reduce({ type: 'agent_state', agent_id: 2, state: 'thinking', label: 'Thinking', activity: 'reading', task_id: 7 });
    reduce({ type: 'spend', agent_id: 2, spend: { calls: 1, tokens: 50, cost: 0.01 }, today: 0.01, budget: 5, call: { agent: 'a2' } });
    reduce({ type: 'run', busy: 1, stopped: false, halted: false });
    const s = useStore.getState();
    const a2 = s.snap!.agents.find((a) => a.id === 2)!;
    expect([a2.state, a2.state_label, a2.activity, a2.spend.calls]).toEqual(['thinking', 'Thinking', 'reading', 1]);
    expect(s.snap!.agents.find((a) => a.id === 1)!.state).toBe('at_rest');
    expect([s.snap!.today, s.snap!.busy, s.tasks[2]]).toEqual([0.01, 1, 7]);
    reduce({ type: 'stream', agent_id: 2, session_id: 10, text: 'Hel' });
    reduce({ type: 'stream', agent_id: 2, session_id: 10, text: 'Hello' });
    expect(useStore.getState().streams[2].text).toBe('Hello');
    reduce({ type: 'stream_end', agent_id: 2 });
    expect(useStore.getState().streams[2]).toBeUndefined();
  });

  it('drops the streamed text of an agent that comes to rest without its end of stream', async () => {
    await useStore.getState().refresh();
    const reduce = useStore.getState().reduceEvent;
    for (const [state, label, kept] of [
      ['working', 'Working', true],
      ['waiting_on_you', 'Waiting on you', true],
      ['at_rest', 'At rest', false],
      ['halted', 'Halted (budget)', false],
    ] as const) {
      reduce({ type: 'stream', agent_id: 2, session_id: 10, text: 'Half of a rep' });
      reduce({ type: 'stream', agent_id: 1, session_id: 11, text: 'Other' });
      reduce({ type: 'agent_state', agent_id: 2, state, label, activity: '', task_id: null });
      expect(useStore.getState().streams[2]?.text, state).toBe(kept ? 'Half of a rep' : undefined);
      expect(useStore.getState().streams[1].text, state).toBe('Other');
    }
  });

  it('reloaded empties the chats, reloads the selected chat and refreshes soon', async () => {
    await useStore.getState().refresh();
    await useStore.getState().loadChat(1);
    useStore.setState({ selected: 1 });
    calls.length = 0;
    useStore.getState().reduceEvent({ type: 'reloaded' });
    expect(useStore.getState().chats).toEqual({});
    vi.advanceTimersByTime(60);
    await flush();
    expect(ops().sort()).toEqual(['chat', 'snapshot']);
  });

  it('notice shows a toast, terminal lines reach the feed, unknown types change nothing', () => {
    const before = useStore.getState();
    useStore.getState().reduceEvent({ type: 'mystery', agent_id: 1 });
    expect(useStore.getState()).toBe(before);
    useStore.getState().reduceEvent({ type: 'terminal', line: { id: 1 } });
    expect(terminalLines).toContainEqual({ id: 1 });
    useStore.getState().reduceEvent({ type: 'notice', text: 'Signed in.' });
    expect(useStore.getState().toast).toBe('Signed in.');
  });
});

describe('toast', () => {
  it('a second toast within 4.2 seconds stays a full 4.2 seconds', () => {
    const { setToast } = useStore.getState();
    setToast('one');
    vi.advanceTimersByTime(3000);
    setToast('two');
    vi.advanceTimersByTime(4199);
    expect(useStore.getState().toast).toBe('two');
    vi.advanceTimersByTime(1);
    expect(useStore.getState().toast).toBeNull();
  });

  it('one with more to read stays as long as it asks', () => {
    useStore.getState().setToast('a long notice', 12_000);
    vi.advanceTimersByTime(11_999);
    expect(useStore.getState().toast).toBe('a long notice');
    vi.advanceTimersByTime(1);
    expect(useStore.getState().toast).toBeNull();
  });
});

describe('say', () => {
  it('goes to the selected agent, else the Mayor', async () => {
    answers.say = () => ({ agent_id: 1 });
    await useStore.getState().refresh();
    useStore.setState({ selected: 'library' });
    await useStore.getState().say('hello');
    useStore.setState({ selected: 2 });
    await useStore.getState().say('hi two');
    expect(calls.filter((c) => c.op === 'say')).toEqual([
      { op: 'say', agent_id: 1, text: 'hello' },
      { op: 'say', agent_id: 2, text: 'hi two' },
    ]);
  });
});

describe('formats', () => {
  it.each([
    [999, '999'], [1499, '1k'], [1500, '2k'], [999_999, '1000k'], [1_240_000, '1.2M'], [2_000_000, '2.0M'],
  ])('formatCount(%d) is %s', (n, text) => {
    expect(formatCount(n)).toBe(text);
  });

  it('formatDollars', () => {
    expect(formatDollars(0.5)).toBe('$0.50');
    expect(formatDollars(12)).toBe('$12.00');
    expect(formatDollars(0.01234, 4)).toBe('$0.0123');
  });
});
