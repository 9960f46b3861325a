import { describe, expect, it } from 'vitest';
import { entryFor, failedText, isActive, needsAi, stageText } from '../../../src/connect/connect';
import type { Snapshot } from '../../../src/store/types';

function snap(model: string, accounts: Record<string, { signed_in: boolean }> | undefined, keySet = false, current = 1): Snapshot {
  return {
    current_tolvet: current,
    agents: [
      { id: 1, tolvet_id: 1, is_mayor: true, model },
      { id: 2, tolvet_id: 1, is_mayor: false, model: 'rehearsal' },
    ],
    settings: { accounts, anthropic_key_set: keySet },
  } as unknown as Snapshot;
}

describe('needsAi', () => {
  it.each<[string, Snapshot | null, boolean]>([
    ['no snapshot', null, false],
    ['rehearsal with nothing connected', snap('rehearsal', undefined), true],
    ['rehearsal with an Anthropic key', snap('rehearsal', {}, true), false],
    ['rehearsal with any account signed in', snap('rehearsal', { gemini: { signed_in: true } }), false],
    ['rehearsal with accounts all signed out', snap('rehearsal', { claude: { signed_in: false } }), true],
    ['claude-code with only ChatGPT signed in', snap('claude-code:sonnet', { chatgpt: { signed_in: true } }), true],
    ['claude-code signed in', snap('claude-code:sonnet', { claude: { signed_in: true } }), false],
    ['chatgpt not signed in', snap('chatgpt:gpt-5', { claude: { signed_in: true } }), true],
    ['gemini signed in', snap('gemini:pro', { gemini: { signed_in: true } }), false],
    ['a model with a key', snap('claude-sonnet-4', undefined), false],
    ['the Mayor of another wendle when this one has none', snap('rehearsal', undefined, false, 9), true],
  ])('%s', (_, s, want) => {
    expect(needsAi(s)).toBe(want);
  });

  it('is false without any Mayor', () => {
    const s = snap('rehearsal', undefined);
    s.agents = s.agents.filter((a) => !a.is_mayor);
    expect(needsAi(s)).toBe(false);
  });
});

describe('sign-in stages', () => {
  it('knows the active stages', () => {
    expect(['installing', 'browser', 'code', 'done', 'failed', undefined].map(isActive)).toEqual([true, true, true, false, false, false]);
  });

  it('words each stage for each provider', () => {
    expect(stageText('installing', 'claude', 'Claude')).toBe('Setting up Claude Code for Claude (about a minute)…');
    expect(stageText('installing', 'chatgpt', 'ChatGPT')).toBe("Setting up OpenAI's Codex app for ChatGPT (about a minute)…");
    expect(stageText('browser', 'claude', 'Claude')).toBe("Finish signing in to Claude in your browser. Wendle notices when you're done.");
    expect(stageText('code', 'chatgpt', 'ChatGPT')).toBe('Sign in on the ChatGPT page that opened. It then shows a code: paste it here.');
    expect(failedText({ provider: 'claude', stage: 'failed' })).toBe("The sign-in didn't finish. Try again?");
    expect(failedText({ provider: 'claude', stage: 'failed', message: 'No network.' })).toBe('No network. Try again?');
  });

  it("picks this provider's entry from the state list", () => {
    const list = [{ provider: 'chatgpt', stage: 'browser' }, { provider: 'claude', stage: 'code' }];
    expect(entryFor(list, 'claude')).toEqual({ provider: 'claude', stage: 'code' });
    expect(entryFor(list, 'gemini')).toBeNull();
    expect(entryFor({ not: 'a list' }, 'claude')).toBeNull();
  });
});
