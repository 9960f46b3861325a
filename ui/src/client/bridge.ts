// The bridge socket: one WebSocket to "/ws" on the Mac, shared by every request and event of a
// phone's or a browser's page. Signs in, matches answers to calls by id, times calls out, and
// reconnects for the life of the page.

import type { PairTarget } from './pairlink';
import type { SafeStorage } from './storage';

export const CANT_REACH = "Couldn't reach your Mac. Check that it's awake and online, then try again.";
export const BRIDGE_CLOSED = 'bridge closed';
export const CODE_REFUSED = "That code wasn't accepted.";
export const REPAIR_AFTER = 3;
export const TOKEN_KEY = 'tolvet-device-token';
export const PASSCODE_KEY = 'tolvet-passcode';

// Operations sent once more after a retryable failure.
export const RETRIED_OPS = new Set(['say', 'snapshot', 'chat', 'answer', 'whoami', 'devices', 'notes', 'library']);
// Operations that deliver something: sent again only when the first try provably never left.
const DELIVERING_OPS = new Set(['say', 'answer']);
// Operations that wait on a person, a child process, a key check or the maker's service: no
// 12-second timer, they end with their answer or when the socket closes.
export const LONG_OPS = new Set([
  'answer', 'terminal_run', 'set_key', 'agent_key', 'choose_backup_file', 'connector_sign_in', 'connector_token',
  'account_sign_in', 'account_connect', 'account_connect_code', 'cloud_backup_enable', 'cloud_backup_status',
  'cloud_backup_now', 'cloud_backup_disable', 'cloud_backup_restore', 'cloud_register', 'cloud_leave',
  'export_backup', 'restore_backup', 'trading', 'friend_code', 'friend_code_new', 'visit', 'ask_to_visit',
  'visit_requests', 'answer_social', 'sign_guestbook', 'guestbook', 'friend_add', 'village_share', 'trade_link',
  'trade_from_link', 'friend_remove', 'trade_offer', 'live_host', 'live_visit', 'share_construction', 'trade_accept',
  'trade_answer', 'push_test', 'service_install', 'service_uninstall', 'save_settings',
]);

const CALL_TIMEOUT_MS = 12_000;
const CONNECT_WAIT_MS = 15_000;
const OPENING_LIMIT_MS = 8_000;
const STALE_BEFORE_CALL_MS = 35_000;
const SILENT_LIMIT_MS = 60_000;
const KEEPALIVE_EVERY_MS = 15_000;
const RECONNECT_MS = 1_500;
const VISIBLE_CHECK_MS = 4_000;

export interface SocketLike {
  readonly readyState: number;
  send(data: string): void;
  close(): void;
  onopen: ((ev: any) => void) | null;
  onmessage: ((ev: any) => void) | null;
  onclose: ((ev: any) => void) | null;
  onerror: ((ev: any) => void) | null;
}

export interface BridgeSession {
  local: boolean;
  device: unknown;
  justPaired: boolean;
}

export interface PageLocation {
  href: string;
  protocol: string;
  host: string;
  hostname: string;
  port: string;
  search: string;
  hash: string;
  pathname: string;
}

export interface BridgeDeps {
  openSocket(url: string): SocketLike;
  location(): PageLocation;
  // Drops the address's fragment without reloading.
  clearFragment(): void;
  local: SafeStorage;
  sessionStore: SafeStorage;
  inPhoneApp: boolean;
  deviceName(): string;
  pairingForm(reason: string | null, passcodeAccepted: boolean): Promise<string>;
  // Phone app only.
  appPairingForm?(reason: string | null): Promise<PairTarget>;
  removeAppForm?(): void;
  showOffline?(onPairAgain: () => void): void;
  hideOffline?(): void;
  keychainGet?(key: string): Promise<string | null>;
  keychainSet?(key: string, value: string | null): Promise<void>;
  sharePairing?(server: string, token: string): Promise<void>;
}

export class RequestError extends Error {
  retryable: boolean;
  // False when the request provably never reached the bridge.
  delivered: boolean;
  constructor(message: string, retryable = false, delivered = true) {
    super(message);
    this.retryable = retryable;
    this.delivered = delivered;
  }
}

interface Pending {
  resolve(v: unknown): void;
  reject(e: RequestError): void;
  timer: ReturnType<typeof setTimeout> | null;
  delivered: boolean;
}

type Listener = (event: Record<string, unknown>) => void;
type AuthKind = 'token' | 'passcode' | 'pair' | null;

const LOOPBACK_HOSTS = new Set(['127.0.0.1', 'localhost', '[::1]']);

