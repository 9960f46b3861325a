import { act } from 'react';
import { createRoot, type Root } from 'react-dom/client';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';

const client = vi.hoisted(() => ({ request: vi.fn(), onMac: true }));

vi.mock('../../src/client/client', () => ({
  request: client.request,
  subscribe: () => () => {},
  terminalFeed: { emit() {}, listen: () => () => {} },
  onTheMac: () => client.onMac,
  currentSession: () => ({ local: client.onMac, device: null, justPaired: false }),
  env: { inShell: false, inPhoneApp: false, inDesktopWindow: false },
  shellInvoke: async () => null,
}));

import { useStore } from '../../src/store/store';
import { SettingsPage } from '../../src/ui/SettingsPage';

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

let root: Root;
let host: HTMLDivElement;
const sent: any[] = [];
let answers: Record<string, (req: any) => unknown>;

const accountsOf = (claude: object, chatgpt: object, gemini: object) => ({ claude, chatgpt, gemini });

function snapshot(accounts: object, extra: object = {}) {
  return {
    current_tolvet: 1,
    agents: [],
    petitions: [],
    settings: {
      default_model: 'claude-sonnet',
      reference_model: '',
      daily_budget: 5,
      budget_reset_hour: 0,
      sandbox_mode: 'seatbelt',
      theme: 'ledger',
      time_of_day: 'clock',
      quiet_hours: '',
      usage_count: true,
      anthropic_key_set: false,
      openai_key_set: false,
      settings_path: '/home/ada/.local/share/Tolvet/settings.toml',
      accounts,
      ...extra,
    },
    models: [{ id: 'claude-sonnet', price: { input: 3, output: 15 } }],
    paused_work: [],
  } as any;
}

async function settle() {
  await act(async () => {
    for (let i = 0; i < 6; i++) await Promise.resolve();
  });
}

const row = (id: string) => host.querySelector<HTMLElement>(`[data-account=${id}]`)!;
const links = (el: Element) => [...el.querySelectorAll('button.link')].map((b) => b.textContent);

beforeEach(() => {
  vi.useFakeTimers();
  sent.length = 0;
  client.onMac = true;
  answers = {
    account_sign_in: () => ({ command: 'gemini' }),
    account_connect_state: () => [],
    allow_rules: () => [],
    cloud_backup_status: () => ({ enabled: false, last_at: null, bytes: null }),
    snapshot: () => useStore.getState().snap,
  };
  client.request.mockImplementation(async (req: any) => {
    sent.push(req);
    const reply = answers[req.op];
    if (!reply) throw new Error(`${req.op} is not available yet`);
    return reply(req);
  });
  host = document.createElement('div');
  document.body.appendChild(host);
  root = createRoot(host);
});

afterEach(() => {
  act(() => root.unmount());
  host.remove();
  vi.useRealTimers();
});

