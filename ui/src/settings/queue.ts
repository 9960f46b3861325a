// The message queue: grouping by agent, the lines of its items, moves across agents, and the phone
// app's offline queue kept in local storage.

import type { SafeStorage } from '../client/storage';
import type { AgentView } from '../store/types';

export interface QueueEntry {
  id: number;
  agent_id: number | null;
  status: string;
  text: string;
  answer?: string | null;
  [k: string]: unknown;
}

export interface HeldMessage {
  text: string;
  created_at: string;
}

export interface QueueGroup {
  heading: string;
  items: QueueEntry[];
}

export type QueueMoveRequest = { op: 'queue_edit'; id: number; before: number } | { op: 'queue_edit'; id: number; last: true };

export const OFFLINE_KEY = 'wendle-offline-queue';
export const HAND_OVER_MS = 20_000;
export const ANSWER_CUT = 90;

export const QUEUE_TEXTS = {
  note: 'Messages go one at a time. On iPhone, unsent messages are held safely here until your Mac returns.',
  added: 'Added to the Message Queue.',
  heldHere: 'Saved on this iPhone until it can reach your Mac.',
  unreachable: "Couldn't reach Wendle.",
  joined: 'Saved messages joined the queue.',
};

// Grouped by agent in the order each agent is first met; "Mayor" for no agent, the Mayor, or an
// agent that is gone.
export function groupQueue(items: QueueEntry[], agents: AgentView[]): QueueGroup[] {
  const groups = new Map<string, QueueGroup>();
  for (const item of items) {
    const agent = item.agent_id == null ? undefined : agents.find((a) => a.id === item.agent_id);
    const heading = !agent || agent.is_mayor ? 'Mayor' : `@${agent.slug}`;
    let group = groups.get(heading);
    if (!group) {
      group = { heading, items: [] };
      groups.set(heading, group);
    }
    group.items.push(item);
  }
  return [...groups.values()];
}

// The answer cut to 90 characters (counted as code points), trailing space removed and "…" added.
export function cutAnswer(answer: string): string {
  const chars = [...answer];
  if (chars.length <= ANSWER_CUT) return answer;
  return chars.slice(0, ANSWER_CUT).join('').trimEnd() + '…';
}

export function itemLine(item: QueueEntry): string {
  const line = `${item.status} · ${item.text}`;
  return item.answer ? `${line} — ${cutAnswer(item.answer)}` : line;
}

// A move within the order of every waiting item, across agents: up goes before the previous one;
// down goes before the one two places after, or to the end. Nothing at either end.
export function moveRequest(items: QueueEntry[], id: number, direction: 'up' | 'down'): QueueMoveRequest | null {
  const waiting = items.filter((i) => i.status === 'waiting');
  const at = waiting.findIndex((i) => i.id === id);
  if (at < 0) return null;
  if (direction === 'up') return at === 0 ? null : { op: 'queue_edit', id, before: waiting[at - 1].id };
  if (at === waiting.length - 1) return null;
  const after = waiting[at + 2];
  return after ? { op: 'queue_edit', id, before: after.id } : { op: 'queue_edit', id, last: true };
}

export function readHeld(store: SafeStorage): HeldMessage[] {
  try {
    const v = JSON.parse(store.get(OFFLINE_KEY) ?? '[]');
    return Array.isArray(v) ? v.filter((m) => m && typeof m.text === 'string').map((m) => ({ text: m.text, created_at: String(m.created_at ?? '') })) : [];
  } catch {
    return [];
  }
}

export function writeHeld(store: SafeStorage, held: HeldMessage[]): void {
  if (held.length) store.set(OFFLINE_KEY, JSON.stringify(held));
  else store.remove(OFFLINE_KEY);
}

export function holdMessage(store: SafeStorage, text: string, now: Date): HeldMessage[] {
  const held = [...readHeld(store), { text, created_at: now.toISOString() }];
  writeHeld(store, held);
  return held;
}

// Drops the messages that were handed over, each once; messages held since then stay.
export function dropHanded(store: SafeStorage, handed: HeldMessage[]): HeldMessage[] {
  const left = [...handed];
  const rest = readHeld(store).filter((m) => {
    const at = left.findIndex((h) => h.text === m.text && h.created_at === m.created_at);
    if (at < 0) return true;
    left.splice(at, 1);
    return false;
  });
  writeHeld(store, rest);
  return rest;
}

export function dropHeld(store: SafeStorage, index: number): HeldMessage[] {
  const held = readHeld(store).filter((_, i) => i !== index);
  writeHeld(store, held);
  return held;
}
