import { act } from 'react';
import { beforeEach, describe, expect, it, vi } from 'vitest';

const client = vi.hoisted(() => ({ request: vi.fn(), onMac: true }));

vi.mock('../../../src/client/client', async () => (await import('../support/dom')).clientModule(client));

// The chat tab is tested on its own; here it only stands in the pane.
vi.mock('../../../src/chat/ChatTab', () => ({ ChatTab: () => <div className="chat-stub" /> }));

import { useStore } from '../../../src/store/store';
import { Inspector } from '../../../src/agents/AgentPanel';
import { PromptDialog } from '../../../src/frame/PromptDialog';
import { button, buttons, freshRootEachTest, host, root, setValue, settle } from '../support/dom';

freshRootEachTest();

const agent = (id: number, slug: string, more: Record<string, unknown> = {}) => ({
  id, tolvet_id: 1, slug, role: `${slug} role`, prompt: '', model: 'claude-sonnet', effort: null, tools: ['mail', 'notes'], plot: 0,
  is_mayor: false, merged: [], state: 'at_rest', state_label: 'at rest', activity: '', spend: { calls: 0, tokens: 0, cost: 0 },
  connected: true, own_keys: [], session_id: 1, ...more,
});

const snapshot = () => ({
  current_tolvet: 1,
  tolvets: [{ id: 1, name: 'Orvane' }],
  agents: [agent(1, 'mayor', { is_mayor: true }), agent(2, 'bob'), agent(3, 'ann', { model: 'gpt-mini' })],
  models: [
    { id: 'claude-sonnet', provider: 'anthropic', price: { input: 3, output: 15 }, note: '' },
    { id: 'gpt-mini', provider: 'openai', price: { input: 1, output: 2 }, note: '' },
  ],
  petitions: [], settings: {}, today: 0, budget: 5, library_count: 2,
}) as any;

const hasButton = (label: string) => buttons().some((b) => b.textContent === label);
const sent = (op: string) => client.request.mock.calls.map(([r]) => r).filter((r) => r.op === op);

async function answerPrompt(text: string) {
  const input = host.querySelector('.modal input') as HTMLInputElement;
  await act(async () => setValue(input, text));
  await act(async () => button('Very well').click());
  await settle();
}

async function show(selected: number | string) {
  useStore.setState({ snap: snapshot(), selected, rightTab: 'chat', notesVersion: {}, modal: null, chats: {} });
  await act(async () => root.render(<><Inspector /><PromptDialog /></>));
  await settle();
}

beforeEach(() => {
  client.onMac = true;
  client.request.mockReset();
  client.request.mockImplementation(async (req: { op: string }) => {
    if (req.op === 'chat') return { session_id: 1, items: [] };
    if (req.op === 'notes') return { body: 'first notes' };
    if (req.op === 'remove_agent') return (req as any).keep ? {} : { ask: { notes_chars: 5, files: 1, chats: 2 } };
    if (req.op === 'merge_preview') return { role: 'both', tools: ['mail', 'notes'], notes_added_chars: 7, files_moved: 1 };
    if (req.op === 'archive' || req.op === 'library' || req.op === 'attachments') return [];
    return {};
  });
});

