import { act } from 'react';
import { beforeEach, describe, expect, it, vi } from 'vitest';

const client = vi.hoisted(() => ({
  request: vi.fn(),
  onMac: true,
  env: { inShell: false, inPhoneApp: false, inDesktopWindow: false },
}));

vi.mock('../../../src/client/client', async () => (await import('../support/dom')).clientModule(client));

import { useStore } from '../../../src/store/store';
import { ConnectorsSection, ServiceAccessSection } from '../../../src/settings/SettingsConnectors';
import { ProjectContextSection } from '../../../src/settings/SettingsProjects';
import { QueueSection } from '../../../src/settings/SettingsQueue';
import { OFFLINE_KEY } from '../../../src/settings/queue';
import { answerByOp, button, buttons, click, freshRootEachTest, host, remount, root, settle, type } from '../support/dom';

freshRootEachTest();

const sent: any[] = [];
let answers: Record<string, (req: any) => unknown>;

const presets = [
  { name: 'github', title: 'GitHub', base_url: 'https://api.github.com', own_address: false, auth: { kind: 'bearer' }, token_help: 'A fine-grained token.' },
  { name: 'gmail', title: 'Gmail', base_url: 'https://gmail.googleapis.com/gmail/v1', own_address: false, auth: { kind: 'sign_in' }, token_help: 'Sign in with Google.' },
  { name: 'jira', title: 'Jira', base_url: 'https://your-site.atlassian.net/rest/api/3', own_address: true, auth: { kind: 'basic' }, token_help: 'email:token.' },
];
const google = { name: 'google', title: 'Google', opens: 'Gmail and Calendar', services: ['gmail'], ready: true, why_not: null, signed_in: false, write_signed_in: false, writes: true };
const slack = { name: 'slack', title: 'Slack', opens: 'Slack', services: ['slack'], ready: false, why_not: 'This build of Wendle has no Slack sign-in yet.', signed_in: false, write_signed_in: false, writes: true };
const catalogue = {
  presets,
  providers: [google, slack],
  writes: [
    { connector: 'github', name: 'comment', title: 'comment on an issue' },
    { connector: 'gmail', name: 'draft', title: 'save a draft (never sends)' },
  ],
  write_help: { github: 'A second fine-grained token with Issues: Read and write.' },
};

function snapshot(extra: object = {}) {
  return {
    current_tolvet: 1,
    agents: [
      { id: 1, slug: 'mayor', is_mayor: true, tolvet_id: 1 },
      { id: 2, slug: 'quill', is_mayor: false, tolvet_id: 1 },
    ],
    settings: {},
    connectors: [],
    ...extra,
  } as any;
}

const q = <T extends Element = HTMLElement>(sel: string) => host.querySelector<T>(sel);
const ops = (op: string) => sent.filter((r) => r.op === op);

async function submit(form: Element | null) {
  await act(async () => form!.dispatchEvent(new Event('submit', { bubbles: true, cancelable: true })));
  await settle();
}

beforeEach(() => {
  sent.length = 0;
  client.onMac = true;
  client.env.inPhoneApp = false;
  localStorage.clear();
  useStore.setState({ modal: null, toast: null, snap: snapshot() });
  answers = {
    connector_presets: () => catalogue,
    snapshot: () => useStore.getState().snap,
  };
  answerByOp(client.request, sent, () => answers);
});

