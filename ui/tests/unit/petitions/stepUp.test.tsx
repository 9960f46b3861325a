import { act } from 'react';
import { beforeEach, describe, expect, it, vi } from 'vitest';

const client = vi.hoisted(() => ({
  request: vi.fn(),
  onMac: false,
  inPhoneApp: false,
  device: null as unknown,
  get env() {
    return { inShell: this.inPhoneApp, inPhoneApp: this.inPhoneApp, inDesktopWindow: false };
  },
}));
const assertion = vi.hoisted(() => ({ stepUpAssertion: vi.fn() }));

vi.mock('../../../src/client/client', async () => (await import('../support/dom')).clientModule(client));
vi.mock('../../../src/client/faceid', async (real) => ({ ...(await real<object>()), stepUpAssertion: assertion.stepUpAssertion }));

import { useStore } from '../../../src/store/store';
import { PetitionsPanel } from '../../../src/petitions/PetitionsPanel';
import { OPTIONS_EVERY_MS } from '../../../src/phones/freshOptions';
import { answerByOp, button, click, freshRootEachTest, host, root, settle } from '../support/dom';

freshRootEachTest();

const petitions = [
  { id: 11, kind: 'sandbox', agent: 'scout', agent_id: 2, created_at: '2026-01-02T03:04:05Z', ask: 'sudo make install', detail: { reason: 'needs /usr' } },
  { id: 12, kind: 'budget', agent: null, agent_id: null, created_at: '2026-01-02T03:05:05Z', ask: 'Allowance reached.', detail: {} },
  { id: 13, kind: 'question', agent: 'scout', agent_id: 2, created_at: '2026-01-02T03:06:05Z', ask: 'Which folder?', detail: {} },
];

const sent: any[] = [];
let answers: Record<string, (req: any) => unknown>;

function render() {
  act(() => root.render(<PetitionsPanel />));
}

function card(id: number): HTMLElement {
  return host.querySelector(`[data-petition="${id}"]`) as HTMLElement;
}

beforeEach(() => {
  vi.useFakeTimers();
  sent.length = 0;
  client.onMac = false;
  client.inPhoneApp = false;
  client.device = { passkey: true };
  answers = {
    step_up_options: () => ({ challenge: `c${sent.filter((r) => r.op === 'step_up_options').length}`, rp_id: 'phone.test', credential_id: 'AQ' }),
    answer: () => ({}),
  };
  answerByOp(client.request, sent, () => answers);
  assertion.stepUpAssertion.mockReset();
  useStore.setState({ snap: { petitions } as any, replyText: '', toast: null });
});