// The `bridge` address parameter is honoured only for the page's own host or loopback, so a stored
// device token or passcode never goes to another machine.
export function bridgeAddressAllowed(address: string, pageHost: string): boolean {
  let url: URL;
  try {
    url = new URL(address);
  } catch {
    return false;
  }
  if (url.protocol !== 'ws:' && url.protocol !== 'wss:') return false;
  if (url.username || url.password) return false;
  return url.host === pageHost || LOOPBACK_HOSTS.has(url.hostname);
}

export class Bridge {
  session: BridgeSession = { local: true, device: null, justPaired: false };
  denial: string | null = null;
  failedAttempts = 0;
  signedInOnce = false;
  pendingCode: string | null = null;
  repairOpen = false;

  private socket: SocketLike | null = null;
  private connectPromise: Promise<void> | null = null;
  private waiters: Array<() => void> = [];
  private lastHeard = 0;
  private pending = new Map<number, Pending>();
  private nextId = 1;
  private listeners = new Set<Listener>();
  private server: string | null = null;
  private token: string | null = null;
  private bootstrap: Promise<void> | null = null;
  private reconnectTimer: ReturnType<typeof setTimeout> | null = null;
  private keepalive: ReturnType<typeof setInterval> | null = null;
  // Set once a socket has closed: the next sign-in tells the listeners to reload what they missed.
  private reloadPending = false;

  constructor(private deps: BridgeDeps) {}

  // Sends one request and resolves with its answer; a retryable failure of an op in RETRIED_OPS
  // is tried once more.
  async request(req: Record<string, unknown>): Promise<unknown> {
    try {
      return await this.requestOverBridge(req);
    } catch (e) {
      const err = e as RequestError;
      const op = String(req.op ?? '');
      if (!(err instanceof RequestError) || !err.retryable || !RETRIED_OPS.has(op)) throw e;
      // A message or an answer that may have reached the Mac is not sent twice.
      if (DELIVERING_OPS.has(op) && err.delivered) throw e;
      return this.requestOverBridge(req);
    }
  }

  subscribe(listener: Listener): () => void {
    this.listeners.add(listener);
    void this.connectBridge();
    return () => this.listeners.delete(listener);
  }

  // Starts the keep-alive timers: a silent socket is closed, and a page that becomes visible checks
  // its connection.
  startKeepalive(): void {
    if (this.keepalive) return;
    this.keepalive = setInterval(() => {
      if (this.socket && Date.now() - this.lastHeard > SILENT_LIMIT_MS) this.socket.close();
    }, KEEPALIVE_EVERY_MS);
  }

  onVisible(): void {
    if (!this.socket) {
      void this.connectBridge();
      return;
    }
    const sock = this.socket;
    const timer = setTimeout(() => sock.close(), VISIBLE_CHECK_MS);
    this.requestOverBridge({ op: 'whoami' }).then(() => clearTimeout(timer), () => {});
  }

  // Closes the open socket (the phone app's re-pair form, tests).
  closeSocket(): void {
    this.socket?.close();
  }

  async requestOverBridge(req: Record<string, unknown>): Promise<unknown> {
    if (this.deps.inPhoneApp && this.signedInOnce && !this.socket && this.failedAttempts > 0) {
      throw new RequestError(CANT_REACH);
    }
    if (this.socket && Date.now() - this.lastHeard > STALE_BEFORE_CALL_MS) this.socket.close();
    await this.signedIn(CONNECT_WAIT_MS);
    const sock = this.socket;
    const id = this.nextId++;
    return new Promise((resolve, reject) => {
      const open = !!sock && sock.readyState === 1;
      const call: Pending = { resolve, reject, timer: null, delivered: open };
      this.pending.set(id, call);
      if (!LONG_OPS.has(String(req.op ?? ''))) {
        call.timer = setTimeout(() => {
          if (this.pending.get(id) !== call) return;
          this.pending.delete(id);
          sock?.close();
          reject(new RequestError(CANT_REACH, true, true));
        }, CALL_TIMEOUT_MS);
      }
      try {
        if (!sock) throw new Error('no socket');
        sock.send(JSON.stringify({ id, req }));
      } catch {
        this.pending.delete(id);
        if (call.timer) clearTimeout(call.timer);
        reject(new RequestError(BRIDGE_CLOSED, true, false));
      }
    });
  }

  // Resolves once a signed-in socket is open, or fails with the can't-reach message after `ms`.
  // A waiter is served by whichever attempt signs in first, not only by the attempt under way.
  private signedIn(ms: number): Promise<void> {
    if (this.socket) return Promise.resolve();
    void this.connectBridge();
    return new Promise((resolve, reject) => {
      const timer = setTimeout(() => {
        this.waiters = this.waiters.filter((w) => w !== done);
        reject(new RequestError(CANT_REACH));
      }, ms);
      const done = () => {
        clearTimeout(timer);
        resolve();
      };
      this.waiters.push(done);
    });
  }

