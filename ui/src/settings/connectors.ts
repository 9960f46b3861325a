// The connectors field's rows, marks and texts, built from the preset catalogue and the snapshot.

export interface PresetInfo {
  name: string;
  title: string;
  base_url: string;
  own_address: boolean;
  auth: { kind: string; [k: string]: unknown };
  token_help: string;
  [k: string]: unknown;
}

export interface ProviderInfo {
  name: string;
  title: string;
  opens: string;
  services: string[];
  ready: boolean;
  why_not: string | null;
  signed_in: boolean;
  write_signed_in: boolean;
  writes: boolean;
  // Where a sign-in client of the user's own goes (Google's only).
  own_client_file?: string | null;
}

export interface WriteInfo {
  connector: string;
  name?: string;
  title: string;
}

export interface Catalogue {
  presets: PresetInfo[];
  providers: ProviderInfo[];
  writes: WriteInfo[];
  write_help: Record<string, string>;
}

export const EMPTY_CATALOGUE: Catalogue = { presets: [], providers: [], writes: [], write_help: {} };

// A connector as the snapshot shows it.
export interface ConnectorInfo {
  name: string;
  title?: string | null;
  base_url: string;
  token: boolean;
  write: boolean;
  via_sign_in: boolean;
  [k: string]: unknown;
}

// One row of the field: a preset (added or not) or a connector the user named.
export interface ConnectorRow {
  name: string;
  title: string;
  preset: PresetInfo | null;
  added: boolean;
  base_url: string;
  token: boolean;
  write: boolean;
  via_sign_in: boolean;
}

export interface LogEntry {
  summary: string;
  status: number;
  [k: string]: unknown;
}

export interface Kept {
  notes: unknown[];
  agent_notes: unknown[];
}

export const CONNECTORS_NOTE =
  'Services the village can read from. Agents only read, and never see a login: it stays in this Mac\'s Keychain, where only Wendle can read it. Nothing about it goes to a model, the phone, or Wendle\'s server.';
export const SIGN_IN_NOTE =
  'You sign in on the service\'s own page, in your browser; Wendle never sees your password. Writing is asked for separately, and every write still waits for your approval.';
// How a provider that cannot sign in yet can, with a client of the user's own; null when it takes none.
export function ownClientNote(p: Pick<ProviderInfo, 'title' | 'own_client_file'>): string | null {
  if (!p.own_client_file) return null;
  return `To sign in with your own ${p.title} OAuth client, save its JSON file (for a Desktop app client, as the Google Cloud console downloads it: {"installed": {"client_id": "…", "client_secret": "…"}}) as ${p.own_client_file}.`;
}
export const SESSION_NOTE = 'Applies to this project until Wendle quits or restarts.';
export const NEW_ADDRESS_EXAMPLE = 'https://api.example.com/v1';
export const COPIES_REMOVED = 'Retained copies removed.';

// The answer of "connector_presets" read defensively: a member of the wrong shape counts as empty.
export function readCatalogue(a: unknown): Catalogue {
  const o = (a && typeof a === 'object' ? a : {}) as Record<string, unknown>;
  const list = <T>(v: unknown) => (Array.isArray(v) ? (v as T[]) : []);
  const help = o.write_help && typeof o.write_help === 'object' ? (o.write_help as Record<string, string>) : {};
  return {
    presets: list<PresetInfo>(o.presets),
    providers: list<ProviderInfo>(o.providers),
    writes: list<WriteInfo>(o.writes),
    write_help: help,
  };
}

// Every preset, then every connector of the snapshot that is no preset; those with a login first,
// otherwise in that order.
export function connectorRows(presets: PresetInfo[], connectors: ConnectorInfo[]): ConnectorRow[] {
  const byName = new Map(connectors.map((c) => [c.name, c]));
  const names = new Set(presets.map((p) => p.name));
  const rows: ConnectorRow[] = presets.map((p) => {
    const c = byName.get(p.name);
    return {
      name: p.name,
      title: p.title,
      preset: p,
      added: !!c,
      base_url: c?.base_url ?? '',
      token: c?.token === true,
      write: c?.write === true,
      via_sign_in: c?.via_sign_in === true,
    };
  });
  for (const c of connectors) {
    if (names.has(c.name)) continue;
    rows.push({
      name: c.name,
      title: c.name,
      preset: null,
      added: true,
      base_url: c.base_url,
      token: c.token === true,
      write: c.write === true,
      via_sign_in: c.via_sign_in === true,
    });
  }
  return [...rows.filter((r) => r.token), ...rows.filter((r) => !r.token)];
}