describe('petitions panel', () => {
  it('shows the head, the count and each petition with its label and asker', () => {
    render();
    expect(host.querySelector('.petitions-title')?.textContent).toBe('3 THINGS NEED YOU');
    expect(host.querySelector('.petitions-title')?.className).toContain('marked');
    expect(card(11).querySelector('.petition-kind')?.textContent).toBe('Beyond the sandbox');
    expect(card(11).querySelector('.petition-who')?.textContent).toBe('SCOUT · needs /usr');
    expect(card(11).querySelector('code')?.textContent).toBe('sudo make install');
    expect(card(12).querySelector('.petition-who')?.textContent).toBe('The wendle');
  });

  it('shows under a command where it will run, in the card and in the step-up dialog', async () => {
    const shell = (id: number, detail: Record<string, unknown>) => ({ ...petitions[0], id, detail: { tool: 'shell', ...detail } });
    useStore.setState({ snap: { petitions: [shell(21, { cwd: '/home/ada/Projects/app' }), shell(22, {}), petitions[0]] } as any });
    render();
    expect(card(21).querySelector('.petition-ask')?.textContent).toBe('sudo make installRuns in ~/Projects/app');
    expect(card(22).querySelector('.petition-where')?.textContent).toBe('Runs in its workspace');
    expect(card(11).querySelector('.petition-where')).toBeNull();
    await click(button('Approve', card(21)));
    expect(host.querySelector('.step-up .petition-where')?.textContent).toBe('Runs in ~/Projects/app');
  });

  it('shows under a refused command the paths its approval also sees, in the card and in the step-up dialog', async () => {
    const reason = 'the sandbox refused it: it reached for /home/ada/Documents/notes.txt, which its command does not name';
    const refused = { ...petitions[0], id: 25, ask: 'python3 notes.py', detail: { tool: 'shell', command: 'python3 notes.py', reason, refused: ['/home/ada/Documents/notes.txt'] } };
    useStore.setState({ snap: { petitions: [refused, petitions[0]] } as any });
    render();
    const line = 'Approved, it also sees ~/Documents/notes.txt, read-only: it changes nothing there';
    expect(card(25).querySelector('.petition-refused')?.textContent).toBe(line);
    expect(card(25).querySelector('.petition-who')?.textContent).toBe(`SCOUT · ${reason}`);
    expect(card(11).querySelector('.petition-refused')).toBeNull();
    await click(button('Approve', card(25)));
    expect(host.querySelector('.step-up .petition-refused')?.textContent).toBe(line);
  });

  it('shows a refused path and the reason escaped, each path isolated left to right, a long one cut with its whole on demand', async () => {
    const long = `/home/ada/Documents/${'n'.repeat(3980)}.txt`;
    const odd = '/home/ada/Documents/\x1b[8mtaxes\u202etxt.exe';
    // As a petition from before the engine escaped its reasons, or a forged one, would hold them.
    const reason = `the sandbox refused it: it reached for ${odd}, which its command does not name`;
    const refused = { ...petitions[0], id: 26, ask: 'python3 rd.py', detail: { tool: 'shell', command: 'python3 rd.py', reason, refused: [odd, long] } };
    useStore.setState({ snap: { petitions: [refused] } as any });
    render();
    const line = card(26).querySelector('.petition-refused')!;
    const shortLong = `~/Documents/${'n'.repeat(68)}\u2026${'n'.repeat(75)}.txt`;
    expect(line.textContent).toBe(`Approved, it also sees ~/Documents/\\x1b[8mtaxes\\u202etxt.exe and ${shortLong}, read-only: it changes nothing there`);
    expect(card(26).textContent).not.toMatch(/[\x1b\u202e]/);
    const paths = [...line.querySelectorAll('bdi.petition-path')] as HTMLElement[];
    expect(paths.map((b) => b.getAttribute('dir'))).toEqual(['ltr', 'ltr']);
    // The short one is plain text; the long one carries its whole name and shows it when pressed.
    expect(paths[0].getAttribute('title')).toBeNull();
    expect(paths[0].getAttribute('role')).toBeNull();
    expect(paths[1].getAttribute('title')).toBe(`~/Documents/${'n'.repeat(3980)}.txt`);
    expect(paths[1].getAttribute('aria-expanded')).toBe('false');
    await click(paths[1]);
    expect(paths[1].textContent).toBe(`~/Documents/${'n'.repeat(3980)}.txt`);
    expect(paths[1].getAttribute('aria-expanded')).toBe('true');
    await click(paths[1]);
    expect(paths[1].textContent).toBe(shortLong);
    // The reason, escaped and isolated from the agent's name before it.
    const why = card(26).querySelector('.petition-reason bdi')!;
    expect(why.getAttribute('dir')).toBe('ltr');
    expect(why.textContent).toBe('the sandbox refused it: it reached for /home/ada/Documents/\\x1b[8mtaxes\\u202etxt.exe, which its command does not name');
    expect(card(26).querySelector('.petition-who')?.textContent).toBe(`SCOUT · ${why.textContent}`);
    // The step-up dialog shows them the same way.
    await click(button('Approve', card(26)));
    const dialog = host.querySelector('.step-up')!;
    expect(dialog.querySelector('.petition-refused')?.textContent).toBe(line.textContent);
    expect(dialog.textContent).not.toMatch(/[\x1b\u202e]/);
    expect(dialog.querySelector('.petition-text bdi')?.textContent).toBe(why.textContent);
  });

  it('shows exactly the command an approval runs, in the card and in the step-up dialog', async () => {
    const command = 'echo `date` > ~/Desktop/today.txt';
    const outside = { ...petitions[0], id: 23, ask: `work in /home/ada/app and run \`${command}\``, detail: { tool: 'shell', command, cwd: '/home/ada/app' } };
    useStore.setState({ snap: { petitions: [outside] } as any });
    render();
    expect(card(23).querySelector('.petition-command')?.textContent).toBe(command);
    expect(card(23).querySelector('.petition-where')?.textContent).toBe('Runs in ~/app');
    await click(button('Approve', card(23)));
    expect(host.querySelector('.step-up .petition-block')?.textContent).toBe(command);
  });

  it('offers only Deny and Reply for a command that cannot be approved, and says why', async () => {
    client.onMac = true;
    const reason = "touches ~/Desktop, outside its workspace; $(pwd)/x is a command substitution, so the paths it names can't be shown and it can't be approved";
    const unread = { ...petitions[0], id: 24, ask: 'cat $(pwd)/x > ~/Desktop/x', detail: { tool: 'shell', command: 'cat $(pwd)/x > ~/Desktop/x', reason, approvable: false, always: null } };
    useStore.setState({ snap: { petitions: [unread, petitions[0]] } as any });
    render();
    const labels = (id: number) => [...card(id).querySelectorAll('.petition-actions button')].map((b) => b.textContent);
    expect(labels(24)).toEqual(['Deny', 'Reply']);
    expect(card(24).querySelector('.petition-unapprovable')?.textContent).toBe(
      "This command can't be approved: what it opens is known only when it runs, so it could not be shown to you first. Deny it, or reply to ask for the paths written out.",
    );
    expect(labels(11)).toEqual(['Approve', 'Deny', 'Reply']);
    expect(card(11).querySelector('.petition-unapprovable')).toBeNull();
    await click(button('Deny', card(24)));
    expect(sent).toEqual([{ op: 'answer', petition_id: 24, action: 'deny', text: '' }]);
  });

  it('shows the empty text with no petitions', () => {
    useStore.setState({ snap: { petitions: [] } as any });
    render();
    expect(host.querySelector('.petitions-title')?.textContent).toBe('NOTHING NEEDS YOU');
    expect(host.querySelector('.petitions-empty')?.textContent).toMatch(/^Nothing waits for you\./);
  });

  it('on a phone, denying sends at once with the reply line, which then empties', async () => {
    useStore.setState({ replyText: 'not now' });
    render();
    await click(button('Deny', card(11)));
    expect(sent).toEqual([{ op: 'answer', petition_id: 11, action: 'deny', text: 'not now' }]);
    expect(useStore.getState().replyText).toBe('');
  });

  it('keeps the reply line and shows the error when an answer fails', async () => {
    answers.answer = () => {
      throw new Error('that petition is already settled');
    };
    useStore.setState({ replyText: 'keep me' });
    render();
    await click(button('Reply', card(13)));
    expect(useStore.getState().replyText).toBe('keep me');
    expect(useStore.getState().toast).toBe('that petition is already settled');
  });

  it('disables Reply while the line is blank', () => {
    render();
    expect(button('Reply', card(13)).disabled).toBe(true);
    act(() => useStore.setState({ replyText: '  ' }));
    expect(button('Reply', card(13)).disabled).toBe(true);
    act(() => useStore.setState({ replyText: 'yes' }));
    expect(button('Reply', card(13)).disabled).toBe(false);
  });

  it('on the Mac, approving a sandbox command sends it without Face ID', async () => {
    client.onMac = true;
    render();
    await click(button('Approve', card(11)));
    expect(sent).toEqual([{ op: 'answer', petition_id: 11, action: 'approve', text: '' }]);
    expect(host.querySelector('.step-up')).toBeNull();
  });

  it('in the phone app without a passkey, a risky approval stays on the Mac', async () => {
    client.inPhoneApp = true;
    client.device = { passkey: false };
    render();
    await click(button('Raise on your Mac', card(12)));
    expect(sent).toEqual([]);
    expect(useStore.getState().toast).toBe("Raising the budget is done on your Mac, so a lost phone can't spend for you.");
  });
});