  connectBridge(): Promise<void> {
    if (this.socket) return Promise.resolve();
    if (!this.connectPromise) this.connectPromise = this.openBridgeSocket();
    return this.connectPromise;
  }

  private loadKeychain(): Promise<void> {
    if (!this.bootstrap) {
      this.bootstrap = (async () => {
        const get = this.deps.keychainGet;
        if (!get) return;
        const [server, token] = await Promise.all([get('server').catch(() => null), get('token').catch(() => null)]);
        this.server = server || null;
        this.token = token || null;
        if (this.server && this.token) await this.deps.sharePairing?.(this.server, this.token).catch(() => {});
      })();
    }
    return this.bootstrap;
  }

  private async saveCredential(key: 'server' | 'token', value: string | null): Promise<void> {
    if (key === 'server') this.server = value;
    else this.token = value;
    await this.deps.keychainSet?.(key, value).catch(() => {});
    await this.deps.sharePairing?.(this.server ?? '', this.token ?? '').catch(() => {});
  }

  private async askAppForm(reason: string | null): Promise<string> {
    const target = await this.deps.appPairingForm!(reason);
    await this.saveCredential('server', target.server);
    return target.code;
  }

  private bridgeUrl(): string {
    const loc = this.deps.location();
    if (this.deps.inPhoneApp && this.server) return `${this.server.replace(/^http/, 'ws')}/ws`;
    const param = new URLSearchParams(loc.search).get('bridge');
    if (param && bridgeAddressAllowed(param, loc.host)) return param;
    if (loc.port === '5173') return 'ws://127.0.0.1:7777/ws';
    return `${loc.protocol === 'https:' ? 'wss' : 'ws'}://${loc.host}/ws`;
  }

  private async openBridgeSocket(): Promise<void> {
    if (this.deps.inPhoneApp) {
      await this.loadKeychain();
      if (!this.server) {
        const target = await this.deps.appPairingForm!(this.denial);
        await this.saveCredential('server', target.server);
        this.pendingCode = target.code;
      }
    }
    return new Promise<void>((resolve) => {
      let sock: SocketLike;
      try {
        sock = this.deps.openSocket(this.bridgeUrl());
      } catch {
        this.failedAttempts++;
        this.connectPromise = null;
        this.reloadPending = true;
        this.scheduleReconnect();
        return;
      }
      let heard = false;
      let sent: AuthKind = null;
      let opening: ReturnType<typeof setTimeout> | null = setTimeout(() => {
        if (sock.readyState === 0) sock.close();
      }, OPENING_LIMIT_MS);

      sock.onmessage = (ev: { data: unknown }) => {
        heard = true;
        this.lastHeard = Date.now();
        let msg: Record<string, unknown>;
        try {
          msg = JSON.parse(String(ev.data));
        } catch {
          return;
        }
        if (!msg || typeof msg !== 'object') return;
        if ('ping' in msg) return;
        if (msg.auth === 'required') {
          this.authAnswer(msg.passcode === true).then(({ kind, answer }) => {
            sent = kind;
            try {
              sock.send(JSON.stringify({ auth: answer }));
            } catch {
              /* the close handler reconnects */
            }
          }, () => sock.close());
        } else if (msg.auth === 'denied') {
          this.denial = typeof msg.reason === 'string' && msg.reason ? msg.reason : CODE_REFUSED;
          if (sent === 'token') {
            if (this.deps.inPhoneApp) void this.saveCredential('token', null);
            else this.deps.local.remove(TOKEN_KEY);
          }
          if (sent === 'passcode') this.deps.sessionStore.remove(PASSCODE_KEY);
        } else if (msg.auth === 'ok') {
          this.denial = null;
          this.failedAttempts = 0;
          this.signedInOnce = true;
          if (this.deps.inPhoneApp) {
            this.deps.hideOffline?.();
            if (this.repairOpen) {
              this.deps.removeAppForm?.();
              this.repairOpen = false;
            }
          }
          // A token that is null counts as absent: only a pairing hands out a new one.
          const token = typeof msg.token === 'string' && msg.token ? msg.token : null;
          if (token) {
            if (this.deps.inPhoneApp) void this.saveCredential('token', token);
            else this.deps.local.set(TOKEN_KEY, token);
          }
          this.session = {
            local: msg.local === true,
            device: msg.device ?? null,
            justPaired: !!token || this.session.justPaired,
          };
          this.socket = sock;
          this.lastHeard = Date.now();
          const waiting = this.waiters;
          this.waiters = [];
          waiting.forEach((w) => w());
          resolve();
          if (this.reloadPending) {
            this.reloadPending = false;
            this.emit({ type: 'reloaded' });
          }
        } else if ('event' in msg) {
          if (msg.event && typeof msg.event === 'object') this.emit(msg.event as Record<string, unknown>);
        } else if ('id' in msg) {
          const id = Number(msg.id);
          const call = this.pending.get(id);
          if (!call) return;
          this.pending.delete(id);
          if (call.timer) clearTimeout(call.timer);
          if ('err' in msg && msg.err != null) call.reject(new RequestError(String(msg.err)));
          else call.resolve(msg.ok);
        }
      };

      sock.onclose = () => {
        if (opening) clearTimeout(opening);
        opening = null;
        if (!heard) {
          this.failedAttempts++;
          if (this.deps.inPhoneApp) this.offerRepair();
        }
        if (this.socket === sock || this.socket === null) {
          this.socket = null;
          this.connectPromise = null;
        }
        this.reloadPending = true;
        const calls = [...this.pending.values()];
        this.pending.clear();
        for (const call of calls) {
          if (call.timer) clearTimeout(call.timer);
          call.reject(new RequestError(BRIDGE_CLOSED, true, call.delivered));
        }
        this.scheduleReconnect();
      };
      sock.onerror = () => {};
    });
  }

