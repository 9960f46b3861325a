// The parts of the snapshot and of events that the page reads. Members keep the engine's names.

export interface AgentSpend {
  calls: number;
  tokens: number;
  cost: number;
}

export interface AgentView {
  id: number;
  tolvet_id: number;
  slug: string;
  role: string;
  prompt: string;
  model: string;
  effort: string | null;
  tools: string[];
  plot: number;
  is_mayor: boolean;
  merged: string[];
  state: string;
  state_label: string;
  activity: string;
  task_id?: number | null;
  spend: AgentSpend;
  connected: boolean;
  own_keys: string[];
  session_id: number;
  // False while the agent's cottage waits to be placed (it takes no messages until then).
  placed?: boolean;
  [k: string]: unknown;
}

export interface TolvetRow {
  id: number;
  name: string;
  [k: string]: unknown;
}

export interface CallInfo {
  agent: string;
  model: string;
  tokens: number;
  cost: number;
  ms: number;
  at: string;
}

export interface ModelInfo {
  id: string;
  provider: string;
  price: { input: number; output: number };
  note: string;
}

export interface SettingsView {
  default_model: string;
  daily_budget: number;
  sandbox_mode: string;
  theme: string;
  time_of_day: string;
  [k: string]: unknown;
}

export interface Snapshot {
  tolvets: TolvetRow[];
  current_tolvet: number;
  agents: AgentView[];
  petitions: Array<Record<string, unknown>>;
  settings: SettingsView;
  today: number;
  budget: number;
  halted: boolean;
  stopped: boolean;
  busy: number;
  last_call: CallInfo | null;
  recovered_from: string | null;
  catalog?: unknown[];
  villages?: unknown[];
  materials?: unknown[];
  built: Array<{ tolvet_id: number; kind: string; level: number }>;
  models: ModelInfo[];
  [k: string]: unknown;
}

export interface ChatItem {
  id: string;
  kind: string;
  at: string;
  text: string;
  peer?: string | null;
  is_error?: boolean;
  [k: string]: unknown;
}
