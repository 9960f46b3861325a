import { describe, expect, it } from 'vitest';
import {
  canSaveToken,
  connectorMark,
  connectorRows,
  keptLine,
  logStatus,
  presetAddress,
  readCatalogue,
  rowButton,
  shownAddress,
  takesToken,
  tokenPlaceholder,
  writingLine,
  type ConnectorInfo,
  type ConnectorRow,
  type PresetInfo,
  type ProviderInfo,
} from '../../../src/settings/connectors';
import { conversationTitle, shareLine, type ShareInfo } from '../../../src/settings/projects';
import {
  OFFLINE_KEY,
  cutAnswer,
  dropHanded,
  dropHeld,
  groupQueue,
  holdMessage,
  itemLine,
  moveRequest,
  readHeld,
  type QueueEntry,
} from '../../../src/settings/queue';
import type { SafeStorage } from '../../../src/client/storage';
import type { AgentView } from '../../../src/store/types';

const preset = (name: string, extra: Partial<PresetInfo> = {}): PresetInfo => ({
  name,
  title: name[0].toUpperCase() + name.slice(1),
  base_url: `https://api.${name}.example`,
  own_address: false,
  auth: { kind: 'bearer' },
  token_help: `help for ${name}`,
  ...extra,
});
const connector = (name: string, extra: Partial<ConnectorInfo> = {}): ConnectorInfo => ({
  name,
  base_url: `https://${name}.example/api`,
  token: false,
  write: false,
  via_sign_in: false,
  ...extra,
});
const google: ProviderInfo = {
  name: 'google',
  title: 'Google',
  opens: 'Gmail, Calendar',
  services: ['gmail', 'google-calendar'],
  ready: true,
  why_not: null,
  signed_in: true,
  write_signed_in: false,
  writes: true,
};

