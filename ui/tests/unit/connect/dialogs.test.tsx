import { act } from 'react';
import { beforeEach, describe, expect, it, vi } from 'vitest';

const client = vi.hoisted(() => ({ request: vi.fn(), onMac: true }));

vi.mock('../../../src/client/client', async () => (await import('../support/dom')).clientModule(client));

import { useStore } from '../../../src/store/store';
import { POLL_MS } from '../../../src/connect/AccountSignIn';
import { ConnectScreen } from '../../../src/connect/ConnectScreen';
import { NewAgentDialog } from '../../../src/agents/NewAgentDialog';
import { answerByOp, button, freshRootEachTest, host, remount, root, setValue, settle } from '../support/dom';

freshRootEachTest();

const sent: any[] = [];
let answers: Record<string, (req: any) => unknown>;

const snapshot = (mayorModel = 'rehearsal') =>
  ({
    current_tolvet: 1,
    agents: [{ id: 1, tolvet_id: 1, is_mayor: true, slug: 'mayor', model: mayorModel }],
    petitions: [],
    settings: { default_model: 'claude-sonnet', accounts: {}, anthropic_key_set: false },
    models: [
      { id: 'claude-sonnet', provider: 'anthropic' },
      { id: 'gpt-5', provider: 'openai' },
      { id: 'rehearsal', provider: 'rehearsal' },
    ],
  }) as any;

beforeEach(() => {
  vi.useFakeTimers();
  sent.length = 0;
  client.onMac = true;
  localStorage.clear();
  answers = { create_agent: () => ({ agent_id: 44 }), agent_key: () => ({ stored: true }), chat: () => ({ session_id: 1, items: [] }) };
  answerByOp(client.request, sent, () => answers);
  useStore.setState({ snap: snapshot(), toast: null, selected: null });
});