describe('the connectors field', () => {
  it('lists presets and named connectors, logins first, each with its mark', async () => {
    useStore.setState({
      snap: snapshot({
        connectors: [
          { name: 'gmail', title: 'Gmail', base_url: 'https://gmail.googleapis.com/gmail/v1', token: true, write: false, via_sign_in: true },
          { name: 'jira', title: 'Jira', base_url: 'https://me.atlassian.net/rest/api/3', token: false, write: false, via_sign_in: false },
          { name: 'my-api', title: null, base_url: 'https://api.example.com/v2', token: true, write: true, via_sign_in: false },
        ],
      }),
    });
    act(() => root.render(<ConnectorsSection onMac />));
    await settle();
    const rows = [...host.querySelectorAll('[data-connector]')];
    expect(rows.map((r) => r.getAttribute('data-connector'))).toEqual(['gmail', 'my-api', 'github', 'jira']);
    const line = (name: string) => q(`[data-connector=${name}] .set-row`)!.textContent;
    expect(line('gmail')).toBe('Gmailvia GoogleManage');
    expect(line('my-api')).toBe('my-apihttps://api.example.com/v2reads · writesManage');
    expect(line('github')).toBe('GitHubConnect');
    expect(line('jira')).toBe('Jirahttps://me.atlassian.net/rest/api/3no tokenConnect');
    // The sign-in group: a ready provider offers a sign-in, one that is not says why.
    expect(q('[data-provider-row=google]')!.textContent).toBe('Google Gmail and CalendarSign in');
    expect(q('[data-provider-row=slack]')!.textContent).toContain('This build of Wendle has no Slack sign-in yet.');
    expect(buttons(q('[data-provider-row=slack]'))).toEqual([]);
    expect(q('[data-field=sign-ins]')!.textContent).toContain('Wendle never sees your password.');
  });

  it('says where a Google client of the user\'s own goes, and in what form, while Google cannot sign in', async () => {
    const file = '/home/ada/.local/share/Tolvet/connectors/google-client.json';
    const noGoogle = { ...google, ready: false, why_not: 'This build of Wendle has no Google sign-in yet.', own_client_file: file };
    answers.connector_presets = () => ({ ...catalogue, providers: [noGoogle, { ...slack, own_client_file: null }] });
    act(() => root.render(<ConnectorsSection onMac />));
    await settle();
    const note = q('[data-provider-row=google] [data-own-client=google]')!.textContent!;
    expect(note).toContain(file);
    expect(note).toContain('{"installed": {"client_id": "…", "client_secret": "…"}}');
    expect(q('[data-provider-row=google]')!.textContent).toContain('This build of Wendle has no Google sign-in yet.');
    expect(q('[data-provider-row=slack] [data-own-client]')).toBeNull();
    // The Gmail connector's own row says it too.
    await click(button('Connect', q('[data-connector=gmail]')));
    expect(q('[data-open=gmail] [data-own-client=google]')!.textContent).toBe(note);

    // Once the file makes Google ready, the note goes.
    answers.connector_presets = () => ({ ...catalogue, providers: [{ ...noGoogle, ready: true, why_not: null }] });
    remount();
    act(() => root.render(<ConnectorsSection onMac />));
    await settle();
    expect(q('[data-own-client]')).toBeNull();
  });

  it('opens one row at a time and saves a preset token, emptying the field', async () => {
    answers.connector_set = (r) => ({ set: r.name });
    answers.connector_token = (r) => ({ saved: r.name });
    act(() => root.render(<ConnectorsSection onMac />));
    await settle();
    await click(button('Connect', q('[data-connector=github]')));
    expect(q('[data-open=github]')!.textContent).toContain('A fine-grained token.');
    await click(button('Connect', q('[data-connector=jira]')));
    expect(q('[data-open=github]')).toBeNull();
    await click(button('Close', q('[data-connector=jira]')));
    expect(q('[data-open=jira]')).toBeNull();
    await click(button('Connect', q('[data-connector=github]')));

    const token = q<HTMLInputElement>('[data-open=github] input[type=password]')!;
    expect(token.autocomplete).toBe('off');
    expect(token.placeholder).toBe('paste the token');
    expect(button('Save', q('[data-open=github]')).disabled).toBe(true);
    type(token, '  ghp_secret ');
    await submit(q('[data-token-form=github]'));
    // Sent as pasted, after the connector is set with the preset's own address.
    expect(sent.filter((r) => r.op.startsWith('connector_') && r.op !== 'connector_presets')).toEqual([
      { op: 'connector_set', name: 'github', base_url: null },
      { op: 'connector_token', name: 'github', token: '  ghp_secret ' },
    ]);
    expect(useStore.getState().toast).toBe('GitHub is connected.');
    expect(q('[data-open=github]')).toBeNull();
    expect(ops('snapshot').length).toBe(1);
    expect(host.innerHTML).not.toContain('ghp_secret');
  });

  it('empties the token after a refusal and shows the sentence', async () => {
    answers.connector_set = () => {
      throw new Error("a connector's address must be https");
    };
    act(() => root.render(<ConnectorsSection onMac />));
    await settle();
    await click(button('Connect', q('[data-connector=jira]')));
    const [address, token] = [...host.querySelectorAll<HTMLInputElement>('[data-open=jira] input')];
    expect(address.placeholder).toBe('https://your-site.atlassian.net/rest/api/3');
    expect(token.placeholder).toBe('email:api-token');
    type(token, 'ada@example.com:tok');
    // An own-address preset never added can't be saved without its address.
    expect(button('Save', q('[data-open=jira]')).disabled).toBe(true);
    type(address, ' http://me.atlassian.net ');
    expect(button('Save', q('[data-open=jira]')).disabled).toBe(false);
    await submit(q('[data-token-form=jira]'));
    expect(ops('connector_set')).toEqual([{ op: 'connector_set', name: 'jira', base_url: 'http://me.atlassian.net' }]);
    expect(ops('connector_token')).toEqual([]);
    expect(useStore.getState().toast).toBe("a connector's address must be https");
    expect(q<HTMLInputElement>('[data-open=jira] input[type=password]')!.value).toBe('');
    expect(q<HTMLInputElement>('[data-open=jira] input[type=text]')!.value).toBe('');
  });

  it('offers writing with its log, and disconnects', async () => {
    answers.connector_log = () => ({ writes: [{ summary: 'commented on #4', status: 201 }, { summary: 'opened an issue', status: 403 }, { summary: 'commented on #5', status: 0 }] });
    answers.connector_token = (r) => ({ saved: r.name });
    answers.connector_remove = (r) => ({ removed: r.name });
    useStore.setState({ snap: snapshot({ connectors: [{ name: 'github', title: 'GitHub', base_url: 'https://api.github.com', token: true, write: true, via_sign_in: false }] }) });
    act(() => root.render(<ConnectorsSection onMac />));
    await settle();
    await click(button('Manage', q('[data-connector=github]')));
    expect(ops('connector_log')).toEqual([{ op: 'connector_log', name: 'github' }]);
    const writing = q('[data-writing=github]')!;
    expect(writing.querySelector('.set-name')!.textContent).toBe('Writing · allowed');
    expect(writing.querySelector('.set-note')!.textContent).toBe(
      'Agents may ask to comment on an issue. Each one waits for your approval, showing exactly what will be sent. A second fine-grained token with Issues: Read and write.',
    );
    const log = [...writing.querySelectorAll('.set-log-line')].map((l) => [l.textContent, l.querySelector('span')!.className]);
    expect(log).toEqual([
      ['commented on #4 201', 'green'],
      ['opened an issue 403', 'red'],
      ['commented on #5 failed', 'red'],
    ]);
    const writeToken = writing.querySelector<HTMLInputElement>('input[type=password]')!;
    expect(writeToken.placeholder).toBe('paste a new write token');
    type(writeToken, 'ghp_write');
    await submit(q('[data-write-form=github]'));
    expect(ops('connector_token')).toEqual([{ op: 'connector_token', name: 'github', token: 'ghp_write', write: true }]);
    expect(useStore.getState().toast).toBe('GitHub writes are allowed, each with your approval.');

    await click(button('Manage', q('[data-connector=github]')));
    await click(button('Disconnect'));
    expect(ops('connector_remove')).toEqual([{ op: 'connector_remove', name: 'github' }]);
    expect(useStore.getState().toast).toBe('github is disconnected.');
  });

  it('signs in through the provider, and adds a connector of its own', async () => {
    answers.connector_sign_in = () => ({ url: 'https://accounts.google.com/o/oauth2/v2/auth?x' });
    answers.connector_set = (r) => ({ set: r.name });
    useStore.setState({ snap: snapshot({ connectors: [{ name: 'gmail', title: 'Gmail', base_url: 'https://gmail.googleapis.com/gmail/v1', token: true, write: false, via_sign_in: true }] }) });
    act(() => root.render(<ConnectorsSection onMac />));
    await settle();
    await click(button('Manage', q('[data-connector=gmail]')));
    // A sign-in-only preset has no token form.
    expect(q('[data-token-form=gmail]')).toBeNull();
    expect(q('[data-open=gmail]')!.textContent).not.toContain('Or paste a token:');
    await click(button('Allow writing: sign in to Google'));
    expect(ops('connector_sign_in')).toEqual([{ op: 'connector_sign_in', name: 'google', write: true }]);
    expect(useStore.getState().toast).toBe('Finish allowing Google writes in your browser.');
    expect(ops('connector_presets').length).toBe(2);
    await click(button('Sign in', q('[data-provider-row=google]')));
    expect(useStore.getState().toast).toBe('Finish signing in to Google in your browser.');

    const [name, address] = [...host.querySelectorAll<HTMLInputElement>('[data-field=add-connector] input')];
    expect(button('Add').disabled).toBe(true);
    type(name, ' my-api ');
    expect(button('Add').disabled).toBe(true);
    type(address, ' https://api.example.com/v2 ');
    await click(button('Add'));
    expect(ops('connector_set')).toEqual([{ op: 'connector_set', name: 'my-api', base_url: 'https://api.example.com/v2' }]);
    expect(useStore.getState().toast).toBe('my-api is set up. Connect it below to add its token.');
    expect(name.value).toBe('');
  });

  it('shows no controls off the Mac, and empty lists when the catalogue fails', async () => {
    client.onMac = false;
    act(() => root.render(<ConnectorsSection onMac={false} />));
    await settle();
    expect(host.querySelectorAll('[data-connector] button').length).toBe(0);
    expect(q('[data-field=add-connector]')).toBeNull();
    remount();
    answers.connector_presets = () => {
      throw new Error('down');
    };
    act(() => root.render(<ConnectorsSection onMac />));
    await settle();
    expect(host.querySelectorAll('[data-connector]').length).toBe(0);
    expect(useStore.getState().toast).toBeNull();
  });
});

