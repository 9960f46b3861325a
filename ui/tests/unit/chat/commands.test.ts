import { describe, expect, it } from 'vitest';
import { paletteRows, readAmount, runCommand, splitNewAgent, type CommandContext } from '../../../src/chat/commands';

const agents = [
  { id: 1, tolvet_id: 1, slug: 'mayor', role: 'Runs the wendle', is_mayor: true },
  { id: 2, tolvet_id: 1, slug: 'scribe', role: 'Writes', is_mayor: false },
  { id: 3, tolvet_id: 1, slug: 'scout', role: 'Looks around', is_mayor: false },
] as any[];

function context(fail?: string) {
  const sent: any[] = [];
  const toasts: string[] = [];
  const seen: string[] = [];
  const prompts: Array<{ title: string; label: string; value: string; onOk(text: string): void }> = [];
  const ctx: CommandContext = {
    request: async (req) => {
      sent.push(req);
      if (fail) throw new Error(fail);
      return req.op === 'create_agent' ? { agent_id: 44 } : {};
    },
    target: () => agents[1],
    agentsHere: () => agents,
    currentTolvet: () => 1,
    select: (id) => seen.push(`select ${id}`),
    setCamera: (m) => seen.push(`camera ${m}`),
    toast: (t) => toasts.push(t),
    ask: (title, label, value, onOk) => prompts.push({ title, label, value, onOk }),
    openPage: (k) => seen.push(`open ${k}`),
    placeCottage: (id) => seen.push(`place ${id}`),
  };
  return { ctx, sent, toasts, seen, prompts };
}

describe('palette', () => {
  it('lists commands by prefix while there is no space, and agents after an at-sign', () => {
    expect(paletteRows('/s', agents).map((r) => r.key)).toEqual(['/stop', '/session']);
    expect(paletteRows('/NEW', agents)[0]).toEqual({ key: '/new-agent', label: '/new-agent name — role', description: 'build a cottage for a new specialist' });
    expect(paletteRows('/stop now', agents)).toEqual([]);
    expect(paletteRows('@SC', agents).map((r) => [r.key, r.description])).toEqual([['@scribe', 'Writes'], ['@scout', 'Looks around']]);
    expect(paletteRows('@sc hi', agents)).toEqual([]);
    expect(paletteRows('hello', agents)).toEqual([]);
  });
});

describe('command arguments', () => {
  it.each([
    ['translator — Translates text between languages', 'translator', 'Translates text between languages'],
    ['translator -- Translates  text', 'translator', 'Translates text'],
    ['well-read', 'well-read', 'A helper.'],
    ['', '', 'A helper.'],
  ])('/new-agent %j gives %s / %s', (arg, name, role) => {
    expect(splitNewAgent(arg)).toEqual({ name, role });
  });

  it.each([['5.00', 5], ['$7.50', 7.5], ['.5', 0.5], ['five', null], ['', null], ['1e3', null]])('amount %j is %s', (arg, value) => {
    expect(readAmount(arg)).toBe(value);
  });
});

describe('running commands', () => {
  it('the stop command runs in capitals and with a word after it', async () => {
    for (const line of ['/STOP', '/stop now please']) {
      const t = context();
      await runCommand(line, t.ctx);
      expect(t.sent).toEqual([{ op: 'stop_all' }]);
      expect(t.toasts).toEqual([]);
    }
  });

  it('an unknown word says so and sends nothing', async () => {
    const t = context();
    await runCommand('/dance wildly', t.ctx);
    expect(t.toasts).toEqual(['No such command: /dance']);
    expect(t.sent).toEqual([]);
  });

  it('/new-agent creates, starts placing the cottage and explains; without a name it shows the example', async () => {
    const t = context();
    await runCommand('/new-agent translator — Translates text', t.ctx);
    expect(t.sent).toEqual([{ op: 'create_agent', name: 'translator', role: 'Translates text' }]);
    expect(t.seen).toEqual(['place 44']);
    expect(t.toasts).toEqual(["Choose where TRANSLATOR's cottage will stand."]);
    const empty = context();
    await runCommand('/new-agent', empty.ctx);
    expect(empty.sent).toEqual([]);
    expect(empty.toasts).toEqual(['/new-agent translator — Translates text between languages']);
  });

  it('/remove asks for the typed name, then removes keeping nothing; a wrong name sends nothing', async () => {
    const t = context();
    await runCommand('/remove Scout', t.ctx);
    expect(t.sent).toEqual([]);
    expect(t.prompts.map((p) => [p.title, p.label, p.value])).toEqual([["Pull down SCOUT's cottage?", 'Type the name to confirm', '']]);
    t.prompts[0].onOk('scot');
    await Promise.resolve();
    expect(t.sent).toEqual([]);
    await runCommand('/remove scout', t.ctx);
    t.prompts[1].onOk('SCOUT');
    await new Promise((r) => setTimeout(r, 0));
    expect(t.sent).toEqual([{ op: 'remove_agent', agent_id: 3, keep: { notes: false, files: false, chats: false } }]);
    expect(t.toasts).toEqual(['The cottage has been taken down.']);
    const none = context();
    await runCommand('/remove nobody', none.ctx);
    expect(none.sent).toEqual([]);
    expect(none.toasts).toEqual(['Nobody called nobody']);
  });

  it('budget, raise, session, model, time of day and views', async () => {
    const t = context();
    await runCommand('/budget $5.00', t.ctx);
    await runCommand('/raise 7.5', t.ctx);
    await runCommand('/session', t.ctx);
    await runCommand('/model gpt-x', t.ctx);
    await runCommand('/night', t.ctx);
    await runCommand('/found Birch', t.ctx);
    await runCommand('/library', t.ctx);
    await runCommand('/ledger', t.ctx);
    expect(t.sent).toEqual([
      { op: 'save_settings', patch: { daily_budget: 5 } },
      { op: 'raise_today', amount: 7.5 },
      { op: 'new_session', agent_id: 2 },
      { op: 'update_agent', agent_id: 2, model: 'gpt-x' },
      { op: 'save_settings', patch: { time_of_day: 'night' } },
      { op: 'found_tolvet', name: 'Birch' },
    ]);
    expect(t.toasts).toEqual(['Daily budget set.', "Today's purse is fuller.", 'A fresh page for SCRIBE.', 'SCRIBE now thinks with gpt-x.']);
    expect(t.seen).toEqual(['camera realm', 'select library', 'open ledger']);
  });

  it('a failing command shows the engine sentence unchanged', async () => {
    const t = context('the Mayor stays');
    await runCommand('/remove mayor', t.ctx);
    t.prompts[0].onOk('mayor');
    await new Promise((r) => setTimeout(r, 0));
    expect(t.toasts).toEqual(['the Mayor stays']);
    await runCommand('/stop', t.ctx);
    expect(t.toasts).toEqual(['the Mayor stays', 'the Mayor stays']);
  });
});
