// The agent inspector's rules: spending, tools, the own key, taking a cottage down and merging.

import { formatCount, formatDollars } from '../store/format';
import type { AgentSpend, AgentView, ModelInfo } from '../store/types';
import { KEY_PROVIDERS } from './newAgent';

export const TOOL_FAMILIES: Array<[string, string]> = [
  ['mail', 'ask & send'],
  ['library', 'library'],
  ['notes', 'notes'],
  ['petition', 'petition'],
  ['shell', 'shell (sandboxed)'],
  ['files', 'files'],
  ['web', 'web search & pages'],
  ['net', 'shell uses the internet'],
  ['found', 'builds new cottages'],
];

// The families offered to an agent: "found" only to the Mayor.
export function toolFamilies(isMayor: boolean): Array<[string, string]> {
  return TOOL_FAMILIES.filter(([key]) => key !== 'found' || isMayor);
}

export function spendLine(spend: AgentSpend | undefined): string {
  const calls = spend?.calls ?? 0;
  if (!calls) return 'No model calls yet';
  return `${calls} call${calls === 1 ? '' : 's'} · ${formatCount(spend?.tokens ?? 0)} tokens · ${formatDollars(spend?.cost ?? 0)}`;
}

// The whole new tool list: the family removed when present, else added at the end.
export function toggleTool(tools: string[], key: string): string[] {
  return tools.includes(key) ? tools.filter((t) => t !== key) : [...tools, key];
}

// The provider whose key an agent may hold on its own, or null.
export function ownKeyProvider(models: ModelInfo[], model: string): 'anthropic' | 'openai' | null {
  const entry = models.find((m) => m.id === model);
  const provider = entry ? entry.provider : model.startsWith('openai:') ? 'openai' : null;
  return provider === 'anthropic' || provider === 'openai' ? provider : null;
}

export function providerName(provider: string): string {
  return KEY_PROVIDERS[provider]?.name ?? provider;
}

// The model choices: the snapshot's models, plus the agent's own when it is not among them.
export function modelChoices(models: ModelInfo[], own: string): string[] {
  const ids = models.map((m) => m.id);
  return ids.includes(own) ? ids : [...ids, own];
}

export interface RemovalAsk {
  notes_chars: number;
  files: number;
  chats: number;
}

export interface Keep {
  notes: boolean;
  files: boolean;
  chats: boolean;
}

export function keepLabel(ask: RemovalAsk): string {
  let label = '';
  if (ask.notes_chars) label += 'notes';
  if (ask.files) label += ' files';
  if (ask.chats) label += ' chats';
  return `${label} — type all, notes, files, chats, or none`;
}

// What the answer to "Keep anything from …?" keeps: "all" keeps everything, else each of notes,
// files and chats that the answer names; anything else keeps nothing.
export function keepFrom(answer: string): Keep {
  const a = answer.toLowerCase();
  if (a.includes('all')) return { notes: true, files: true, chats: true };
  return { notes: a.includes('note'), files: a.includes('file'), chats: a.includes('chat') };
}

export function mergeCandidates(agents: AgentView[], agent: AgentView): AgentView[] {
  return agents.filter((a) => a.tolvet_id === agent.tolvet_id && !a.is_mayor && a.id !== agent.id);
}

function outputPrice(models: ModelInfo[], model: string): number {
  if (model === 'rehearsal') return -1;
  const entry = models.find((m) => m.id === model);
  return entry ? entry.price.output : 4;
}

// The merged house runs on the candidate's model when it costs more per output token, else the keeper's.
export function mergeModel(models: ModelInfo[], keeper: AgentView, other: AgentView): string {
  return outputPrice(models, other.model) > outputPrice(models, keeper.model) ? other.model : keeper.model;
}

export function mergeTools(keeper: AgentView, other: AgentView): string[] {
  return [...keeper.tools, ...other.tools.filter((t) => !keeper.tools.includes(t))];
}

export function mergeModelsText(keeper: AgentView, other: AgentView): string {
  return keeper.model === other.model ? 'their model' : `${keeper.model} and ${other.model}`;
}

export function isBusy(a: AgentView): boolean {
  return a.state === 'thinking' || a.state === 'working';
}