describe('the connector list', () => {
  const presets = [preset('github'), preset('gmail', { auth: { kind: 'sign_in' } }), preset('jira', { own_address: true, auth: { kind: 'basic' } }), preset('sentry')];

  it('lists every preset, then the named connectors, with a login first', () => {
    const rows = connectorRows(presets, [
      connector('my-api', { token: true }),
      connector('sentry', { token: false }),
      connector('jira', { base_url: 'https://me.atlassian.net/rest/api/3', token: true }),
      connector('other'),
    ]);
    expect(rows.map((r) => r.name)).toEqual(['jira', 'my-api', 'github', 'gmail', 'sentry', 'other']);
    expect(rows.map((r) => r.added)).toEqual([true, true, false, false, true, true]);
    expect(rows[1].title).toBe('my-api');
    expect(rows[1].preset).toBeNull();
    expect(connectorRows([], [])).toEqual([]);
  });

  it('marks each row by its login', () => {
    const row = (r: Partial<ConnectorRow>): ConnectorRow => ({ name: 'gmail', title: 'Gmail', preset: null, added: true, base_url: '', token: false, write: false, via_sign_in: false, ...r });
    const cases: Array<[Partial<ConnectorRow>, string | null]> = [
      [{ write: true, token: true, via_sign_in: true }, 'reads · writes'],
      [{ token: true, via_sign_in: true }, 'via Google'],
      [{ name: 'todo', token: true, via_sign_in: true }, 'via sign-in'],
      [{ token: true }, 'connected'],
      [{ added: true }, 'no token'],
      [{ added: false }, null],
    ];
    for (const [r, mark] of cases) expect(connectorMark(row(r), [google]), JSON.stringify(r)).toBe(mark);
    expect(rowButton(row({ token: true }), false)).toBe('Manage');
    expect(rowButton(row({ token: false }), false)).toBe('Connect');
    expect(rowButton(row({ token: true }), true)).toBe('Close');
  });

  it('shows an address for own-address presets once set, and for named connectors', () => {
    const [jiraAdded] = connectorRows(presets, [connector('jira', { base_url: 'https://me.atlassian.net', token: true })]);
    expect(shownAddress(jiraAdded)).toBe('https://me.atlassian.net');
    const rows = connectorRows(presets, [connector('github', { token: true }), connector('my-api')]);
    expect(shownAddress(rows.find((r) => r.name === 'github')!)).toBeNull();
    expect(shownAddress(rows.find((r) => r.name === 'jira')!)).toBeNull();
    expect(shownAddress(rows.find((r) => r.name === 'my-api')!)).toBe('https://my-api.example/api');
  });

  it('asks for a token in the form each login takes', () => {
    const rows = connectorRows(presets, [connector('github', { token: true })]);
    const by = (n: string) => rows.find((r) => r.name === n)!;
    expect(tokenPlaceholder(by('jira'))).toBe('email:api-token');
    expect(tokenPlaceholder(by('github'))).toBe('paste a new token');
    expect(tokenPlaceholder(by('sentry'))).toBe('paste the token');
    expect(takesToken(by('gmail'))).toBe(false);
    expect(takesToken(by('github'))).toBe(true);
  });

  it('cannot save an own-address preset that was never added without an address', () => {
    const fresh = connectorRows(presets, []).find((r) => r.name === 'jira')!;
    const added = connectorRows(presets, [connector('jira', { base_url: 'https://me.atlassian.net' })]).find((r) => r.name === 'jira')!;
    const github = connectorRows(presets, []).find((r) => r.name === 'github')!;
    const cases: Array<[ConnectorRow, string, string, boolean]> = [
      [fresh, 'a@b:tok', '', false],
      [fresh, 'a@b:tok', '   ', false],
      [fresh, 'a@b:tok', 'https://me.atlassian.net', true],
      [fresh, '   ', 'https://me.atlassian.net', false],
      [added, 'a@b:tok', '', true],
      [github, 'ghp_x', '', true],
      [github, '', '', false],
    ];
    for (const [row, token, address, ok] of cases) expect(canSaveToken(row, token, address), `${row.name} ${token} ${address}`).toBe(ok);
    // The stored address goes along when the field is blank; presets with their own address send none.
    expect(presetAddress(added, '  ')).toBe('https://me.atlassian.net');
    expect(presetAddress(added, ' https://new.atlassian.net ')).toBe('https://new.atlassian.net');
    expect(presetAddress(github, 'https://typed.example')).toBeNull();
  });

  it('writes its writing line, log statuses and kept copies', () => {
    expect(writingLine([{ connector: 'github', title: 'comment on an issue' }, { connector: 'github', title: 'open an issue' }], 'Use a token.')).toBe(
      'Agents may ask to comment on an issue; open an issue. Each one waits for your approval, showing exactly what will be sent. Use a token.',
    );
    const statuses: Array<[number, string, boolean]> = [[200, '200', true], [201, '201', true], [299, '299', true], [300, '300', false], [199, '199', false], [403, '403', false], [0, 'failed', false]];
    for (const [status, text, good] of statuses) expect(logStatus(status)).toEqual({ text, good });
    expect(keptLine({ notes: [{ id: 1 }, { id: 2 }], agent_notes: [7] })).toBe('After revoking, Wendle still has 2 library note(s) and 1 agent memory reference(s). ');
    expect(keptLine({ notes: [], agent_notes: [] })).toBe('After revoking, Wendle still has 0 library note(s) and 0 agent memory reference(s). ');
  });

  it('reads a catalogue of the wrong shape as empty', () => {
    expect(readCatalogue(null)).toEqual({ presets: [], providers: [], writes: [], write_help: {} });
    expect(readCatalogue({ presets: 'x', providers: [google], writes: null, write_help: 3 })).toEqual({ presets: [], providers: [google], writes: [], write_help: {} });
  });
});

describe('project context lines', () => {
  it('names shares and conversations', () => {
    const share: ShareInfo = { id: 1, from_name: 'Garden', to_name: 'Kitchen', mode: 'snapshot', labels: ['Library note: Beans', 'File: plan.txt'], revoked_at: null };
    expect(shareLine(share)).toBe('Garden → Kitchen · snapshot · Library note: Beans, File: plan.txt');
    expect(shareLine({ ...share, mode: 'ongoing', revoked_at: '2026-01-01T00:00:00Z' })).toBe('Garden → Kitchen · ongoing · Library note: Beans, File: plan.txt · revoked');
    expect(conversationTitle({ id: 4, title: 'Beans' })).toBe('Beans');
    expect(conversationTitle({ id: 4, title: '' })).toBe('Conversation 4');
    expect(conversationTitle({ id: 5 })).toBe('Conversation 5');
  });
});

const agent = (id: number, slug: string, is_mayor = false) => ({ id, slug, is_mayor }) as AgentView;
const entry = (id: number, agent_id: number | null, status = 'waiting', extra: Partial<QueueEntry> = {}): QueueEntry => ({ id, agent_id, status, text: `t${id}`, answer: null, ...extra });