describe('the agent pane', () => {
  it("the Mayor's pane has no MERGE… and no Remove cottage, and offers building cottages", async () => {
    await show(1);
    expect(hasButton('MERGE…')).toBe(false);
    await act(async () => button('details ▾').click());
    expect(hasButton('details ▴')).toBe(true);
    expect(hasButton('Remove cottage')).toBe(false);
    expect(host.textContent).toContain('builds new cottages');
    expect((host.querySelector('select[id^=effort]') as HTMLSelectElement).options[0].text).toBe('medium (default)');
  });

  it('another agent can merge and be removed; off the Mac neither merges nor changes tools', async () => {
    await show(2);
    expect(hasButton('MERGE…')).toBe(true);
    await act(async () => button('details ▾').click());
    expect(hasButton('Remove cottage')).toBe(true);
    expect(host.textContent).not.toContain('builds new cottages');
    expect((host.querySelector('select[id^=effort]') as HTMLSelectElement).options[0].text).toBe('low (default)');

    client.onMac = false;
    await show(3);
    expect(hasButton('MERGE…')).toBe(false);
    await act(async () => button('details ▾').click());
    expect(host.textContent).toContain("An agent's tools are changed on the Mac.");
    expect(host.textContent).toContain("An agent's key is set on the Mac.");
    expect([...host.querySelectorAll('input[type=checkbox]')].every((b) => (b as HTMLInputElement).disabled)).toBe(true);
  });

  it('a tool box sends the whole new list, and the role is sent when it changed on leaving the field', async () => {
    await show(2);
    await act(async () => button('details ▾').click());
    const shell = [...host.querySelectorAll('label.insp-tool')].find((l) => l.textContent === 'shell (sandboxed)')!.querySelector('input')!;
    await act(async () => shell.click());
    expect(sent('update_agent')).toEqual([{ op: 'update_agent', agent_id: 2, tools: ['mail', 'notes', 'shell'] }]);
    const role = host.querySelector('#role-2') as HTMLInputElement;
    await act(async () => {
      role.focus();
      role.blur();
    });
    expect(sent('update_agent')).toHaveLength(1);
    await act(async () => {
      role.focus();
      setValue(role, 'writes posts');
      role.blur();
    });
    expect(sent('update_agent')[1]).toEqual({ op: 'update_agent', agent_id: 2, role: 'writes posts' });
  });

  it('the own key is saved trimmed and the field emptied; the toast names the provider', async () => {
    await show(3);
    await act(async () => button('details ▾').click());
    expect(host.textContent).toContain('OpenAI key');
    const field = host.querySelector('input[type=password]') as HTMLInputElement;
    expect(field.placeholder).toBe('Give it its own key');
    expect(button('Save').disabled).toBe(true);
    await act(async () => setValue(field, '  sk-test  '));
    await act(async () => button('Save').click());
    await settle();
    expect(sent('agent_key')).toEqual([{ op: 'agent_key', agent_id: 3, provider: 'openai', key: 'sk-test' }]);
    expect(useStore.getState().toast).toBe('ANN has its own OpenAI key.');
    expect(field.value).toBe('');
    expect(hasButton('Remove')).toBe(false);
  });

  it.each<[string, string, unknown]>([
    ['names notes and files: keeps those, not chats', 'notes and files', { notes: true, files: true, chats: false }],
    ['says none: keeps nothing', 'none', { notes: false, files: false, chats: false }],
    ['keeps the prefilled all', 'all', { notes: true, files: true, chats: true }],
  ])('removing a cottage that %s', async (_name, answer, keep) => {
    await show(2);
    await act(async () => button('details ▾').click());
    await act(async () => button('Remove cottage').click());
    expect(host.querySelector('.modal-title')?.textContent).toBe("Pull down BOB's cottage?");
    await answerPrompt('Bob');
    expect(sent('remove_agent')).toEqual([{ op: 'remove_agent', agent_id: 2 }]);
    expect(host.querySelector('.modal-title')?.textContent).toBe('Keep anything from BOB?');
    expect(host.querySelector('.modal-label')?.textContent).toBe('notes files chats — type all, notes, files, chats, or none');
    expect((host.querySelector('.modal input') as HTMLInputElement).value).toBe('all');
    await answerPrompt(answer);
    expect(sent('remove_agent')[1]).toEqual({ op: 'remove_agent', agent_id: 2, keep });
    expect(useStore.getState().toast).toBe('The cottage has been taken down.');
  });

  it('a wrong name in the first prompt sends nothing', async () => {
    await show(2);
    await act(async () => button('details ▾').click());
    await act(async () => button('Remove cottage').click());
    await answerPrompt('bobby');
    expect(sent('remove_agent')).toEqual([]);
  });

  it('the merge panel previews, names their model when shared, and selects the merged agent', async () => {
    useStore.setState({ snap: snapshot() });
    await show(2);
    await act(async () => button('MERGE…').click());
    await settle();
    expect(sent('merge_preview')[0]).toEqual({ op: 'merge_preview', keep_id: 2, absorb_id: 3, name: 'bob' });
    const text = host.querySelector('.merge-list')!.textContent!;
    expect(text).toContain('One house doing both jobs: both; tools: mail, notes.');
    expect(text).toContain('Runs on claude-sonnet, the more capable of claude-sonnet and gpt-mini.');
    expect(text).toContain('7 note characters and 1 file(s) move into the merged house.');
    client.request.mockImplementation(async (req: { op: string }) => (req.op === 'merge_agents' ? { id: 2, slug: 'bob' } : req.op === 'chat' ? { session_id: 1, items: [] } : {}));
    await act(async () => button('MERGE').click());
    await settle();
    expect(sent('merge_agents')).toEqual([{ op: 'merge_agents', keep_id: 2, absorb_id: 3, name: 'bob' }]);
    expect(useStore.getState().toast).toBe('@ann has moved in with @bob: one house, both jobs.');
    expect(host.querySelector('.merge-panel')).toBeNull();
  });

  it('merging waits while either agent works', async () => {
    const snap = snapshot();
    snap.agents[2].state = 'working';
    snap.agents[2].model = 'claude-sonnet';
    useStore.setState({ snap, selected: 2 });
    await act(async () => root.render(<Inspector />));
    await act(async () => button('MERGE…').click());
    await settle();
    expect(host.textContent).toContain('Wait until both are quiet.');
    expect(host.textContent).toContain('the more capable of their model.');
    expect(button('MERGE').disabled).toBe(true);
  });

  it('an event does not overwrite notes being edited; unedited notes load again', async () => {
    await show(2);
    await act(async () => button('NOTES').click());
    await settle();
    const area = host.querySelector('.notes-tab textarea') as HTMLTextAreaElement;
    expect(area.value).toBe('first notes');
    client.request.mockImplementation(async (req: { op: string }) => (req.op === 'notes' ? { body: 'agent wrote' } : {}));
    await act(async () => useStore.getState().reduceEvent({ type: 'notes', agent_id: 2 }));
    await settle();
    expect(area.value).toBe('agent wrote');
    await act(async () => setValue(area, 'my edit'));
    await act(async () => useStore.getState().reduceEvent({ type: 'notes', agent_id: 2 }));
    await settle();
    expect(area.value).toBe('my edit');
    await act(async () => {
      area.focus();
      area.blur();
    });
    await settle();
    expect(sent('set_notes')).toEqual([{ op: 'set_notes', agent_id: 2, body: 'my edit' }]);
  });

  it('the archive searches 150 ms after typing and opens one session', async () => {
    vi.useFakeTimers();
    client.request.mockImplementation(async (req: { op: string; query?: string; session_id?: number }) => {
      if (req.op === 'archive') return req.query ? [] : [{ id: 7, agent_id: 2, started_at: '2026-01-02T10:00:00', title: '', count: 4 }];
      if (req.op === 'chat') return { session_id: req.session_id ?? 1, items: [{ id: '1', kind: 'human', at: '2026-01-02T10:00:00', text: 'hello there' }] };
      return {};
    });
    await show(2);
    await act(async () => button('ARCHIVE').click());
    await act(async () => vi.advanceTimersByTime(150));
    await settle();
    expect(host.querySelector('.archive-row i')?.textContent).toBe('untitled');
    expect(host.querySelector('.archive-row')!.textContent).toContain('· 4 entries');
    const search = host.querySelector('input[type=search]') as HTMLInputElement;
    await act(async () => setValue(search, 'zebra'));
    await act(async () => vi.advanceTimersByTime(100));
    expect(sent('archive').filter((r) => r.query === 'zebra')).toEqual([]);
    await act(async () => vi.advanceTimersByTime(50));
    await settle();
    expect(sent('archive').filter((r) => r.query === 'zebra')).toHaveLength(1);
    expect(host.textContent).toContain('Nothing in the archive matches.');
    await act(async () => setValue(search, ''));
    await act(async () => vi.advanceTimersByTime(150));
    await settle();
    await act(async () => (host.querySelector('.archive-row') as HTMLButtonElement).click());
    await settle();
    expect(sent("chat").slice(-1)[0]).toEqual({ op: 'chat', agent_id: 2, session_id: 7 });
    expect(host.textContent).toContain('hello there');
    expect(hasButton('edit')).toBe(false);
    await act(async () => button('← the archive').click());
    expect(host.querySelector('.archive-row')).not.toBeNull();
  });
});

