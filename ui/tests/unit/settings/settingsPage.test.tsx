import { act } from 'react';
import { beforeEach, describe, expect, it, vi } from 'vitest';

const client = vi.hoisted(() => ({
  request: vi.fn(),
  shellInvoke: vi.fn(async () => null),
  onMac: true,
  env: { inShell: false, inPhoneApp: false, inDesktopWindow: false },
}));

vi.mock('../../../src/client/client', async () => (await import('../support/dom')).clientModule(client));

import { useStore } from '../../../src/store/store';
import { SettingsPage } from '../../../src/settings/SettingsPage';
import { answerByOp, button, freshRootEachTest, host, root, setValue, settle } from '../support/dom';

freshRootEachTest();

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

const row = (id: string) => host.querySelector<HTMLElement>(`[data-account=${id}]`)!;
const links = (el: Element) => [...el.querySelectorAll('button.link')].map((b) => b.textContent);

beforeEach(() => {
  vi.useFakeTimers();
  sent.length = 0;
  client.onMac = true;
  client.env.inDesktopWindow = false;
  client.shellInvoke.mockClear();
  useStore.setState({ modal: null });
  answers = {
    account_sign_in: () => ({ command: 'gemini' }),
    account_connect_state: () => [],
    allow_rules: () => [],
    cloud_backup_status: () => ({ enabled: false, last_at: null, bytes: null }),
    snapshot: () => useStore.getState().snap,
  };
  answerByOp(client.request, sent, () => answers);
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

describe('choices saved at once', () => {
  // Each row: the field, how to read what it shows, how the person makes a choice, the stored value,
  // the first choice, the way back, and the patch for a choice.
  const box = (el: HTMLElement) => el.querySelector<HTMLInputElement>('input[type=checkbox]')!;
  const radio = (el: HTMLElement, v: string) => el.querySelector<HTMLInputElement>(`input[value=${v}]`)!;
  const list = (el: HTMLElement) => el.querySelector<HTMLSelectElement>('select')!;
  const cases: Array<[string, (el: HTMLElement) => unknown, (el: HTMLElement, v: any) => void, unknown, unknown, (v: any) => object]> = [
    ['usage_count', (el) => box(el).checked, (el) => box(el).click(), true, false, (v) => ({ usage_count: v })],
    ['sandbox_mode', (el) => ['off', 'seatbelt'].find((v) => radio(el, v).checked), (el, v) => radio(el, v).click(), 'seatbelt', 'off', (v) => ({ sandbox_mode: v })],
    ['budget_reset_hour', (el) => Number(list(el).value), (el, v) => setValue(list(el), String(v)), 0, 23, (v) => ({ budget_reset_hour: v })],
  ];
  const fieldOf = (name: string) => host.querySelector<HTMLElement>(`[data-field=${name}]`)!;
  const saves = () => sent.filter((r) => r.op === 'save_settings').map((r) => r.patch);

  it.each(cases)('%s shows the choice made before its snapshot comes, so a second change acts on it', async (name, shown, choose, stored, other, patch) => {
    answers.save_settings = () => ({});
    useStore.setState({ snap: snapshot({}), toast: null });
    act(() => root.render(<SettingsPage />));
    await settle();
    expect(shown(fieldOf(name))).toBe(stored);
    await act(async () => choose(fieldOf(name), other));
    await settle();
    expect(shown(fieldOf(name))).toBe(other);
    // Changed back before any snapshot carries the first change.
    await act(async () => choose(fieldOf(name), stored));
    await settle();
    expect(saves()).toEqual([patch(other), patch(stored)]);
    expect(shown(fieldOf(name))).toBe(stored);
    act(() => useStore.setState({ snap: snapshot({}, patch(stored)) }));
    await settle();
    expect(shown(fieldOf(name))).toBe(stored);
    // A change made elsewhere shows.
    act(() => useStore.setState({ snap: snapshot({}, patch(other)) }));
    await settle();
    expect(shown(fieldOf(name))).toBe(other);
  });

  it.each(cases)('%s shows what a snapshot says once the save has answered', async (name, shown, choose, stored, other, patch) => {
    let answer!: () => void;
    answers.save_settings = () => new Promise<object>((resolve) => (answer = () => resolve({})));
    useStore.setState({ snap: snapshot({}), toast: null });
    act(() => root.render(<SettingsPage />));
    await settle();
    await act(async () => choose(fieldOf(name), other));
    await settle();
    // A snapshot taken before the save is not what the person chose: the choice stays.
    act(() => useStore.setState({ snap: snapshot({}) }));
    await settle();
    expect(shown(fieldOf(name))).toBe(other);
    await act(async () => answer());
    await settle();
    expect(shown(fieldOf(name))).toBe(other);
    // The Mac kept something else (another window changed it meanwhile): the page shows that.
    act(() => useStore.setState({ snap: snapshot({}, patch(stored)) }));
    await settle();
    expect(shown(fieldOf(name))).toBe(stored);
  });

  it.each(cases)('%s shows the stored value again when the save is refused', async (name, shown, choose, stored, other) => {
    answers.save_settings = () => {
      throw new Error('the settings file could not be written: disk full');
    };
    useStore.setState({ snap: snapshot({}), toast: null });
    act(() => root.render(<SettingsPage />));
    await settle();
    await act(async () => choose(fieldOf(name), other));
    await settle();
    expect(shown(fieldOf(name))).toBe(stored);
    expect(useStore.getState().toast).toBe('the settings file could not be written: disk full');
  });
});

const enter = (input: HTMLInputElement) => input.dispatchEvent(new KeyboardEvent('keydown', { key: 'Enter', bubbles: true }));
const leave = (input: HTMLInputElement) => input.blur();
const HOWS = [['Enter', enter], ['leaving', leave]] as const;
const saves = () => sent.filter((r) => r.op === 'save_settings').map((r) => r.patch);

// The fields whose text is sent when it is left, with the stored value of each and how the field shows it.
const STORED = {
  daily_budget: [7, '7.00'],
  quiet_hours: ['22-7', '22-7'],
  openai_base_url: ['https://llm.example.org/v1', 'https://llm.example.org/v1'],
  ollama_url: ['http://localhost:11434', 'http://localhost:11434'],
  public_url: ['https://mac.example.net', 'https://mac.example.net'],
} as const;

// The settings page with `field`'s stored value and `text` typed into the field, which shows the
// stored value before it is typed into; the engine keeps what is sent.
async function typedInto(field: keyof typeof STORED, text: string): Promise<HTMLInputElement> {
  answers.save_settings = () => ({});
  useStore.setState({ snap: snapshot({}, { [field]: STORED[field][0] }), toast: null });
  act(() => root.render(<SettingsPage />));
  await settle();
  const input = host.querySelector<HTMLInputElement>(`[data-field=${field}] input`)!;
  expect(input.value).toBe(STORED[field][1]);
  act(() => input.focus());
  act(() => setValue(input, text));
  return input;
}

describe('the typed settings', () => {
  // Each field with a changed text, the patch sent for it and the toast; a text whose save the engine
  // refuses, with its words; and a value stored later, with how the field shows it.
  const fields: Array<{
    field: keyof typeof STORED; text: string; patch: object; done: string; refused: string; refusal: string; later: number | string; laterShown: string;
  }> = [
    { field: 'daily_budget', text: ' 12 ', patch: { daily_budget: 12 }, done: 'The wendle may spend $12.00 a day.',
      refused: '13', refusal: 'the settings file could not be written: disk full', later: 9, laterShown: '9.00' },
    { field: 'quiet_hours', text: ' 23-6 ', patch: { quiet_hours: '23-6' }, done: 'Wendle stays quiet from 23-6.',
      refused: '25-99', refusal: 'quiet hours look like 22-7 (from 10pm to 7am)', later: '21-5', laterShown: '21-5' },
    { field: 'openai_base_url', text: ' http://127.0.0.1:9/v1 ', patch: { openai_base_url: 'http://127.0.0.1:9/v1' }, done: 'Noted in the settings file.',
      refused: 'http://llm.example.org/v1', refusal: 'the OpenAI address must start with https:// (plain http only to this computer)',
      later: 'https://api.example.com/v1', laterShown: 'https://api.example.com/v1' },
    { field: 'ollama_url', text: ' http://127.0.0.1:11500 ', patch: { ollama_url: 'http://127.0.0.1:11500' }, done: 'Noted in the settings file.',
      refused: 'localhost 11434', refusal: 'the Ollama address must start with https:// (plain http only to this computer)',
      later: 'https://ollama.example.org', laterShown: 'https://ollama.example.org' },
    { field: 'public_url', text: '  https://village.example.org  ', patch: { public_url: 'https://village.example.org' }, done: 'Phones will use this address.',
      refused: 'http://mac.local', refusal: 'the phone address must start with https:// (phones only install and notify over https)',
      later: 'https://other.example.org', laterShown: 'https://other.example.org' },
  ];
  const byHow = fields.flatMap((f) => HOWS.map(([how, act1]) => ({ ...f, how, act1 })));

  it.each(byHow)('$field: $how sends a changed text once, without the spaces around it', async ({ field, act1, text, patch, done }) => {
    const input = await typedInto(field, text);
    await act(async () => act1(input));
    await settle();
    expect(saves()).toEqual([patch]);
    expect(useStore.getState().toast).toBe(done);
    expect(document.activeElement).not.toBe(input);
    // Leaving the field afterwards sends nothing more.
    await act(async () => input.blur());
    await settle();
    expect(saves()).toHaveLength(1);
  });

  it.each(byHow)('$field: $how with a refused save shows the stored value again', async ({ field, act1, refused, refusal, later, laterShown }) => {
    const input = await typedInto(field, refused);
    answers.save_settings = () => {
      throw new Error(refusal);
    };
    await act(async () => act1(input));
    await settle();
    expect(saves()).toHaveLength(1);
    expect(useStore.getState().toast).toBe(refusal);
    expect(input.value).toBe(STORED[field][1]);
    // The field follows the stored value again afterwards.
    act(() => useStore.setState({ snap: snapshot({}, { [field]: later }) }));
    await settle();
    expect(input.value).toBe(laterShown);
  });

  it.each(fields)('$field keeps what the person types when a snapshot arrives meanwhile, and follows the stored value after', async ({ field, text, patch, later, laterShown }) => {
    const input = await typedInto(field, text);
    // The answer to an earlier change arrives while the person types.
    act(() => useStore.setState({ snap: snapshot({}, { [field]: later }) }));
    await settle();
    expect(input.value).toBe(text);
    expect(laterShown).not.toBe(text);
    await act(async () => leave(input));
    await settle();
    expect(saves()).toEqual([patch]);
    act(() => useStore.setState({ snap: snapshot({}, { [field]: STORED[field][0] }) }));
    await settle();
    expect(input.value).toBe(STORED[field][1]);
  });

  it.each(fields.flatMap((f) => [STORED[f.field][1], ` ${STORED[f.field][1]} `].map((same) => ({ ...f, same }))))(
    '$field: the stored value typed again ($same) sends nothing on Enter or leaving', async ({ field, same }) => {
      const input = await typedInto(field, same);
      await act(async () => enter(input));
      await act(async () => leave(input));
      await settle();
      expect(saves()).toEqual([]);
      expect(useStore.getState().toast).toBeNull();
      expect(input.value).toBe(STORED[field][1]);
    });

  it.each(fields)('$field: a value taken counts as stored before its snapshot comes, so the old value typed again is sent', async ({ field, text, patch }) => {
    const input = await typedInto(field, text);
    await act(async () => leave(input));
    await settle();
    expect(saves()).toEqual([patch]);
    // The snapshot still holds the old value: typing it again is a change, not the stored value.
    act(() => input.focus());
    act(() => setValue(input, STORED[field][1]));
    await act(async () => leave(input));
    await settle();
    expect(saves()).toEqual([patch, { [field]: STORED[field][0] }]);
  });

  it.each(fields)('$field: a refusal that answers after the person began typing again leaves their text', async ({ field, refused, refusal }) => {
    let refuse!: () => void;
    const input = await typedInto(field, refused);
    answers.save_settings = () => new Promise((_, reject) => (refuse = () => reject(new Error(refusal))));
    await act(async () => leave(input));
    await settle();
    act(() => input.focus());
    act(() => setValue(input, '2'));
    await act(async () => refuse());
    await settle();
    expect(input.value).toBe('2');
  });
});

describe('a daily budget that is not an amount', () => {
  it.each(HOWS)('is not sent on %s: the page says why and shows the stored budget again', async (_how, act1) => {
    const input = await typedInto('daily_budget', 'abc');
    await act(async () => act1(input));
    await settle();
    expect(saves()).toEqual([]);
    expect(input.value).toBe('7.00');
    expect(useStore.getState().toast).toBe('"abc" isn\'t an amount of dollars, like 5.00. It stays at $7.00 a day.');
    // The field follows the stored value again afterwards.
    act(() => useStore.setState({ snap: snapshot({}, { daily_budget: 9 }) }));
    await settle();
    expect(input.value).toBe('9.00');
  });

  it('other keys than Enter only type', async () => {
    const input = await typedInto('daily_budget', '9');
    await act(async () => input.dispatchEvent(new KeyboardEvent('keydown', { key: 'Tab', bubbles: true })));
    await settle();
    expect(saves()).toEqual([]);
    expect(input.value).toBe('9');
  });
});

describe('phone quiet hours', () => {
  it('clearing the hours sends the empty text', async () => {
    const input = await typedInto('quiet_hours', '');
    await act(async () => enter(input));
    await settle();
    expect(saves()).toEqual([{ quiet_hours: '' }]);
    expect(useStore.getState().toast).toBe('Phone quiet hours cleared.');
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

  it('shows a long message by its first line and size, and how many more wait', async () => {
    const paused_work = [
      { id: 3, text: 'Write the post …', bytes: 26214400, clipped: true },
      { id: 4, text: 'Plant flax', bytes: 10, clipped: false },
    ];
    useStore.setState({ snap: { ...snapshot({}), paused_work, paused_count: 5 }, toast: null });
    act(() => root.render(<SettingsPage />));
    await settle();
    const notes = [...host.querySelectorAll('[data-field=paused] .set-note')].map((n) => n.textContent);
    expect(notes).toEqual(['Write the post … (25.0 MB)', 'Plant flax', 'and 3 more']);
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
    expect(lines()).toEqual(['read and write in ~/papers, but not the hidden entries its git does not track', 'Essays: run make']);
    const remove = host.querySelectorAll<HTMLButtonElement>('.set-rule button')[1];
    await act(async () => remove.click());
    await settle();
    expect(sent.filter((r) => r.op === 'allow_rule_remove')).toEqual([
      { op: 'allow_rule_remove', rule: { kind: 'program', value: 'make' }, project: 2 },
    ]);
    expect(lines()).toEqual(['read and write in ~/papers, but not the hidden entries its git does not track']);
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

// Answers the prompt dialog the page opened with `typed`.
async function answerPrompt(typed: string) {
  const modal = useStore.getState().modal;
  expect(modal).not.toBeNull();
  act(() => useStore.setState({ modal: null }));
  await act(async () => modal!.onOk(typed));
  await settle();
}

describe('in the desktop window', () => {
  it('shows the settings file in the file manager and restarts into a staged restore', async () => {
    client.env.inDesktopWindow = true;
    answers.choose_backup_file = () => ({ path: '/home/ada/Wendle-2025-01-31-093000.wendle' });
    answers.read_backup = () => ({ villages: ['Orvane'], agents: 1, files: 1, bytes: 0, created_at: '2025-01-31T09:30:00+00:00', workspaces: false });
    answers.restore_backup = () => ({ backup: {}, restart_needed: true });
    useStore.setState({ snap: snapshot({}), toast: null });
    act(() => root.render(<SettingsPage />));
    await settle();
    await act(async () => button('Show it in Finder').click());
    expect(client.shellInvoke).toHaveBeenCalledWith('reveal_settings');

    await act(async () => button('Restore from a file…').click());
    await settle();
    expect(host.querySelector('[data-backup-line]')!.textContent).toMatch(/^Orvane · 1 agent · 1 file · made .+ · without work folders$/);
    await act(async () => button('Restore this backup').click());
    expect(useStore.getState().modal?.title).toBe('Replace this village at next restart?');
    await answerPrompt('Restore');
    expect(sent.filter((r) => r.op === 'restore_backup')).toEqual([{ op: 'restore_backup', path: '/home/ada/Wendle-2025-01-31-093000.wendle' }]);
    expect(host.querySelector('[data-box=backup-ready]')).toBeNull();
    await act(async () => button('Restart now').click());
    expect(client.shellInvoke).toHaveBeenCalledWith('restart');
  });

  it('a bridge page offers neither', async () => {
    useStore.setState({ snap: snapshot({}), toast: null });
    act(() => root.render(<SettingsPage />));
    await settle();
    expect([...host.querySelectorAll('button')].some((b) => b.textContent === 'Show it in Finder')).toBe(false);
  });
});

describe('cloud backup', () => {
  it('stays off when its status cannot be read', async () => {
    answers.cloud_backup_status = () => {
      throw new Error('the service is down');
    };
    useStore.setState({ snap: snapshot({}), toast: null });
    act(() => root.render(<SettingsPage />));
    await settle();
    expect(host.querySelector('[data-cloud-status]')!.textContent).toBe('Off. Backs up daily, encrypted on this Mac; only your recovery code can open it.');
    expect(useStore.getState().toast).toBeNull();
  });

  it('shows the recovery code once, copies it, and forgets it', async () => {
    const code = 'ABCD-EFGH-IJKL-MNOP-QRST-UVWX-YZ23-4567';
    answers.cloud_backup_enable = () => ({ code });
    answers.cloud_backup_now = () => ({ last_at: '2025-01-31T09:30:00+00:00', bytes: 1153434 });
    const writeText = vi.fn(async () => {});
    Object.defineProperty(navigator, 'clipboard', { value: { writeText }, configurable: true });
    useStore.setState({ snap: snapshot({}), toast: null });
    act(() => root.render(<SettingsPage />));
    await settle();
    await act(async () => button('Turn on').click());
    await settle();
    expect(host.querySelector('.set-code')!.textContent).toBe(code);
    expect(sent.map((r) => r.op)).toContain('cloud_backup_now');
    expect(host.querySelector('[data-cloud-status]')!.textContent).toMatch(/^On · last .+ · 1\.1 MB$/);
    expect(useStore.getState().toast).toBe('Encrypted backup finished.');
    await act(async () => button('Copy').click());
    await settle();
    expect(writeText).toHaveBeenCalledWith(code);
    expect(useStore.getState().toast).toBe('Copied.');
    act(() => button("I've saved it").click());
    expect(host.innerHTML.includes(code)).toBe(false);
    expect(JSON.stringify({ ...localStorage }) + JSON.stringify({ ...sessionStorage })).not.toContain(code);
  });

  it('says backups are failing and why when the first one fails, and clears it once one is made', async () => {
    let on = false;
    answers.cloud_backup_enable = () => {
      on = true;
      return { code: 'ABCD-EFGH' };
    };
    let failing = true;
    answers.cloud_backup_now = () => {
      if (failing) throw new Error("couldn't reach the Wendle service");
      return { last_at: '2025-01-31T09:30:00+00:00', bytes: 2048 };
    };
    answers.cloud_backup_status = () =>
      on
        ? { enabled: true, last_at: null, bytes: null, failed_at: '2025-01-31T09:00:00+00:00', error: "couldn't reach the Wendle service" }
        : { enabled: false, last_at: null, bytes: null };
    useStore.setState({ snap: snapshot({}), toast: null });
    act(() => root.render(<SettingsPage />));
    await settle();
    await act(async () => button('Turn on').click());
    await settle();
    const line = () => host.querySelector('[data-cloud-status]')!.textContent;
    expect(useStore.getState().toast).toBe("couldn't reach the Wendle service");
    expect(line()).toMatch(/^On · backups are failing: couldn't reach the Wendle service \(last try .+\) · no backup made yet$/);
    expect(line()).not.toContain('first backup not made yet');

    failing = false;
    await act(async () => button('Back up now').click());
    await settle();
    expect(line()).toMatch(/^On · last .+ · 2 KB$/);
  });

  it('turns off only for the word "delete"', async () => {
    answers.cloud_backup_status = () => ({ enabled: true, last_at: null, bytes: null });
    answers.cloud_backup_disable = () => ({ enabled: false });
    useStore.setState({ snap: snapshot({}), toast: null });
    act(() => root.render(<SettingsPage />));
    await settle();
    expect(host.querySelector('[data-cloud-status]')!.textContent).toBe('On · first backup not made yet');
    await act(async () => button('Turn off').click());
    expect(useStore.getState().modal?.label).toBe('This deletes the encrypted copy from the server. Type Delete to continue.');
    await answerPrompt('deleted');
    expect(sent.some((r) => r.op === 'cloud_backup_disable')).toBe(false);
    await act(async () => button('Turn off').click());
    await answerPrompt('DeLeTe');
    expect(sent.filter((r) => r.op === 'cloud_backup_disable')).toHaveLength(1);
    expect(useStore.getState().toast).toBe('Cloud backup is off and its copy deleted.');
    expect(button('Turn on')).toBeTruthy();
  });
});