describe('the message queue', () => {
  it('groups by agent in the order first met, gone agents under the Mayor', () => {
    const agents = [agent(1, 'mayor', true), agent(2, 'quill'), agent(3, 'moss')];
    const groups = groupQueue([entry(10, 2, 'done'), entry(11, 1), entry(12, 99), entry(13, null), entry(14, 3), entry(15, 2)], agents);
    expect(groups.map((g) => [g.heading, g.items.map((i) => i.id)])).toEqual([
      ['@quill', [10, 15]],
      ['Mayor', [11, 12, 13]],
      ['@moss', [14]],
    ]);
    expect(groupQueue([], agents)).toEqual([]);
  });

  it('cuts answers at 90 characters', () => {
    const cases: Array<[string, string]> = [
      ['short', 'short'],
      ['a'.repeat(90), 'a'.repeat(90)],
      ['a'.repeat(91), 'a'.repeat(90) + '…'],
      ['a'.repeat(85) + '     bcdef', 'a'.repeat(85) + '…'],
      ['é'.repeat(95), 'é'.repeat(90) + '…'],
      ['🌱'.repeat(91), '🌱'.repeat(90) + '…'],
    ];
    for (const [text, cut] of cases) expect(cutAnswer(text)).toBe(cut);
    expect(itemLine(entry(1, 1, 'waiting', { text: 'plant beans' }))).toBe('waiting · plant beans');
    expect(itemLine(entry(1, 1, 'done', { text: 'plant beans', answer: 'Planted.' }))).toBe('done · plant beans — Planted.');
  });

  it('moves across agents among waiting items only', () => {
    const items = [entry(1, 1, 'done'), entry(2, 1, 'running'), entry(3, 1), entry(4, 2), entry(5, 1), entry(6, 2)];
    const cases: Array<[number, 'up' | 'down', unknown]> = [
      [3, 'up', null],
      [4, 'up', { op: 'queue_edit', id: 4, before: 3 }],
      [6, 'up', { op: 'queue_edit', id: 6, before: 5 }],
      [3, 'down', { op: 'queue_edit', id: 3, before: 5 }],
      [4, 'down', { op: 'queue_edit', id: 4, before: 6 }],
      [5, 'down', { op: 'queue_edit', id: 5, last: true }],
      [6, 'down', null],
      [1, 'up', null],
      [2, 'down', null],
    ];
    for (const [id, dir, want] of cases) expect(moveRequest(items, id, dir), `${id} ${dir}`).toEqual(want);
    expect(moveRequest([entry(1, 1)], 1, 'down')).toBeNull();
    expect(moveRequest([entry(1, 1), entry(2, 1)], 1, 'down')).toEqual({ op: 'queue_edit', id: 1, last: true });
  });
});

function memory(initial: Record<string, string> = {}): SafeStorage & { data: Record<string, string> } {
  const data = { ...initial };
  return {
    data,
    get: (k) => (k in data ? data[k] : null),
    set: (k, v) => {
      data[k] = v;
    },
    remove: (k) => {
      delete data[k];
    },
  };
}

describe('the offline queue', () => {
  it('keeps held messages in order and hands over only what was sent', () => {
    const store = memory();
    holdMessage(store, 'first', new Date('2026-03-01T10:00:00Z'));
    const held = holdMessage(store, 'second', new Date('2026-03-01T10:00:05Z'));
    expect(JSON.parse(store.data[OFFLINE_KEY])).toEqual([
      { text: 'first', created_at: '2026-03-01T10:00:00.000Z' },
      { text: 'second', created_at: '2026-03-01T10:00:05.000Z' },
    ]);
    // A message held while the hand-over runs stays for the next try.
    holdMessage(store, 'third', new Date('2026-03-01T10:00:09Z'));
    expect(dropHanded(store, held).map((m) => m.text)).toEqual(['third']);
    expect(dropHanded(store, readHeld(store))).toEqual([]);
    expect(OFFLINE_KEY in store.data).toBe(false);
  });

  it('drops one held message by its place', () => {
    const store = memory();
    for (const t of ['a', 'b', 'c']) holdMessage(store, t, new Date(0));
    expect(dropHeld(store, 1).map((m) => m.text)).toEqual(['a', 'c']);
    // A repeated text is dropped once.
    expect(dropHanded(store, [{ text: 'a', created_at: new Date(0).toISOString() }]).map((m) => m.text)).toEqual(['c']);
  });

  it('reads a damaged store as empty', () => {
    for (const raw of ['not json', '{"text":"x"}', '[1,null,{"no":"text"}]', '']) {
      expect(readHeld(memory({ [OFFLINE_KEY]: raw }))).toEqual([]);
    }
    expect(readHeld(memory({ [OFFLINE_KEY]: '[{"text":"kept"}]' }))).toEqual([{ text: 'kept', created_at: '' }]);
    const throwing: SafeStorage = { get: () => null, set: () => {}, remove: () => {} };
    expect(readHeld(throwing)).toEqual([]);
  });
});
