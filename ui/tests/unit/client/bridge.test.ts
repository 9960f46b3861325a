import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import {
  BRIDGE_CLOSED, Bridge, CANT_REACH, PASSCODE_KEY, TOKEN_KEY, bridgeAddressAllowed, type BridgeDeps, type PageLocation,
} from '../../../src/client/bridge';
import { FakeSocket, memoryStorage } from '../support/fakeSocket';

function page(href: string): PageLocation {
  const u = new URL(href);
  return { href, protocol: u.protocol, host: u.host, hostname: u.hostname, port: u.port, search: u.search, hash: u.hash, pathname: u.pathname };
}

function setup(over: Partial<BridgeDeps> & { href?: string } = {}) {
  const sockets: FakeSocket[] = [];
  let loc = page(over.href ?? 'http://phone.test:7777/');
  const local = memoryStorage();
  const sessionStore = memoryStorage();
  const forms: Array<{ reason: string | null; passcode: boolean; answer(v: string): void }> = [];
  const deps: BridgeDeps = {
    openSocket: (url) => {
      const s = new FakeSocket(url);
      sockets.push(s);
      return s;
    },
    location: () => loc,
    clearFragment: () => {
      loc = page(loc.href.replace(/#.*$/, ''));
    },
    local,
    sessionStore,
    inPhoneApp: false,
    deviceName: () => 'iPhone (Safari)',
    pairingForm: (reason, passcode) => new Promise((answer) => forms.push({ reason, passcode, answer })),
    ...over,
  };
  const bridge = new Bridge(deps);
  const last = () => sockets[sockets.length - 1];
  // Opens the newest socket and signs it in as a caller on this computer.
  const welcome = () => {
    last().open();
    last().hear({ auth: 'ok', local: true });
  };
  return { bridge, sockets, last, welcome, local, sessionStore, forms, loc: () => loc };
}

const flush = async () => {
  for (let i = 0; i < 5; i++) await Promise.resolve();
};

beforeEach(() => {
  vi.useFakeTimers();
});
afterEach(() => {
  vi.useRealTimers();
});

describe('bridge requests', () => {
  it('two requests sent together share one new socket and are matched by id in any order', async () => {
    const t = setup();
    const a = t.bridge.request({ op: 'snapshot' });
    const b = t.bridge.request({ op: 'chat', agent_id: 1 });
    await flush();
    expect(t.sockets).toHaveLength(1);
    expect(t.last().url).toBe('ws://phone.test:7777/ws');
    t.welcome();
    await flush();
    const [ra, rb] = t.last().requests();
    expect(ra).toEqual({ id: 1, req: { op: 'snapshot' } });
    expect(rb).toEqual({ id: 2, req: { op: 'chat', agent_id: 1 } });
    t.last().hear({ id: 2, ok: { items: [] } });
    t.last().hear({ id: 1, err: 'no such settlement' });
    await expect(b).resolves.toEqual({ items: [] });
    await expect(a).rejects.toThrow('no such settlement');
    expect(t.sockets).toHaveLength(1);
  });

  it('an unanswered call times out after 12 seconds, closes the socket, and a late answer is ignored', async () => {
    const t = setup();
    const call = t.bridge.request({ op: 'save', name: 'x' });
    await flush();
    t.welcome();
    await flush();
    const outcome = call.catch((e) => e as any);
    vi.advanceTimersByTime(11_999);
    await flush();
    expect(t.last().closeCalls).toBe(0);
    vi.advanceTimersByTime(1);
    const err: any = await outcome;
    expect(err.message).toBe(CANT_REACH);
    expect(err.retryable).toBe(true);
    expect(t.last().closeCalls).toBe(1);
    expect(() => t.last().hear({ id: 1, ok: {} })).not.toThrow();
  });

  it('long calls such as answering a petition are not torn down by the 12-second timer', async () => {
    const t = setup();
    const call = t.bridge.request({ op: 'answer', petition_id: 3, action: 'approve' });
    await flush();
    t.welcome();
    await flush();
    vi.advanceTimersByTime(60_000);
    await flush();
    expect(t.last().closeCalls).toBe(0);
    t.last().hear({ id: 1, ok: {} });
    await expect(call).resolves.toEqual({});
  });

  it('a call on a socket silent for 35 seconds goes out on the closing socket and a retried op is sent again after reconnecting', async () => {
    const t = setup();
    const events: any[] = [];
    t.bridge.subscribe((e) => events.push(e));
    await flush();
    t.welcome();
    await flush();
    vi.advanceTimersByTime(36_000);
    const call = t.bridge.request({ op: 'snapshot' });
    await flush();
    expect(t.sockets[0].closeCalls).toBe(1);
    t.sockets[0].closed();
    await flush();
    vi.advanceTimersByTime(1500);
    await flush();
    expect(t.sockets).toHaveLength(2);
    t.welcome();
    await flush();
    expect(events).toEqual([{ type: 'reloaded' }]);
    expect(t.sockets[1].requests()).toEqual([{ id: 2, req: { op: 'snapshot' } }]);
    t.sockets[1].hear({ id: 2, ok: { agents: [] } });
    await expect(call).resolves.toEqual({ agents: [] });
  });

  it('a message that may have reached the Mac is never sent twice; one that never left is', async () => {
    const t = setup();
    const first = t.bridge.request({ op: 'say', text: 'hello' });
    await flush();
    t.welcome();
    await flush();
    expect(t.sockets[0].requests()).toHaveLength(1);
    // The socket drops with the message out: it may have been delivered.
    t.sockets[0].closed();
    await expect(first).rejects.toThrow(BRIDGE_CLOSED);
    vi.advanceTimersByTime(1500);
    await flush();
    t.welcome();
    await flush();
    expect(t.sockets[1].requests()).toHaveLength(0);

    // A message written into a closing socket never left: it goes out once on the next one.
    vi.advanceTimersByTime(36_000);
    const second = t.bridge.request({ op: 'say', text: 'again' });
    await flush();
    t.sockets[1].closed();
    await flush();
    vi.advanceTimersByTime(1500);
    await flush();
    t.welcome();
    await flush();
    const sent = t.sockets[2].requests();
    expect(sent).toHaveLength(1);
    expect(sent[0].req).toEqual({ op: 'say', text: 'again' });
    t.sockets[2].hear({ id: sent[0].id, ok: { agent_id: 1 } });
    await expect(second).resolves.toEqual({ agent_id: 1 });
  });

  it('waits at most 15 seconds for a signed-in socket, but a waiter is served by a later attempt', async () => {
    const t = setup();
    const late = t.bridge.request({ op: 'stop_all' }).catch((e) => e);
    await flush();
    t.sockets[0].closed();
    await flush();
    vi.advanceTimersByTime(1500);
    await flush();
    t.welcome();
    await flush();
    expect(t.sockets[1].requests()).toEqual([{ id: 1, req: { op: 'stop_all' } }]);
    t.sockets[1].hear({ id: 1, ok: {} });
    expect(await late).toEqual({});

    const t2 = setup();
    const never = t2.bridge.request({ op: 'stop_all' }).catch((e) => e as any);
    await flush();
    vi.advanceTimersByTime(15_000);
    const failure: any = await never;
    expect(failure.message).toBe(CANT_REACH);
  });

  it('closes a socket that is still connecting after 8 seconds', async () => {
    const t = setup();
    t.bridge.subscribe(() => {});
    await flush();
    vi.advanceTimersByTime(8000);
    expect(t.sockets[0].closeCalls).toBe(1);
  });
});

describe('bridge sign-in', () => {
  it('sends the stored token, drops it when denied, and shows the reason on the pairing form', async () => {
    const t = setup();
    t.local.set(TOKEN_KEY, 'tok-1');
    t.bridge.subscribe(() => {});
    await flush();
    t.last().open();
    t.last().hear({ auth: 'required', passcode: false });
    await flush();
    expect(t.last().sent).toEqual([{ auth: { token: 'tok-1' } }]);
    t.last().hear({ auth: 'denied', reason: "this phone isn't paired any more" });
    expect(t.local.get(TOKEN_KEY)).toBeNull();
    t.last().closed();
    await flush();
    vi.advanceTimersByTime(0);
    await flush();
    expect(t.sockets).toHaveLength(2);
    t.last().open();
    t.last().hear({ auth: 'required', passcode: false });
    await flush();
    expect(t.forms).toHaveLength(1);
    expect(t.forms[0].reason).toBe("this phone isn't paired any more");
    expect(t.forms[0].passcode).toBe(false);
  });

  it.each([
    ['ABCD-EF23', { pair: 'ABCDEF23', name: 'iPhone (Safari)' }, null],
    ['abcd ef23', { pair: 'abcdef23', name: 'iPhone (Safari)' }, null],
    ['ABCD-EF234', { passcode: 'ABCD-EF234' }, 'ABCD-EF234'],
    ['open sesame', { passcode: 'open sesame' }, 'open sesame'],
  ])('a typed entry %s answers %j', async (entry, answer, stored) => {
    const t = setup();
    t.bridge.subscribe(() => {});
    await flush();
    t.last().open();
    t.last().hear({ auth: 'required', passcode: true });
    await flush();
    t.forms[0].answer(entry);
    await flush();
    expect(t.last().sent).toEqual([{ auth: answer }]);
    expect(t.sessionStore.get(PASSCODE_KEY)).toBe(stored);
  });

  it('a pairing code in the fragment is used once and the new token is stored', async () => {
    const t = setup({ href: 'http://phone.test:7777/#pair=QRST-2345' });
    t.bridge.subscribe(() => {});
    await flush();
    t.last().open();
    t.last().hear({ auth: 'required', passcode: false });
    await flush();
    expect(t.last().sent).toEqual([{ auth: { pair: 'QRST-2345', name: 'iPhone (Safari)' } }]);
    expect(t.loc().hash).toBe('');
    t.last().hear({ auth: 'ok', local: false, device: { id: 4 }, token: 'fresh' });
    expect(t.local.get(TOKEN_KEY)).toBe('fresh');
    expect(t.bridge.session).toEqual({ local: false, device: { id: 4 }, justPaired: true });
  });

  it('a null token in the welcome counts as absent', async () => {
    const t = setup();
    t.local.set(TOKEN_KEY, 'kept');
    t.bridge.subscribe(() => {});
    await flush();
    t.last().open();
    t.last().hear({ auth: 'ok', local: false, device: null, token: null });
    expect(t.local.get(TOKEN_KEY)).toBe('kept');
    expect(t.bridge.session.justPaired).toBe(false);
  });

  it('a passcode that is refused is forgotten', async () => {
    const t = setup();
    t.sessionStore.set(PASSCODE_KEY, 'guess');
    t.bridge.subscribe(() => {});
    await flush();
    t.last().open();
    t.last().hear({ auth: 'required', passcode: true });
    await flush();
    expect(t.last().sent).toEqual([{ auth: { passcode: 'guess' } }]);
    t.last().hear({ auth: 'denied' });
    expect(t.sessionStore.get(PASSCODE_KEY)).toBeNull();
    expect(t.bridge.denial).toBe("That code wasn't accepted.");
  });

  it('the first connection sends no reloaded event; each reconnection sends one', async () => {
    const t = setup();
    const events: any[] = [];
    t.bridge.subscribe((e) => events.push(e));
    await flush();
    t.welcome();
    t.last().hear({ event: { type: 'run', busy: 1 } });
    expect(events).toEqual([{ type: 'run', busy: 1 }]);
    t.last().closed();
    vi.advanceTimersByTime(1499);
    await flush();
    expect(t.sockets).toHaveLength(1);
    vi.advanceTimersByTime(1);
    await flush();
    t.welcome();
    expect(events).toEqual([{ type: 'run', busy: 1 }, { type: 'reloaded' }]);
  });
});

describe('bridge address', () => {
  it.each([
    ['ws://127.0.0.1:7777/ws', 'phone.test', true],
    ['ws://localhost:9/ws', 'phone.test', true],
    ['ws://[::1]:7777/ws', 'phone.test', true],
    ['wss://phone.test/ws', 'phone.test', true],
    ['wss://elsewhere.example/ws', 'phone.test', false],
    ['ws://127.0.0.1.elsewhere.example/ws', 'phone.test', false],
    ['https://127.0.0.1/ws', 'phone.test', false],
    ['not an address', 'phone.test', false],
  ])('%s from a page on %s is allowed: %s', (address, host, allowed) => {
    expect(bridgeAddressAllowed(address, host)).toBe(allowed);
  });

  it('a page on another host never sends its token to a foreign bridge address', async () => {
    const t = setup({ href: 'http://phone.test:7777/?bridge=wss://elsewhere.example/ws' });
    t.bridge.subscribe(() => {});
    await flush();
    expect(t.last().url).toBe('ws://phone.test:7777/ws');
  });

  it('a page from the development server talks to the bridge on 7777', async () => {
    const t = setup({ href: 'http://localhost:5173/' });
    t.bridge.subscribe(() => {});
    await flush();
    expect(t.last().url).toBe('ws://127.0.0.1:7777/ws');
  });
});

describe('phone app', () => {
  it('after three failed attempts without a sign-in it offers to pair again naming the stored host', async () => {
    const keychain = new Map<string, string | null>([['server', 'https://mac.example.net'], ['token', 'tok']]);
    const appForms: Array<string | null> = [];
    const shared: string[] = [];
    const t = setup({
      inPhoneApp: true,
      keychainGet: async (k) => keychain.get(k) ?? null,
      keychainSet: async (k, v) => void keychain.set(k, v),
      sharePairing: async (server, token) => void shared.push(`${server} ${token}`),
      appPairingForm: (reason) => {
        appForms.push(reason);
        return new Promise(() => {});
      },
    });
    t.bridge.subscribe(() => {});
    await flush();
    expect(shared).toEqual(['https://mac.example.net tok']);
    expect(t.last().url).toBe('wss://mac.example.net/ws');
    for (let i = 0; i < 3; i++) {
      t.last().closed();
      await flush();
      vi.advanceTimersByTime(1500);
      await flush();
    }
    expect(appForms).toEqual(["Can't reach mac.example.net. Make sure Wendle is open on your Mac, or pair again."]);
  });
});
