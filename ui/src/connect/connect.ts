// Whether the Mayor can think with a real model yet, and the texts of the account sign-in flow.

import type { AgentView, Snapshot } from '../store/types';

export const CONNECT_DISMISSED_KEY = 'wendle-connect-dismissed';

export type SignInStage = 'installing' | 'browser' | 'code' | 'done' | 'failed';

export interface SignInState {
  provider: string;
  stage: SignInStage;
  message?: string | null;
  url?: string | null;
}

export function isActive(stage: string | undefined): boolean {
  return stage === 'installing' || stage === 'browser' || stage === 'code';
}

function theMayor(snap: Snapshot): AgentView | undefined {
  return snap.agents.find((a) => a.is_mayor && a.tolvet_id === snap.current_tolvet) ?? snap.agents.find((a) => a.is_mayor);
}

export function needsAi(snap: Snapshot | null): boolean {
  if (!snap) return false;
  const mayor = theMayor(snap);
  if (!mayor) return false;
  const raw = snap.settings?.accounts;
  const accounts = raw && typeof raw === 'object' ? (raw as Record<string, { signed_in?: unknown } | null>) : {};
  const signedIn = (provider: string) => accounts[provider]?.signed_in === true;
  const model = mayor.model;
  if (model === 'rehearsal') return !Object.keys(accounts).some(signedIn) && snap.settings?.anthropic_key_set !== true;
  if (model.startsWith('claude-code:')) return !signedIn('claude');
  if (model.startsWith('chatgpt:')) return !signedIn('chatgpt');
  if (model.startsWith('gemini:')) return !signedIn('gemini');
  return false;
}

export function appName(provider: string): string {
  return provider === 'chatgpt' ? "OpenAI's Codex app" : 'Claude Code';
}

// The sentence shown while a flow runs.
export function stageText(stage: SignInStage, provider: string, name: string): string {
  if (stage === 'installing') return `Setting up ${appName(provider)} for ${name} (about a minute)…`;
  if (stage === 'browser') return `Finish signing in to ${name} in your browser. Wendle notices when you're done.`;
  if (stage === 'code') return `Sign in on the ${name} page that opened. It then shows a code: paste it here.`;
  return '';
}

export function failedText(state: SignInState): string {
  return `${state.message || "The sign-in didn't finish."} Try again?`;
}

// This provider's entry of an "account_connect_state" answer.
export function entryFor(list: unknown, provider: string): SignInState | null {
  if (!Array.isArray(list)) return null;
  const found = list.find((s) => s && typeof s === 'object' && (s as SignInState).provider === provider);
  return (found as SignInState | undefined) ?? null;
}