describe('session service access', () => {
  it('shows only writable connectors, revokes with kept copies and removes them', async () => {
    answers.grant_service = () => ({ project_id: 1 });
    answers.revoke_service = () => ({ kept: { notes: [{ id: 3, title: 'Issues' }, { id: 4, title: 'More' }], agent_notes: [2] } });
    answers.purge_copies = () => ({ removed: 3 });
    useStore.setState({ snap: snapshot({ connectors: [{ name: 'github', title: 'GitHub', base_url: '', token: true, write: false, via_sign_in: false }] }) });
    act(() => root.render(<ServiceAccessSection onMac />));
    await settle();
    expect(q('[data-field=service-access]')).toBeNull();
    act(() => useStore.setState({ snap: snapshot({ connectors: [{ name: 'github', title: 'GitHub', base_url: '', token: true, write: true, via_sign_in: false }, { name: 'my-api', title: null, base_url: '', token: true, write: true, via_sign_in: false }] }) }));
    await settle();
    expect([...host.querySelectorAll('[data-service] > span:first-child')].map((s) => s.textContent)).toEqual(['GitHub', 'my-api']);
    await click(button('allow', q('[data-service=github]')));
    expect(ops('grant_service')).toEqual([{ op: 'grant_service', connector: 'github' }]);
    expect(useStore.getState().toast).toBe('GitHub is allowed for this session.');
    await click(button('revoke', q('[data-service=github]')));
    expect(q('[data-kept=github]')!.textContent).toBe('After revoking, Wendle still has 2 library note(s) and 1 agent memory reference(s). remove copies');
    await click(button('remove copies'));
    expect(ops('purge_copies')).toEqual([{ op: 'purge_copies', connector: 'github' }]);
    expect(useStore.getState().toast).toBe('Retained copies removed.');
    expect(q('[data-kept=github]')).toBeNull();

    // A failed grant says nothing.
    answers.grant_service = () => {
      throw new Error('no connector called my-api');
    };
    act(() => useStore.setState({ toast: null }));
    await click(button('allow', q('[data-service=my-api]')));
    expect(useStore.getState().toast).toBeNull();
  });
});

