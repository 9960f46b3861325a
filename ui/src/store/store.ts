// The interface store: the last snapshot, loaded chats, streamed text and the page's shared state,
// kept current by applying every engine event.

import { create } from 'zustand';
import { request, subscribe, terminalFeed, type TolvetEvent } from '../client/client';
import type { AgentView, ChatItem, Snapshot } from './types';

export { formatClock, formatCount, formatDollars, formatStamp } from './format';

export type CameraMode = 'tolvet' | 'follow' | 'realm';
export type Selection = number | string | null;

export interface Ribbon {
  key: number;
  from: unknown;
  to: unknown;
  kind: unknown;
  t0: number;
}

export interface Modal {
  title: string;
  label: string;
  value: string;
  onOk: (text: string) => void;
}

export interface StoreState {
  snap: Snapshot | null;
  error: string | null;
  selected: Selection;
  camera: CameraMode;
  cameraNonce: number;
  chats: Record<number, { sessionId: number; items: ChatItem[] }>;
  streams: Record<number, { sessionId: number; text: string }>;
  ribbons: Ribbon[];
  building: Record<number, number>;
  notesVersion: Record<number, number>;
  libraryVersion: number;
  devicesVersion: number;
  spendFlash: number;
  replyText: string;
  pendingLink: string | null;
  tutorialOpen: boolean;
  tutorialShort: boolean;
  rightTab: string;
  modal: Modal | null;
  toast: string | null;
  zoomedOut: boolean;
  // Tasks of agents from agent_state events (the snapshot does not carry them).
  tasks: Record<number, number | null>;

  init(): Promise<void>;
  refresh(): Promise<void>;
  select(id: Selection): void;
  setCamera(mode: CameraMode): void;
  loadChat(agentId: number): Promise<void>;
  mayor(): AgentView | undefined;
  agent(id: number): AgentView | undefined;
  say(text: string): Promise<unknown>;
  // Shows `text` for 4.2 seconds, or `ms` when given (a notice with more to read).
  setToast(text: string | null, ms?: number): void;
  ask(title: string, label: string, value: string, onOk: (text: string) => void): void;
  reduceEvent(event: TolvetEvent): void;
}

const RIBBON_LIFE_MS = 4000;
const TOAST_MS = 4200;
const INIT_RETRY_MS = 2000;
const REFRESH_SOON_MS = 60;

const now = () => (typeof performance !== 'undefined' ? performance.now() : Date.now());

export function mayorOf(snap: Snapshot | null): AgentView | undefined {
  if (!snap) return undefined;
  return snap.agents.find((a) => a.is_mayor && a.tolvet_id === snap.current_tolvet);
}

let subscribed = false;
let ribbonKey = 1;
let toastTimer: ReturnType<typeof setTimeout> | null = null;
let refreshTimer: ReturnType<typeof setTimeout> | null = null;
// Agents whose chat is being loaded for the first time: their chat events are dropped meanwhile.
const firstLoads = new Set<number>();
// Counts the snapshots asked for: answers can come back out of order, and one that a later request
// has overtaken is older than what the page already shows.
let snapshotsAsked = 0;

