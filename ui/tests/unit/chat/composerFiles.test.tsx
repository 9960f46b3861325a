import { act } from 'react';
import { beforeEach, describe, expect, it, vi } from 'vitest';

const client = vi.hoisted(() => ({ request: vi.fn(), onMac: true }));

vi.mock('../../../src/client/client', async () => (await import('../support/dom')).clientModule(client));

import { useStore } from '../../../src/store/store';
import { Composer } from '../../../src/chat/Composer';
import { addressee } from '../../../src/chat/commands';
import { ATTACHED } from '../../../src/common/events';
import { answerByOp, freshRootEachTest, host, root, settle, type } from '../support/dom';

freshRootEachTest();

const base = {
  role: '', prompt: '', model: 'claude-sonnet', effort: null, tools: [], plot: 0, merged: [], state: 'at_rest',
  state_label: 'at rest', activity: '', spend: { calls: 0, tokens: 0, cost: 0 }, connected: true, own_keys: [], session_id: 1,
};
const mayor = { ...base, id: 1, tolvet_id: 1, slug: 'mayor', is_mayor: true } as any;
const typewriter = { ...base, id: 2, tolvet_id: 1, slug: 'typewriter', is_mayor: false } as any;
const scout = { ...base, id: 7, tolvet_id: 2, slug: 'scout', is_mayor: false } as any;
const fox = { ...base, id: 3, tolvet_id: 1, slug: 'fox', is_mayor: false, placed: false } as any;
const tolvets = [{ id: 1, name: 'Ashford' }, { id: 2, name: 'Brook' }] as any[];

const sent: any[] = [];
const sends = () => sent.filter((r) => r.op === 'say' || r.op === 'attach');
let nextId = 40;
const attachedTo: number[] = [];
const onAttached = (e: Event) => attachedTo.push((e as CustomEvent).detail);

beforeEach(() => {
  sent.length = 0;
  attachedTo.length = 0;
  nextId = 40;
  answerByOp(client.request, sent, () => ({
    attach: () => ({ id: nextId++ }),
    chat: () => ({ items: [] }),
    say: (req) => {
      if (/^@nobody\b/.test(req.text)) throw new Error('nobody called @nobody lives here');
      return { agent_id: 2 };
    },
  }));
  useStore.setState({ snap: { current_tolvet: 1, tolvets, agents: [mayor, typewriter, scout, fox], models: [], petitions: [] } as any, selected: null, toast: null } as any);
  window.addEventListener(ATTACHED, onAttached);
  return () => window.removeEventListener(ATTACHED, onAttached);
});

const field = () => host.querySelector('input[aria-label="Message"]') as HTMLInputElement;
const attachedLine = () => host.querySelector('.composer-files')?.textContent ?? null;

async function choose(names: string[]) {
  const chooser = host.querySelector('input[type="file"]') as HTMLInputElement;
  const files = names.map((n) => new File([`notes of ${n}`], n, { type: 'text/plain' }));
  Object.defineProperty(chooser, 'files', { value: files, configurable: true });
  await act(async () => chooser.dispatchEvent(new Event('change', { bubbles: true })));
}

// Sends `text` with Enter and waits until the message has gone or been refused; reading a file is
// a browser task rather than a promise turn, so the wait lets tasks run until then.
async function sendLine(text: string) {
  type(field(), text);
  await act(async () => field().dispatchEvent(new KeyboardEvent('keydown', { key: 'Enter', bubbles: true })));
  const done = () => sent.some((r) => r.op === 'say') || useStore.getState().toast !== null;
  for (let i = 0; i < 50 && !done(); i++) await act(async () => new Promise((r) => setTimeout(r, 0)));
  expect(done()).toBe(true);
  await settle();
}

describe('the composer\'s files', () => {
  it.each([
    ['"@name …" to the addressed agent', '@typewriter please read the attached note', null, 2, null],
    ['"@place/name …" to another settlement\'s agent', '@brook/scout please read the attached note', null, 7, null],
    ['a message to the selected agent', 'please read the attached note', 2, 2, 2],
  ])('go with %s, and the Attached line clears', async (_what, line, selected, owner, agentId) => {
    useStore.setState({ selected } as any);
    await act(async () => root.render(<Composer />));
    await choose(['harvest.txt', 'ledger.txt']);
    expect(attachedLine()).toContain('harvest.txt, ledger.txt');

    await sendLine(line);

    const uploads = sent.filter((r) => r.op === 'attach');
    expect(uploads.map((r) => [r.agent_id, r.name])).toEqual([[owner, 'harvest.txt'], [owner, 'ledger.txt']]);
    expect(sent.filter((r) => r.op === 'say')).toEqual([{ op: 'say', agent_id: agentId, text: line, attachments: [40, 41] }]);
    expect(attachedLine()).toBeNull();
    expect(field().value).toBe('');
    expect(attachedTo).toEqual([owner]);
  });

  it.each([
    ['nobody has the name', '@nobody please read this', null, 'nobody called @nobody lives here'],
    ['nothing follows the name', '@typewriter', null, 'say something after the name'],
    ['the named agent\'s cottage waits to be placed', '@fox please read this', null, "this agent's cottage hasn't been placed in the village yet; place it first"],
    ['the selected agent\'s cottage waits to be placed', 'please read this', 3, "this agent's cottage hasn't been placed in the village yet; place it first"],
  ])('stay unsent, with the text, when %s', async (_why, line, selected, refusal) => {
    useStore.setState({ selected } as any);
    await act(async () => root.render(<Composer />));
    await choose(['harvest.txt']);
    await sendLine(line);

    expect(sends()).toEqual([]);
    expect(attachedLine()).toContain('harvest.txt');
    expect(field().value).toBe(line);
    expect(useStore.getState().toast).toBe(refusal);
  });

  it('an "@name" message without files is routed by the engine and selects the agent', async () => {
    await act(async () => root.render(<Composer />));
    await sendLine('@TYPEWRITER hello');
    expect(sends()).toEqual([{ op: 'say', agent_id: null, text: '@TYPEWRITER hello', attachments: [] }]);
    expect(useStore.getState().selected).toBe(2);
  });
});

describe('addressee', () => {
  it.each([
    ['@typewriter hi', 'typewriter', 2, 'hi'],
    ['@@Typewriter\thi  there ', 'Typewriter', 2, 'hi  there'],
    ['@brook/scout hi', 'brook/scout', 7, 'hi'],
    ['@typewriter  ', 'typewriter', 2, ''],
    ['@scout hi', 'scout', undefined, 'hi'],
    ['@nowhere/scout hi', 'nowhere/scout', undefined, 'hi'],
  ])('%s names %s', (line, name, id, rest) => {
    const found = addressee(line, [mayor, typewriter, scout], tolvets, 1);
    expect(found.name).toBe(name);
    expect(found.agent?.id).toBe(id);
    expect(found.rest).toBe(rest);
  });
});