describe('account rows', () => {
  it('show each status, note, link and in-page sign-in', async () => {
    useStore.setState({
      snap: snapshot(accountsOf({ installed: true, signed_in: true }, { installed: true, signed_in: false, note: 'Codex needs an update.' }, { installed: false, signed_in: false })),
      toast: null,
    });
    act(() => root.render(<SettingsPage />));
    await settle();
    expect(row('claude').querySelector('.set-status')!.textContent).toBe('signed in');
    expect(links(row('claude'))).toEqual(['Switch account']);
    expect(row('claude').querySelector('.account-sign-in')).toBeNull();

    expect(row('chatgpt').querySelector('.set-status')!.textContent).toBe('not signed in');
    expect(links(row('chatgpt'))).toEqual([]);
    expect(row('chatgpt').querySelector('.account-sign-in button')!.textContent).toBe('Sign in to ChatGPT');
    expect(row('chatgpt').querySelector('.set-warn')!.textContent).toBe('Codex needs an update.');

    expect(row('gemini').querySelector('.set-status')!.textContent).toBe('not set up');
    expect(links(row('gemini'))).toEqual(['Set up and sign in']);
    expect(row('gemini').textContent).toContain('Gemini Code Assist accounts.');
  });

  it('wait after a Terminal sign-in starts until the account reports signed in', async () => {
    useStore.setState({ snap: snapshot(accountsOf({}, {}, { installed: true, signed_in: false })), toast: null });
    act(() => root.render(<SettingsPage />));
    await settle();
    await act(async () => (row('gemini').querySelector('button.link') as HTMLButtonElement).click());
    await settle();
    expect(sent.filter((r) => r.op === 'account_sign_in')).toEqual([{ op: 'account_sign_in', provider: 'gemini' }]);
    expect(useStore.getState().toast).toBe('Finish signing in to Gemini (Google) in the Terminal window and your browser.');
    expect(row('gemini').querySelector('.set-status')!.textContent).toBe('waiting for sign-in…');

    act(() => useStore.setState({ snap: snapshot(accountsOf({}, {}, { installed: true, signed_in: true })) }));
    await settle();
    expect(row('gemini').querySelector('.set-status')!.textContent).toBe('signed in');
    act(() => useStore.setState({ snap: snapshot(accountsOf({}, {}, { installed: true, signed_in: false })) }));
    await settle();
    expect(row('gemini').querySelector('.set-status')!.textContent).toBe('not signed in');
  });

  it('show a failed start as it is and keep the status', async () => {
    answers.account_sign_in = () => {
      throw new Error('no terminal program was found');
    };
    useStore.setState({ snap: snapshot(accountsOf({ installed: true, signed_in: true }, {}, {})), toast: null });
    act(() => root.render(<SettingsPage />));
    await settle();
    await act(async () => (row('claude').querySelector('button.link') as HTMLButtonElement).click());
    await settle();
    expect(useStore.getState().toast).toBe('no terminal program was found');
    expect(row('claude').querySelector('.set-status')!.textContent).toBe('signed in');
  });

  it('offer no sign-in away from the Mac, inside a disabled block', async () => {
    client.onMac = false;
    useStore.setState({ snap: snapshot(accountsOf({ installed: true, signed_in: true }, {}, {})), toast: null });
    act(() => root.render(<SettingsPage />));
    await settle();
    expect(host.querySelector<HTMLFieldSetElement>('fieldset.set-main')!.disabled).toBe(true);
    expect(host.querySelector('.set-off-mac')!.textContent).toBe('Providers, budget and sandbox are changed on the Mac.');
    expect(links(row('claude'))).toEqual([]);
    expect(host.querySelector('.account-sign-in')).toBeNull();
    expect(host.querySelector('[data-key]')).toBeNull();
    expect(sent.some((r) => r.op === 'cloud_backup_status')).toBe(false);
  });
});

describe('work paused by the budget', () => {
  it('shows only while there is some, and says how many resumed', async () => {
    answers.resume_paused = () => ({ resumed: 1 });
    useStore.setState({ snap: snapshot({}), toast: null });
    act(() => root.render(<SettingsPage />));
    await settle();
    expect(host.querySelector('[data-field=paused]')).toBeNull();
    act(() => useStore.setState({ snap: { ...snapshot({}), paused_work: [{ id: 3, text: 'Write the post' }] } }));
    await settle();
    expect(host.querySelector('[data-field=paused]')!.textContent).toContain('Write the post');
    const resume = [...host.querySelectorAll('button')].find((b) => b.textContent === 'Resume now')!;
    await act(async () => resume.click());
    await settle();
    expect(useStore.getState().toast).toBe('1 task resumed.');
  });
});

describe('allow rules', () => {
  it('list the grants with the home folder as "~" and drop a removed one', async () => {
    answers.allow_rules = () => [
      { kind: 'folder', value: '/home/ada/papers', project: null, project_name: null },
      { kind: 'program', value: 'make', project: 2, project_name: 'Essays' },
    ];
    answers.allow_rule_remove = () => ({});
    useStore.setState({ snap: snapshot({}), toast: null });
    act(() => root.render(<SettingsPage />));
    await settle();
    const lines = () => [...host.querySelectorAll('.set-rule code')].map((c) => c.textContent);
    expect(lines()).toEqual(['read and write in ~/papers', 'Essays: run make']);
    const remove = host.querySelectorAll<HTMLButtonElement>('.set-rule button')[1];
    await act(async () => remove.click());
    await settle();
    expect(sent.filter((r) => r.op === 'allow_rule_remove')).toEqual([
      { op: 'allow_rule_remove', rule: { kind: 'program', value: 'make' }, project: 2 },
    ]);
    expect(lines()).toEqual(['read and write in ~/papers']);
  });

  it('count a failure as none', async () => {
    answers.allow_rules = () => {
      throw new Error('broken');
    };
    useStore.setState({ snap: snapshot({}), toast: null });
    act(() => root.render(<SettingsPage />));
    await settle();
    expect(host.querySelector('[data-field=allow-rules]')!.textContent).toContain('Nothing is allowed for good yet.');
    expect(useStore.getState().toast).toBeNull();
  });
});