export function providerFor(providers: ProviderInfo[], connector: string): ProviderInfo | undefined {
  return providers.find((p) => Array.isArray(p.services) && p.services.includes(connector));
}

// The address shown under the title: an own-address preset's once set, and a named connector's.
export function shownAddress(row: ConnectorRow): string | null {
  if (!row.preset) return row.base_url;
  return row.preset.own_address && row.added && row.base_url ? row.base_url : null;
}

export function connectorMark(row: ConnectorRow, providers: ProviderInfo[]): string | null {
  if (row.write) return 'reads · writes';
  if (row.token && row.via_sign_in) return `via ${providerFor(providers, row.name)?.title ?? 'sign-in'}`;
  if (row.token) return 'connected';
  if (row.added) return 'no token';
  return null;
}

export function providerMark(p: ProviderInfo): string | null {
  if (p.write_signed_in) return 'reads · writes';
  return p.signed_in ? 'signed in' : null;
}

export function rowButton(row: ConnectorRow, open: boolean): string {
  if (open) return 'Close';
  return row.token ? 'Manage' : 'Connect';
}

export function takesToken(row: ConnectorRow): boolean {
  return row.preset?.auth?.kind !== 'sign_in';
}

export function tokenPlaceholder(row: ConnectorRow): string {
  if (row.preset?.auth?.kind === 'basic') return 'email:api-token';
  return row.token ? 'paste a new token' : 'paste the token';
}

// "Save" needs a token, and an own-address preset that was never added needs its address.
export function canSaveToken(row: ConnectorRow, token: string, address: string): boolean {
  if (!token.trim()) return false;
  if (row.preset?.own_address && !row.added && !address.trim()) return false;
  return true;
}

// The address "connector_set" carries for a preset: an own-address preset's typed address, or the
// stored one when the field was left blank (a new token must not drop the address); else none.
export function presetAddress(row: ConnectorRow, typed: string): string | null {
  if (!row.preset?.own_address) return null;
  return typed.trim() || row.base_url || null;
}

export function writeActions(writes: WriteInfo[], connector: string): WriteInfo[] {
  return writes.filter((w) => w.connector === connector);
}

export function writingLine(actions: WriteInfo[], help: string | undefined): string {
  return `Agents may ask to ${actions.map((a) => a.title).join('; ')}. Each one waits for your approval, showing exactly what will be sent. ${help ?? ''}`;
}

export function logStatus(status: number): { text: string; good: boolean } {
  return { text: status === 0 ? 'failed' : String(status), good: status >= 200 && status <= 299 };
}

export function keptLine(kept: Kept): string {
  const n = Array.isArray(kept.notes) ? kept.notes.length : 0;
  const m = Array.isArray(kept.agent_notes) ? kept.agent_notes.length : 0;
  return `After revoking, Wendle still has ${n} library note(s) and ${m} agent memory reference(s). `;
}

export const toasts = {
  connected: (title: string) => `${title} is connected.`,
  tokenSaved: (name: string) => `${name}'s token is saved.`,
  writesAllowed: (title: string) => `${title} writes are allowed, each with your approval.`,
  disconnected: (name: string) => `${name} is disconnected.`,
  signIn: (title: string, write: boolean) =>
    write ? `Finish allowing ${title} writes in your browser.` : `Finish signing in to ${title} in your browser.`,
  signedOut: (title: string) => `Signed out of ${title}.`,
  added: (name: string) => `${name} is set up. Connect it below to add its token.`,
  granted: (title: string) => `${title} is allowed for this session.`,
};