  private scheduleReconnect(): void {
    if (this.reconnectTimer) clearTimeout(this.reconnectTimer);
    this.reconnectTimer = setTimeout(() => {
      this.reconnectTimer = null;
      void this.connectBridge();
    }, this.denial ? 0 : RECONNECT_MS);
  }

  private async authAnswer(passcodeAccepted: boolean): Promise<{ kind: AuthKind; answer: Record<string, unknown> }> {
    const name = () => this.deps.deviceName();
    if (this.deps.inPhoneApp) {
      if (this.pendingCode) {
        const pair = this.pendingCode;
        this.pendingCode = null;
        return { kind: 'pair', answer: { pair, name: name() } };
      }
      if (this.token) return { kind: 'token', answer: { token: this.token } };
      const pair = await this.askAppForm(this.denial);
      return { kind: 'pair', answer: { pair, name: name() } };
    }
    const loc = this.deps.location();
    const m = /(?:^#|&)pair=([A-Za-z0-9-]+)/.exec(loc.hash);
    if (m) {
      this.deps.clearFragment();
      return { kind: 'pair', answer: { pair: m[1], name: name() } };
    }
    const token = this.deps.local.get(TOKEN_KEY);
    if (token) return { kind: 'token', answer: { token } };
    const passcode = this.deps.sessionStore.get(PASSCODE_KEY);
    if (passcode && passcodeAccepted) return { kind: 'passcode', answer: { passcode } };
    const entry = await this.deps.pairingForm(this.denial, passcodeAccepted);
    const letters = entry.replace(/[^A-Za-z0-9]/g, '');
    if (letters.length === 8) return { kind: 'pair', answer: { pair: letters, name: name() } };
    this.deps.sessionStore.set(PASSCODE_KEY, entry);
    return { kind: 'passcode', answer: { passcode: entry } };
  }

  // Phone app: after repeated failures, show the offline banner (a Mac that was reachable comes
  // back) or offer to pair again.
  offerRepair(): void {
    if (!this.deps.inPhoneApp || this.repairOpen || this.failedAttempts < REPAIR_AFTER) return;
    if (this.signedInOnce) {
      this.deps.showOffline?.(() => {
        this.failedAttempts = Math.max(this.failedAttempts, REPAIR_AFTER);
        this.signedInOnce = false;
        this.offerRepair();
      });
      return;
    }
    this.repairOpen = true;
    let host = 'your Mac';
    try {
      if (this.server) host = new URL(this.server).host || host;
    } catch {
      /* an address that does not parse keeps the plain words */
    }
    this.deps.appPairingForm!(`Can't reach ${host}. Make sure Wendle is open on your Mac, or pair again.`).then(async (target) => {
      this.repairOpen = false;
      this.failedAttempts = 0;
      await this.saveCredential('token', null);
      await this.saveCredential('server', target.server);
      this.pendingCode = target.code;
      this.socket?.close();
    }, () => {
      this.repairOpen = false;
    });
  }

  forgetDevice(): void {
    this.deps.local.remove(TOKEN_KEY);
    if (this.deps.inPhoneApp) {
      void this.saveCredential('token', null);
      void this.saveCredential('server', null);
    }
  }

  private emit(event: Record<string, unknown>): void {
    for (const l of [...this.listeners]) {
      try {
        l(event);
      } catch (e) {
        console.error('event listener', e);
      }
    }
  }
}
