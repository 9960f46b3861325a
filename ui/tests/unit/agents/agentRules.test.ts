import { describe, expect, it } from 'vitest';
import type { AgentView, ModelInfo } from '../../../src/store/types';
import {
  keepFrom, keepLabel, mergeCandidates, mergeModel, mergeModelsText, mergeTools, modelChoices, ownKeyProvider, spendLine, toggleTool, toolFamilies,
} from '../../../src/agents/agentRules';

const model = (id: string, provider: string, output: number): ModelInfo => ({ id, provider, price: { input: 1, output }, note: '' });
const MODELS = [model('claude-sonnet', 'anthropic', 15), model('gpt-mini', 'openai', 2), model('llama', 'ollama', 0), model('rehearsal', 'rehearsal', 0)];
const agent = (id: number, more: Partial<AgentView> = {}): AgentView => ({
  id, tolvet_id: 1, slug: `a${id}`, role: '', prompt: '', model: 'claude-sonnet', effort: null, tools: [], plot: 0, is_mayor: false, merged: [],
  state: 'at_rest', state_label: 'at rest', activity: '', spend: { calls: 0, tokens: 0, cost: 0 }, connected: true, own_keys: [], session_id: 1, ...more,
});

describe('details', () => {
  it.each<[number, number, number, string]>([
    [0, 0, 0, 'No model calls yet'],
    [1, 950, 0.0123, '1 call · 950 tokens · $0.01'],
    [3, 12_400, 1.5, '3 calls · 12k tokens · $1.50'],
  ])('%i calls read %j', (calls, tokens, cost, want) => {
    expect(spendLine({ calls, tokens, cost })).toBe(want);
  });

  it('offers building cottages to the Mayor only', () => {
    expect(toolFamilies(true).map(([k]) => k)).toContain('found');
    expect(toolFamilies(false).map(([k]) => k)).not.toContain('found');
    expect(toolFamilies(false).map(([, l]) => l)).toEqual(['ask & send', 'library', 'notes', 'petition', 'shell (sandboxed)', 'files', 'web search & pages', 'shell uses the internet']);
  });

  it('toggles a family out, or in at the end', () => {
    expect(toggleTool(['mail', 'shell', 'web'], 'shell')).toEqual(['mail', 'web']);
    expect(toggleTool(['mail', 'web'], 'shell')).toEqual(['mail', 'web', 'shell']);
  });

  it('lists the agent own model when the snapshot lacks it', () => {
    expect(modelChoices(MODELS, 'llama')).toEqual(['claude-sonnet', 'gpt-mini', 'llama', 'rehearsal']);
    expect(modelChoices(MODELS, 'mystery')).toEqual(['claude-sonnet', 'gpt-mini', 'llama', 'rehearsal', 'mystery']);
  });

  it.each<[string, string | null]>([
    ['claude-sonnet', 'anthropic'],
    ['gpt-mini', 'openai'],
    ['openai:gpt-unlisted', 'openai'],
    ['anthropic:unlisted', null],
    ['llama', null],
    ['claude-code:sonnet', null],
  ])('the own key field of %s is for %s', (m, want) => {
    expect(ownKeyProvider(MODELS, m)).toBe(want);
  });
});

describe('taking a cottage down', () => {
  it('names what exists in the second prompt', () => {
    expect(keepLabel({ notes_chars: 10, files: 2, chats: 3 })).toBe('notes files chats — type all, notes, files, chats, or none');
    expect(keepLabel({ notes_chars: 0, files: 2, chats: 0 })).toBe(' files — type all, notes, files, chats, or none');
  });

  it.each<[string, { notes: boolean; files: boolean; chats: boolean }]>([
    ['all', { notes: true, files: true, chats: true }],
    ['ALL of it', { notes: true, files: true, chats: true }],
    ['notes and files', { notes: true, files: true, chats: false }],
    ['chat', { notes: false, files: false, chats: true }],
    ['none', { notes: false, files: false, chats: false }],
    ['', { notes: false, files: false, chats: false }],
    ['whatever', { notes: false, files: false, chats: false }],
  ])('%j keeps %j', (answer, want) => {
    expect(keepFrom(answer)).toEqual(want);
  });
});

describe('merging', () => {
  const mayor = agent(1, { is_mayor: true });
  const a = agent(2, { tools: ['mail', 'web'] });
  const b = agent(3, { tools: ['web', 'shell'], model: 'gpt-mini' });
  const far = agent(4, { tolvet_id: 2 });

  it('offers the other agents of the same wendle but not the Mayor', () => {
    expect(mergeCandidates([mayor, a, b, far], a).map((x) => x.id)).toEqual([3]);
    expect(mergeCandidates([mayor, a, far], a)).toEqual([]);
  });

  it.each<[string, string, string]>([
    ['claude-sonnet', 'gpt-mini', 'claude-sonnet'],
    ['gpt-mini', 'claude-sonnet', 'claude-sonnet'],
    ['rehearsal', 'llama', 'llama'],
    ['llama', 'unknown-model', 'unknown-model'],
    ['unknown-model', 'claude-sonnet', 'claude-sonnet'],
    ['gpt-mini', 'gpt-mini', 'gpt-mini'],
  ])('%s with %s runs on %s', (keeper, other, want) => {
    expect(mergeModel(MODELS, agent(1, { model: keeper }), agent(2, { model: other }))).toBe(want);
  });

  it('joins the tools keeper first and names their model when it is the same', () => {
    expect(mergeTools(a, b)).toEqual(['mail', 'web', 'shell']);
    expect(mergeModelsText(a, agent(5))).toBe('their model');
    expect(mergeModelsText(a, b)).toBe('claude-sonnet and gpt-mini');
  });
});