describe('project context', () => {
  beforeEach(() => {
    answers.projects = () => [{ id: 1, name: 'General' }, { id: 2, name: 'Garden' }];
    answers.context_shares = () => [
      { id: 8, from_name: 'General', to_name: 'Garden', mode: 'ongoing', labels: ['Conversation: Beans'], revoked_at: null },
      { id: 7, from_name: 'Garden', to_name: 'General', mode: 'snapshot', labels: ['Chat with @quill', 'Library note: Salt'], revoked_at: '2026-01-01T00:00:00Z' },
    ];
    answers.project_conversations = (r) => (r.project_id === 1 ? [{ id: 11, title: 'Beans' }, { id: 12, title: '' }] : []);
  });

  it('creates projects, shares ticked conversations and revokes', async () => {
    answers.create_project = () => ({ id: 3 });
    answers.share_context = (r) => ({ id: 9, ...r });
    answers.revoke_context_share = () => ({});
    const heard: unknown[] = [];
    const listen = (e: Event) => heard.push(e.type);
    window.addEventListener('wendle-projects', listen);
    act(() => root.render(<ProjectContextSection />));
    await settle();
    const [from, to, mode] = [...host.querySelectorAll<HTMLSelectElement>('[data-field=share] select')];
    expect([from.value, to.value, mode.value]).toEqual(['1', '2', 'snapshot']);
    expect([...from.options].map((o) => o.textContent)).toEqual(['From General', 'From Garden']);
    expect([...host.querySelectorAll('[data-conversation]')].map((c) => c.textContent)).toEqual([' Beans', ' Conversation 12']);
    expect([...host.querySelectorAll('[data-share] > span')].map((s) => s.textContent)).toEqual([
      'General → Garden · ongoing · Conversation: Beans',
      'Garden → General · snapshot · Chat with @quill, Library note: Salt · revoked',
    ]);
    expect(buttons(q('[data-share="7"]'))).toEqual([]);

    const share = button('Share selected context');
    expect(share.disabled).toBe(true);
    await click(q('[data-conversation="12"] input')!);
    await click(q('[data-conversation="11"] input')!);
    expect(share.disabled).toBe(false);
    await act(async () => {
      mode.value = 'ongoing';
      mode.dispatchEvent(new Event('change', { bubbles: true }));
    });
    await click(share);
    expect(ops('share_context')).toEqual([
      { op: 'share_context', from_project: 1, to_project: 2, mode: 'ongoing', items: [{ kind: 'conversation', id: 12 }, { kind: 'conversation', id: 11 }] },
    ]);
    expect(useStore.getState().toast).toBe('Ongoing access was shared.');
    expect(host.querySelectorAll('[data-conversation] input:checked').length).toBe(0);
    expect(ops('context_shares').length).toBe(2);

    await click(button('Revoke', q('[data-share="8"]')));
    expect(ops('revoke_context_share')).toEqual([{ op: 'revoke_context_share', id: 8 }]);
    expect(useStore.getState().toast).toBe('Future access revoked. Chats that already used it keep what they saw.');

    const name = q<HTMLInputElement>('input[aria-label="New project name"]')!;
    expect(button('Create project').disabled).toBe(true);
    type(name, 'Kitchen');
    await click(button('Create project'));
    expect(ops('create_project')).toEqual([{ op: 'create_project', name: 'Kitchen' }]);
    expect(useStore.getState().toast).toBe("Project created. Start a chat in it from an agent's chat: new chat in…");
    expect(heard).toEqual(['wendle-projects']);
    expect(name.value).toBe('');
    window.removeEventListener('wendle-projects', listen);
  });

  it('says so when the chosen project has no lasting conversations, or they cannot be read', async () => {
    act(() => root.render(<ProjectContextSection />));
    await settle();
    const from = q<HTMLSelectElement>('[data-field=share] select')!;
    await act(async () => {
      from.value = '2';
      from.dispatchEvent(new Event('change', { bubbles: true }));
    });
    await settle();
    expect(ops('project_conversations').map((r) => r.project_id)).toEqual([1, 2]);
    expect(q('[data-field=share]')!.textContent).toContain('No lasting conversations in this project yet.');
    // Both the same project: nothing can be shared.
    expect(button('Share selected context').disabled).toBe(true);
    answers.project_conversations = () => {
      throw new Error('no project #1');
    };
    await act(async () => {
      from.value = '1';
      from.dispatchEvent(new Event('change', { bubbles: true }));
    });
    await settle();
    expect(q('[data-field=share]')!.textContent).toContain('No lasting conversations in this project yet.');
    expect(useStore.getState().toast).toBeNull();
  });
});

