import { describe, expect, it } from 'vitest';
import { buildAgent, keyProviderFor, slugOf, type BuildContext, type BuildInput } from '../../../src/agents/newAgent';

describe('slug of a name', () => {
  it.each([
    ['  Travel Agent!!! ', 'travel-agent'],
    ['translator', 'translator'],
    ['Ünïcode Tëst', 'n-code-t-st'],
    ['a -- b', 'a----b'],
    ['--x--', 'x'],
    ['R2-D2', 'r2-d2'],
    ['!!! ...', ''],
    ['', ''],
  ])('%j → %j', (name, slug) => {
    expect(slugOf(name)).toBe(slug);
  });
});

describe('own-key provider', () => {
  const models = [
    { id: 'claude-sonnet', provider: 'anthropic' },
    { id: 'gpt-5', provider: 'openai' },
    { id: 'llama', provider: 'ollama' },
  ];
  it('offers a key for Anthropic and OpenAI models only', () => {
    expect(keyProviderFor(models, 'claude-sonnet')).toBe('anthropic');
    expect(keyProviderFor(models, 'gpt-5')).toBe('openai');
    expect(keyProviderFor(models, 'llama')).toBeNull();
    expect(keyProviderFor(models, 'missing')).toBeNull();
  });
});

function context(fail: Record<string, string> = {}) {
  const sent: any[] = [];
  const seen: string[] = [];
  const ctx: BuildContext = {
    request: async (req) => {
      sent.push(req);
      if (fail[req.op]) throw new Error(fail[req.op]);
      return req.op === 'create_agent' ? { agent_id: 44 } : { stored: true };
    },
    toast: (t) => seen.push(`toast ${t}`),
    select: (id) => seen.push(`select ${id}`),
    placeCottage: (id) => seen.push(`place ${id}`),
  };
  return { ctx, sent, seen };
}

const input = (more: Partial<BuildInput> = {}): BuildInput => ({ name: ' Travel Agent!! ', role: '  ', model: 'rehearsal', keyProvider: null, key: '', ...more });

describe('building a new agent', () => {
  it('builds with the slug and a default role, then starts placing its cottage', async () => {
    const { ctx, sent, seen } = context();
    expect(await buildAgent(input(), ctx)).toBe(true);
    expect(sent).toEqual([{ op: 'create_agent', name: 'travel-agent', role: 'A helper.', model: 'rehearsal' }]);
    expect(seen).toEqual(['place 44', "toast Choose where TRAVEL-AGENT's cottage will stand.", 'select 44']);
  });

  it('stores an offered key, trimmed', async () => {
    const { ctx, sent } = context();
    await buildAgent(input({ role: ' Books trips ', keyProvider: 'anthropic', key: '  sk-ant-1  ' }), ctx);
    expect(sent).toEqual([
      { op: 'create_agent', name: 'travel-agent', role: 'Books trips', model: 'rehearsal' },
      { op: 'agent_key', agent_id: 44, provider: 'anthropic', key: 'sk-ant-1' },
    ]);
  });

  it('sends no key when none is offered or the field is blank', async () => {
    for (const more of [{ keyProvider: null, key: 'sk-typed-earlier' }, { keyProvider: 'openai', key: '   ' }]) {
      const { ctx, sent } = context();
      await buildAgent(input(more), ctx);
      expect(sent.map((r) => r.op)).toEqual(['create_agent']);
    }
  });

  it('still starts the placement when the key is refused, so the agent is never left without a cottage', async () => {
    const { ctx, seen } = context({ agent_key: "that key doesn't work" });
    expect(await buildAgent(input({ keyProvider: 'openai', key: 'sk-bad' }), ctx)).toBe(true);
    expect(seen).toEqual([
      'place 44',
      "toast TRAVEL-AGENT is built, but its key didn't work: that key doesn't work. It uses the shared key for now.",
      'select 44',
    ]);
  });

  it('keeps the dialog open when the build fails, and places nothing', async () => {
    const { ctx, seen } = context({ create_agent: 'an agent called travel-agent already lives here' });
    expect(await buildAgent(input({ keyProvider: 'openai', key: 'sk-1' }), ctx)).toBe(false);
    expect(seen).toEqual(['toast an agent called travel-agent already lives here']);
  });

  it('asks for a name when the slug is empty', async () => {
    const { ctx, sent, seen } = context();
    expect(await buildAgent(input({ name: '?!' }), ctx)).toBe(false);
    expect(sent).toEqual([]);
    expect(seen).toEqual(['toast Give the new agent a name.']);
  });
});