describe('new agent dialog', () => {
  const open = () => act(() => window.dispatchEvent(new CustomEvent('tolvet-new-agent')));
  const fields = () => host.querySelectorAll<HTMLInputElement>('input[type=text]');

  it('opens on its event with the default model, and offers an own key on the Mac', () => {
    act(() => root.render(<NewAgentDialog />));
    expect(host.querySelector('[role=dialog]')).toBeNull();
    open();
    expect(host.querySelector('.modal-title')?.textContent).toBe('New agent');
    expect(host.querySelector('select')?.value).toBe('claude-sonnet');
    expect(host.querySelector('.own-key label')?.textContent).toBe(' Give it its own Anthropic key');
    expect(button('Build the cottage').disabled).toBe(true);
  });

  it('hides the own-key box from a phone reaching the bridge remotely', () => {
    client.onMac = false;
    act(() => root.render(<NewAgentDialog />));
    open();
    expect(host.querySelector('.own-key')).toBeNull();
  });

  it('builds, starts the placement and sends no key typed for a provider no longer chosen', async () => {
    const placed: unknown[] = [];
    const onPlace = (e: Event) => placed.push((e as CustomEvent).detail);
    window.addEventListener('wendle-place-cottage', onPlace);
    act(() => root.render(<NewAgentDialog />));
    open();
    act(() => setValue(fields()[0], '  Travel Agent!! '));
    act(() => host.querySelector<HTMLInputElement>('.own-key input[type=checkbox]')!.click());
    act(() => setValue(host.querySelector<HTMLInputElement>('input[type=password]')!, 'sk-ant-secret'));
    expect(host.querySelector('.own-key-note')?.textContent).toContain("Kept in your Mac's Keychain and sent only to Anthropic.");
    act(() => setValue(host.querySelector('select')!, 'rehearsal'));
    expect(host.querySelector('.own-key')).toBeNull();
    await act(async () => button('Build the cottage').click());
    await settle();
    window.removeEventListener('wendle-place-cottage', onPlace);
    expect(sent.filter((r) => r.op !== 'chat')).toEqual([{ op: 'create_agent', name: 'travel-agent', role: 'A helper.', model: 'rehearsal' }]);
    expect(placed).toEqual([{ agentId: 44 }]);
    expect(useStore.getState().toast).toBe("Choose where TRAVEL-AGENT's cottage will stand.");
    expect(useStore.getState().selected).toBe(44);
    expect(host.querySelector('[role=dialog]')).toBeNull();
  });

  it('does not close on Escape while building, and stays open with the entries when the build fails', async () => {
    let fail: (e: Error) => void = () => {};
    answers.create_agent = () => new Promise((_, reject) => (fail = reject));
    act(() => root.render(<NewAgentDialog />));
    open();
    act(() => setValue(fields()[0], 'scout'));
    act(() => setValue(fields()[1], 'Looks around'));
    await act(async () => fields()[1].dispatchEvent(new KeyboardEvent('keydown', { key: 'Enter', bubbles: true })));
    expect(button('Building…').disabled).toBe(true);
    expect(button('Cancel').disabled).toBe(true);
    act(() => host.querySelector('[role=dialog]')!.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape', bubbles: true })));
    expect(host.querySelector('[role=dialog]')).not.toBeNull();
    await act(async () => fail(new Error('an agent called scout already lives here')));
    await settle();
    expect(useStore.getState().toast).toBe('an agent called scout already lives here');
    expect(fields()[0].value).toBe('scout');
    expect(button('Build the cottage').disabled).toBe(false);
    act(() => host.querySelector('[role=dialog]')!.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape', bubbles: true })));
    expect(host.querySelector('[role=dialog]')).toBeNull();
  });
});

describe('connect an AI', () => {
  it('shows on the Mac while the Mayor needs an AI, and "Not now" keeps it away for good', async () => {
    act(() => root.render(<ConnectScreen />));
    await settle();
    expect(host.querySelector('[aria-label="Connect an AI"]')).not.toBeNull();
    expect(button('Sign in with Claude')).toBeTruthy();
    expect(button('Sign in with ChatGPT')).toBeTruthy();
    act(() => button('Not now').click());
    expect(host.querySelector('[aria-label="Connect an AI"]')).toBeNull();
    expect(localStorage.getItem('wendle-connect-dismissed')).toBe('1');
    expect(useStore.getState().tutorialOpen).toBe(true);
    remount();
    act(() => root.render(<ConnectScreen />));
    expect(host.querySelector('[aria-label="Connect an AI"]')).toBeNull();
  });

  it('never shows to a phone reaching the bridge remotely, nor with an Anthropic key', () => {
    client.onMac = false;
    act(() => root.render(<ConnectScreen />));
    expect(host.querySelector('[aria-label="Connect an AI"]')).toBeNull();
    client.onMac = true;
    act(() => useStore.setState({ snap: { ...snapshot(), settings: { ...snapshot().settings, anthropic_key_set: true } } }));
    expect(host.querySelector('[aria-label="Connect an AI"]')).toBeNull();
  });

  it('shows the engine\'s refusal when sign-in cannot start', async () => {
    act(() => root.render(<ConnectScreen />));
    await act(async () => button('Sign in with Claude').click());
    await settle();
    expect(useStore.getState().toast).toBe('account_connect is not available yet');
  });

  it('picks up a flow at "code", sends the code, and toasts once when it is done', async () => {
    let stage = 'code';
    answers.account_connect_state = () => [{ provider: 'claude', stage, url: 'https://sign-in.test/' }];
    answers.account_connect_code = () => ({});
    answers.snapshot = () => snapshot();
    act(() => root.render(<ConnectScreen />));
    await settle();
    const field = host.querySelector<HTMLInputElement>('input[placeholder="Paste the code"]')!;
    expect(field.getAttribute('aria-label')).toBe('Claude sign-in code');
    expect(host.querySelector('a')?.textContent).toBe('Open the sign-in page again');
    act(() => setValue(field, ' abc-123 '));
    await act(async () => button('Continue').click());
    await settle();
    expect(sent.find((r) => r.op === 'account_connect_code')).toEqual({ op: 'account_connect_code', provider: 'claude', code: ' abc-123 ' });
    expect(field.value).toBe('');
    stage = 'done';
    await act(async () => vi.advanceTimersByTime(POLL_MS));
    await settle();
    expect(useStore.getState().toast).toBe('Signed in to Claude. Your agents use it now.');
    const polls = sent.filter((r) => r.op === 'account_connect_state').length;
    await act(async () => vi.advanceTimersByTime(POLL_MS * 4));
    await settle();
    expect(sent.filter((r) => r.op === 'account_connect_state').length).toBe(polls);
  });
});