describe('the message queue', () => {
  const queue = [
    { id: 1, agent_id: 2, status: 'done', text: 'sum up', answer: 'x'.repeat(100) },
    { id: 2, agent_id: 1, status: 'waiting', text: 'plant beans', answer: null },
    { id: 3, agent_id: 2, status: 'waiting', text: 'water', answer: null },
    { id: 4, agent_id: 99, status: 'waiting', text: 'weed', answer: null },
  ];
  beforeEach(() => {
    answers.queue = () => queue;
    answers.queue_edit = () => queue;
    answers.queue_cancel = () => queue.slice(0, 2);
  });

  it('groups by agent and moves, edits and cancels waiting messages', async () => {
    act(() => root.render(<QueueSection />));
    await settle();
    const groups = [...host.querySelectorAll('[data-group]')].map((g) => [g.getAttribute('data-group'), [...g.querySelectorAll('[data-item] > span')].map((s) => s.textContent)]);
    expect(groups).toEqual([
      ['@quill', [`done · sum up — ${'x'.repeat(90)}…`, 'waiting · water']],
      ['Mayor', ['waiting · plant beans', 'waiting · weed']],
    ]);
    expect(q('[data-item="1"]')!.title).toBe('x'.repeat(100));
    expect(buttons(q('[data-item="1"]'))).toEqual([]);

    await click(button('↑', q('[data-item="2"]')));
    await click(button('↓', q('[data-item="4"]')));
    expect(ops('queue_edit')).toEqual([]);
    await click(button('↓', q('[data-item="3"]')));
    await click(button('↓', q('[data-item="2"]')));
    await click(button('↑', q('[data-item="4"]')));
    expect(ops('queue_edit')).toEqual([
      { op: 'queue_edit', id: 3, last: true },
      { op: 'queue_edit', id: 2, before: 4 },
      { op: 'queue_edit', id: 4, before: 3 },
    ]);

    await click(button('Edit', q('[data-item="3"]')));
    const modal = useStore.getState().modal!;
    expect([modal.title, modal.label, modal.value]).toEqual(['Edit message', 'It goes when its turn comes.', 'water']);
    await act(async () => modal.onOk('water'));
    await act(async () => modal.onOk('   '));
    await act(async () => modal.onOk('water twice'));
    await settle();
    expect(ops('queue_edit').slice(3)).toEqual([{ op: 'queue_edit', id: 3, text: 'water twice' }]);

    await click(button('Cancel', q('[data-item="4"]')));
    expect(ops('queue_cancel')).toEqual([{ op: 'queue_cancel', id: 4 }]);
    expect(host.querySelectorAll('[data-item]').length).toBe(2);

    answers.queue_cancel = () => {
      throw new Error('only a message that hasn\'t started can be cancelled');
    };
    await click(button('Cancel', q('[data-item="2"]')));
    expect(useStore.getState().toast).toBe("only a message that hasn't started can be cancelled");
  });

  it('adds a trimmed message, and off the phone app a failure keeps nothing', async () => {
    answers.queue_add = () => ({ ids: [5] });
    act(() => root.render(<QueueSection />));
    await settle();
    const input = q<HTMLInputElement>('input[aria-label="A message for the Mayor"]')!;
    type(input, '   ');
    await submit(q('[data-field=queue] form'));
    expect(ops('queue_add')).toEqual([]);
    type(input, '  feed the hens ');
    await submit(q('[data-field=queue] form'));
    expect(ops('queue_add')).toEqual([{ op: 'queue_add', items: [{ text: 'feed the hens' }] }]);
    expect(useStore.getState().toast).toBe('Added to the Message Queue.');
    expect(input.value).toBe('');
    expect(ops('queue').length).toBe(2);

    answers.queue_add = () => {
      throw new Error('bridge closed');
    };
    type(input, 'lost');
    await submit(q('[data-field=queue] form'));
    expect(useStore.getState().toast).toBe("Couldn't reach Wendle.");
    expect(localStorage.getItem(OFFLINE_KEY)).toBeNull();
    expect(host.querySelector('[data-held]')).toBeNull();
  });

  it('holds messages in the phone app and hands them over one attempt at a time', async () => {
    vi.useFakeTimers();
    client.env.inPhoneApp = true;
    let reachable = false;
    let pending: Array<() => void> = [];
    answers.queue_add = () => {
      if (!reachable) throw new Error('bridge closed');
      return new Promise((resolve) => pending.push(() => resolve({ ids: [7, 8] })));
    };
    act(() => root.render(<QueueSection />));
    await settle();
    const input = q<HTMLInputElement>('input[aria-label="A message for the Mayor"]')!;
    for (const text of ['first', 'second']) {
      type(input, text);
      await submit(q('[data-field=queue] form'));
      expect(useStore.getState().toast).toBe('Saved on this iPhone until it can reach your Mac.');
    }
    expect([...host.querySelectorAll('[data-held] span')].map((s) => s.textContent)).toEqual(['Waiting on this iPhone: first', 'Waiting on this iPhone: second']);
    expect(JSON.parse(localStorage.getItem(OFFLINE_KEY)!).map((m: { text: string }) => m.text)).toEqual(['first', 'second']);
    const attempts = () => ops('queue_add').length;
    const before = attempts();
    await act(async () => vi.advanceTimersByTime(20_000));
    await settle();
    expect(attempts()).toBe(before + 1);
    expect(ops('queue_add').slice(-1)[0]).toEqual({ op: 'queue_add', items: [{ text: 'first' }, { text: 'second' }] });

    // Reachable again: the attempt hangs, and neither the timer nor "online" starts a second one.
    reachable = true;
    await act(async () => vi.advanceTimersByTime(20_000));
    await settle();
    expect(attempts()).toBe(before + 2);
    await act(async () => window.dispatchEvent(new Event('online')));
    await act(async () => vi.advanceTimersByTime(20_000));
    await settle();
    expect(attempts()).toBe(before + 2);
    // A message held meanwhile stays for the next try.
    reachable = false;
    type(input, 'third');
    await submit(q('[data-field=queue] form'));
    reachable = true;
    await act(async () => pending.shift()!());
    await settle();
    expect(useStore.getState().toast).toBe('Saved messages joined the queue.');
    expect(JSON.parse(localStorage.getItem(OFFLINE_KEY)!).map((m: { text: string }) => m.text)).toEqual(['third']);
    await act(async () => window.dispatchEvent(new Event('online')));
    await settle();
    expect(ops('queue_add').slice(-1)[0]).toEqual({ op: 'queue_add', items: [{ text: 'third' }] });
    await act(async () => pending.shift()!());
    await settle();
    expect(localStorage.getItem(OFFLINE_KEY)).toBeNull();
    expect(host.querySelector('[data-held]')).toBeNull();
    // Nothing held: no more attempts.
    const settled = attempts();
    await act(async () => vi.advanceTimersByTime(60_000));
    expect(attempts()).toBe(settled);
  });

  it('cancels a held message', async () => {
    client.env.inPhoneApp = true;
    localStorage.setItem(OFFLINE_KEY, JSON.stringify([{ text: 'a', created_at: '2026-01-01T00:00:00Z' }, { text: 'b', created_at: '2026-01-01T00:00:01Z' }]));
    answers.queue_add = () => {
      throw new Error('bridge closed');
    };
    act(() => root.render(<QueueSection />));
    await settle();
    await click(button('Cancel', q('[data-held="0"]')));
    expect([...host.querySelectorAll('[data-held] span')].map((s) => s.textContent)).toEqual(['Waiting on this iPhone: b']);
    expect(JSON.parse(localStorage.getItem(OFFLINE_KEY)!)).toEqual([{ text: 'b', created_at: '2026-01-01T00:00:01Z' }]);
  });
});