describe('step-up dialog', () => {
  it('opens instead of sending, confirms once with fresh options, and answers with the proof', async () => {
    useStore.setState({ replyText: 'go ahead' });
    render();
    await click(button('Approve', card(11)));
    const dialog = host.querySelector('.step-up') as HTMLElement;
    expect(dialog.querySelector('.modal-title')?.textContent).toBe('Run outside the sandbox?');
    expect(dialog.textContent).toContain('SCOUT wants to run this with full access to your Mac:');
    expect(dialog.textContent).toContain('Reason: go ahead');
    expect(sent).toEqual([{ op: 'step_up_options', petition_id: 11, action: 'approve', text: 'go ahead' }]);

    let release: (v: unknown) => void = () => {};
    assertion.stepUpAssertion.mockImplementation(() => new Promise((r) => (release = r)));
    const confirm = button('Confirm with Face ID', dialog);
    expect(confirm.disabled).toBe(false);
    await click(confirm);
    // The options are used once: the button stays disabled while the assertion runs.
    expect(button('Confirm with Face ID', dialog).disabled).toBe(true);
    expect(assertion.stepUpAssertion).toHaveBeenCalledTimes(1);
    expect(assertion.stepUpAssertion.mock.calls[0][0]).toMatchObject({ challenge: 'c1' });
    await act(async () => release({ credential_id: 'AQ', client_data_json: 'e30', authenticator_data: 'AA', signature: 'AA' }));
    await settle();
    expect(sent[sent.length - 1]).toEqual({
      op: 'answer',
      petition_id: 11,
      action: 'approve',
      text: 'go ahead',
      step_up: { credential_id: 'AQ', client_data_json: 'e30', authenticator_data: 'AA', signature: 'AA' },
    });
    expect(useStore.getState().toast).toBe('Approved; the command is running.');
    expect(useStore.getState().replyText).toBe('');
    expect(host.querySelector('.step-up')).toBeNull();
  });

  it('words a failed Face ID, keeps the dialog and fetches new options at once', async () => {
    render();
    await click(button('Raise', card(12)));
    const dialog = host.querySelector('.step-up') as HTMLElement;
    expect(dialog.textContent).toContain("Raise today's budget by half the daily budget.");
    const cancelled = new Error('denied');
    cancelled.name = 'NotAllowedError';
    assertion.stepUpAssertion.mockRejectedValue(cancelled);
    await click(button('Confirm with Face ID', dialog));
    expect(dialog.querySelector('.step-up-error')?.textContent).toBe('Face ID was cancelled or timed out.');
    expect(sent.filter((r) => r.op === 'step_up_options')).toHaveLength(2);
    expect(sent.some((r) => r.op === 'answer')).toBe(false);
    expect(button('Confirm with Face ID', dialog).disabled).toBe(false);
  });

  it('replaces the options every 90 seconds while it stays open, and stops when closed', async () => {
    render();
    await click(button('Approve', card(11)));
    const count = () => sent.filter((r) => r.op === 'step_up_options').length;
    expect(count()).toBe(1);
    await act(async () => vi.advanceTimersByTime(OPTIONS_EVERY_MS));
    await settle();
    expect(count()).toBe(2);
    await click(button('Cancel'));
    expect(host.querySelector('.step-up')).toBeNull();
    await act(async () => vi.advanceTimersByTime(OPTIONS_EVERY_MS * 3));
    expect(count()).toBe(2);
  });

  it('offers Settings instead of Confirm when the phone has no Face ID set up', async () => {
    answers.step_up_options = () => {
      throw new Error('set up Face ID for this phone first, in Settings → Phones');
    };
    const opened: unknown[] = [];
    const onOpen = (e: Event) => opened.push((e as CustomEvent).detail);
    window.addEventListener('tolvet-open', onOpen);
    render();
    await click(button('Approve', card(11)));
    const dialog = host.querySelector('.step-up') as HTMLElement;
    expect(dialog.querySelector('.step-up-error')?.textContent).toBe('set up Face ID for this phone first, in Settings → Phones');
    expect([...dialog.querySelectorAll('button')].map((b) => b.textContent)).toEqual(['Cancel', 'Settings']);
    await click(button('Settings', dialog));
    window.removeEventListener('tolvet-open', onOpen);
    expect(opened).toEqual(['settings']);
    expect(host.querySelector('.step-up')).toBeNull();
  });
});