describe('the library', () => {
  const notes = [
    { id: 4, tolvet_id: 1, title: '<b>Facts</b>', body: 'x'.repeat(200), tags: 'bevy, facts', author: 'news-watcher', created_at: '2026-01-02T10:00:00' },
    { id: 5, tolvet_id: 1, title: 'Short', body: 'tiny', tags: '', author: 'mayor', created_at: '2026-01-02T11:00:00' },
  ];

  it('in the inspector: heading, search after 120 ms, text only, one note open at a time', async () => {
    vi.useFakeTimers();
    client.request.mockImplementation(async (req: { op: string; query?: string }) => (req.op === 'library' ? (req.query ? [] : notes) : {}));
    await show('library');
    expect(host.textContent).toContain('THE LIBRARY');
    expect(host.textContent).toContain('2 notes');
    expect(host.textContent).toContain('The notice board of Orvane.');
    await act(async () => vi.advanceTimersByTime(119));
    expect(sent('library')).toEqual([]);
    await act(async () => vi.advanceTimersByTime(1));
    await settle();
    expect(sent('library')).toEqual([{ op: 'library', query: '' }]);
    const rows = () => [...host.querySelectorAll('.lib-note')] as HTMLElement[];
    expect(rows()[0].querySelector('.lib-note-title')!.textContent).toBe('#4 <b>Facts</b>');
    expect(host.querySelector('b')).toBeNull();
    expect(rows()[0].querySelector('.lib-note-by')!.textContent).toBe('filed by NEWS-WATCHER · bevy, facts');
    expect(rows()[0].querySelector('.lib-note-body')!.textContent).toBe(`${'x'.repeat(110)}…`);
    expect(rows()[1].querySelector('.lib-note-body')!.textContent).toBe('tiny…');
    await act(async () => rows()[0].click());
    expect(rows()[0].querySelector('.lib-note-body')!.textContent).toBe('x'.repeat(200));
    await act(async () => rows()[1].click());
    expect(rows()[0].querySelector('.lib-note-body')!.textContent).toBe(`${'x'.repeat(110)}…`);
    expect(rows()[1].querySelector('.lib-note-body')!.textContent).toBe('tiny');
    await act(async () => rows()[1].click());
    expect(rows()[1].querySelector('.lib-note-body')!.textContent).toBe('tiny…');

    const search = host.querySelector('input[type=search]') as HTMLInputElement;
    await act(async () => setValue(search, 'zz'));
    await act(async () => vi.advanceTimersByTime(120));
    await settle();
    expect(host.textContent).toContain('Nothing on the board matches.');
    await act(async () => useStore.setState({ libraryVersion: useStore.getState().libraryVersion + 1 }));
    await act(async () => vi.advanceTimersByTime(120));
    await settle();
    expect(sent('library')).toHaveLength(3);

    await act(async () => button('WENDLE').click());
    expect(useStore.getState().selected).toBe(1);
  });
});