export const useStore = create<StoreState>()((set, get) => {
  const patchAgent = (id: number, patch: (a: AgentView) => Partial<AgentView>) => {
    const snap = get().snap;
    if (!snap) return null;
    return { ...snap, agents: snap.agents.map((a) => (a.id === id ? { ...a, ...patch(a) } : a)) };
  };

  const refreshSoon = () => {
    if (refreshTimer) return;
    refreshTimer = setTimeout(() => {
      refreshTimer = null;
      get().refresh().catch(() => {});
    }, REFRESH_SOON_MS);
  };

  return {
    snap: null,
    error: null,
    selected: null,
    camera: 'tolvet',
    cameraNonce: 0,
    chats: {},
    streams: {},
    ribbons: [],
    building: {},
    notesVersion: {},
    libraryVersion: 0,
    devicesVersion: 0,
    spendFlash: 0,
    replyText: '',
    pendingLink: null,
    tutorialOpen: false,
    tutorialShort: false,
    rightTab: 'chat',
    modal: null,
    toast: null,
    zoomedOut: false,
    tasks: {},

    async init() {
      if (!subscribed) {
        subscribed = true;
        subscribe((e) => get().reduceEvent(e));
      }
      try {
        await get().refresh();
        const m = mayorOf(get().snap);
        if (m) get().select(m.id);
      } catch (e) {
        set({ error: e instanceof Error ? e.message : String(e) });
        setTimeout(() => void get().init(), INIT_RETRY_MS);
      }
    },

    async refresh() {
      const asked = ++snapshotsAsked;
      const snap = await request<Snapshot>({ op: 'snapshot' });
      if (asked !== snapshotsAsked) return;
      const prev = get().snap;
      let building = get().building;
      if (prev) {
        const known = new Set(prev.agents.map((a) => a.id));
        const fresh = snap.agents.filter((a) => !known.has(a.id));
        if (fresh.length) {
          building = { ...building };
          const t = now();
          for (const a of fresh) building[a.id] = t;
        }
      }
      if (typeof document !== 'undefined') document.documentElement.dataset.theme = snap.settings?.theme ?? 'ledger';
      const update: Partial<StoreState> = { snap, error: null, building };
      const sel = get().selected;
      const moved = !!prev && prev.current_tolvet !== snap.current_tolvet;
      const lost = typeof sel === 'number' && !snap.agents.some((a) => a.id === sel && a.tolvet_id === snap.current_tolvet);
      if (moved || lost) update.selected = mayorOf(snap)?.id ?? null;
      set(update);
    },

    select(id) {
      set((s) => ({ selected: id, camera: id == null ? 'tolvet' : 'follow', cameraNonce: s.cameraNonce + 1 }));
      if (typeof id === 'number') get().loadChat(id).catch(() => {});
    },

    setCamera(mode) {
      set((s) => ({ camera: mode, cameraNonce: s.cameraNonce + 1 }));
    },

    async loadChat(agentId) {
      const first = !get().chats[agentId];
      if (first) firstLoads.add(agentId);
      try {
        const answer = await request<{ session_id: number; items: ChatItem[] }>({ op: 'chat', agent_id: agentId });
        set((s) => ({ chats: { ...s.chats, [agentId]: { sessionId: answer.session_id, items: answer.items ?? [] } } }));
      } finally {
        if (first) firstLoads.delete(agentId);
      }
    },

    mayor() {
      return mayorOf(get().snap);
    },

    agent(id) {
      return get().snap?.agents.find((a) => a.id === id);
    },

    say(text) {
      const sel = get().selected;
      const target = typeof sel === 'number' ? sel : (get().mayor()?.id ?? null);
      return request({ op: 'say', agent_id: target, text });
    },

    setToast(text, ms = TOAST_MS) {
      set({ toast: text });
      if (toastTimer) clearTimeout(toastTimer);
      toastTimer = null;
      if (text) {
        toastTimer = setTimeout(() => {
          toastTimer = null;
          set({ toast: null });
        }, ms);
      }
    },

    ask(title, label, value, onOk) {
      set({ modal: { title, label, value, onOk } });
    },

    reduceEvent(e) {
      const s = get();
      const id = Number(e.agent_id);
      switch (e.type) {
        case 'agent_state': {
          const snap = patchAgent(id, () => ({
            state: e.state as string,
            state_label: e.label as string,
            activity: (e.activity as string) ?? '',
            task_id: (e.task_id as number | null) ?? null,
          }));
          // An agent at rest writes nothing: a reply whose turn ended without its end of stream
          // (a stop, a lost event) must not stay on screen as if still being written.
          const resting = e.state === 'at_rest' || e.state === 'halted';
          let streams = s.streams;
          if (resting && id in streams) {
            streams = { ...streams };
            delete streams[id];
          }
          set({ tasks: { ...s.tasks, [id]: (e.task_id as number | null) ?? null }, streams, ...(snap ? { snap } : {}) });
          break;
        }
        case 'chat': {
          const chat = s.chats[id];
          if (!chat || firstLoads.has(id)) break;
          if (chat.sessionId !== e.session_id) {
            s.loadChat(id).catch(() => {});
            break;
          }
          const have = new Set(chat.items.map((i) => i.id));
          const add: ChatItem[] = [];
          for (const item of (e.items as ChatItem[]) ?? []) {
            if (!have.has(item.id)) {
              have.add(item.id);
              add.push(item);
            }
          }
          if (add.length) set({ chats: { ...s.chats, [id]: { ...chat, items: [...chat.items, ...add] } } });
          break;
        }
        case 'stream':
          set({ streams: { ...s.streams, [id]: { sessionId: e.session_id as number, text: String(e.text ?? '') } } });
          break;
        case 'stream_end': {
          if (!(id in s.streams)) break;
          const streams = { ...s.streams };
          delete streams[id];
          set({ streams });
          break;
        }
        case 'ribbon': {
          const t = now();
          const ribbons = s.ribbons.filter((r) => t - r.t0 < RIBBON_LIFE_MS);
          ribbons.push({ key: ribbonKey++, from: e.from, to: e.to, kind: e.kind, t0: t });
          set({ ribbons });
          break;
        }
        case 'spend': {
          const snap = patchAgent(id, () => ({ spend: e.spend as AgentView['spend'] }));
          if (snap) {
            set({ snap: { ...snap, today: e.today as number, budget: e.budget as number, last_call: (e.call as Snapshot['last_call']) ?? null }, spendFlash: now() });
          } else set({ spendFlash: now() });
          break;
        }
        case 'petitions':
          if (s.snap) set({ snap: { ...s.snap, petitions: (e.open as Snapshot['petitions']) ?? [] } });
          break;
        case 'run':
          if (s.snap) set({ snap: { ...s.snap, busy: e.busy as number, stopped: !!e.stopped, halted: !!e.halted } });
          break;
        case 'budget':
          if (s.snap) set({ snap: { ...s.snap, today: e.today as number, budget: e.budget as number, halted: !!e.halted } });
          break;
        case 'library':
          set({ libraryVersion: s.libraryVersion + 1 });
          refreshSoon();
          break;
        case 'notes':
          set({ notesVersion: { ...s.notesVersion, [id]: (s.notesVersion[id] ?? 0) + 1 } });
          break;
        case 'session':
          s.loadChat(id).catch(() => {});
          refreshSoon();
          break;
        case 'reloaded':
          set({ chats: {} });
          refreshSoon();
          if (typeof s.selected === 'number') s.loadChat(s.selected).catch(() => {});
          break;
        case 'devices':
          set({ devicesVersion: s.devicesVersion + 1 });
          break;
        case 'notice':
          s.setToast(String(e.text ?? ''));
          break;
        case 'terminal':
          terminalFeed.emit(e.line);
          break;
        case 'agents':
        case 'roads':
        case 'settings':
          refreshSoon();
          break;
        default:
          break;
      }
    },
  };
});
