import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { encode } from 'uqr';
import { faceIdAvailable, registerPasskey, type FaceIdDeps } from '../../../src/client/faceid';
import {
  NO_PUSH_ANSWER, NO_WORKER, NOT_ALLOWED, PUSH_WAIT_MS, isIOS, notifyStatus, sameKey, subscribe, unsubscribe, type PushDeps, type PushWindow,
} from '../../../src/client/push';
import {
  countdownText,
  deviceLine,
  inviteReady,
  isLeaveWord,
  pairAddress,
  resetButton,
  serviceNote,
  type Device,
} from '../../../src/phones/phones';
import { qrPath } from '../../../src/phones/QrCode';

describe('the Mac side rules', () => {
  it.each([
    ['WNDL-7QX2-K9PA', true],
    ['ABCD1234', true],
    ['a b c d 1 2 3 4', true],
    ['AB-CD_12.34', true],
    ['ABCD-123', false],
    ['ABC-1234', false],
    ['--------------', false],
    ['', false],
  ])('the invite %j enables "Get address": %s', (code, ready) => {
    expect(inviteReady(code)).toBe(ready);
  });

  it.each([
    ['remove', true],
    ['REMOVE', true],
    [' Remove ', true],
    ['removed', false],
    ['', false],
  ])('the typed word %j gives the address back: %s', (word, yes) => {
    expect(isLeaveWord(word)).toBe(yes);
  });

  it.each([
    [{ supported: true, installed: true, running: true }, 'on: starts at login, phones can always reach it'],
    [{ supported: true, installed: true, running: false }, 'on, but not running right now'],
    [{ supported: true, installed: false, running: true }, 'off: phones reach Wendle only while its window is open'],
    [{ supported: true, installed: false, running: false }, 'off: phones reach Wendle only while its window is open'],
  ])('the background note for %j', (status, note) => {
    expect(serviceNote(status)).toBe(note);
  });

  it.each([
    ['https://wendle.app/p#u=https://mac.example.net&pair=ABCD2345', 'https://mac.example.net'],
    ['https://wendle.app/p#u=https%3A%2F%2Fa.test%3A8443&pair=X', 'https://a.test:8443'],
    ['https://mac.example.net/#pair=ABCD2345', 'https://mac.example.net'],
    ['https://mac.example.net/#u=&pair=ABCD2345', 'https://mac.example.net'],
    ['https://mac.example.net/', 'https://mac.example.net/'],
  ])('the dialog shows the address of %s', (url, address) => {
    expect(pairAddress(url)).toBe(address);
  });

  it.each([
    [600_000, 'Works once, for 10:00 more.'],
    [599_001, 'Works once, for 10:00 more.'],
    [599_000, 'Works once, for 9:59 more.'],
    [65_000, 'Works once, for 1:05 more.'],
    [1_000, 'Works once, for 0:01 more.'],
    [1, 'Works once, for 0:01 more.'],
    [0, 'This code has expired.'],
    [-5_000, 'This code has expired.'],
  ])('%i ms left reads %s', (left, text) => {
    expect(countdownText(1_000_000 + left, 1_000_000)).toBe(text);
  });
});

describe('paired phone rows', () => {
  const base: Device = { id: 3, name: 'Ada iPhone', created_at: '2026-03-02T10:00:00Z', last_seen: null, push: false, passkey: false, passkey_setup: false };
  const now = new Date('2026-06-01T12:00:00Z');
  const stamp = (t: string) => deviceLine({ ...base, created_at: t }, now).split(' · ')[0].slice('paired '.length);

  it.each([
    [{}, ['no notifications', 'no Face ID'], { label: 'Allow Face ID setup', title: 'Let this phone set up Face ID for the next 15 minutes' }],
    [{ push: true, passkey: true }, ['notifications on', 'Face ID on'], { label: 'Reset Face ID', title: "Forget this phone's passkey and let it set up a new one" }],
    [{ passkey_setup: true }, ['no notifications', 'Face ID setup open'], null],
    [{ passkey: true, passkey_setup: true }, ['no notifications', 'Face ID on'], null],
  ])('%j reads %j with button %j', (patch, words, button) => {
    const d = { ...base, ...patch };
    const parts = deviceLine(d, now).split(' · ');
    expect(parts).toHaveLength(3);
    expect(parts[0]).toBe(`paired ${stamp(base.created_at)}`);
    expect(parts.slice(1)).toEqual(words);
    expect(resetButton(d)).toEqual(button);
  });

  it('names when the phone was last seen only when it was', () => {
    const line = deviceLine({ ...base, last_seen: '2026-05-30T08:00:00Z' }, now).split(' · ');
    expect(line).toHaveLength(4);
    expect(line[1]).toMatch(/^seen \S/);
  });
});

describe('the QR code', () => {
  it('draws every dark module of the link with a one-module margin', () => {
    const url = 'https://wendle.app/p#u=https://mac.example.net&pair=ABCD2345';
    const { size, path } = qrPath(url);
    const qr = encode(url, { border: 1, ecc: 'M' });
    expect(size).toBe(qr.size);
    expect((size - 2 - 17) % 4).toBe(0);
    const squares = [...path.matchAll(/M(\d+) (\d+)h1v1h-1z/g)].map((m) => [Number(m[1]), Number(m[2])]);
    expect(squares.length).toBe(qr.data.flat().filter(Boolean).length);
    const dark = new Set(squares.map(([x, y]) => `${x},${y}`));
    // The margin is light; each finder's corner starts one module in.
    for (let i = 0; i < size; i++) {
      for (const [x, y] of [[i, 0], [0, i], [i, size - 1], [size - 1, i]]) expect(dark.has(`${x},${y}`)).toBe(false);
    }
    for (const [x, y] of [[1, 1], [size - 2, 1], [1, size - 2]]) expect(dark.has(`${x},${y}`)).toBe(true);
    expect(qrPath('another link').path).not.toBe(path);
  });
});

function pushWindow(over: Partial<PushWindow> & { permission?: NotificationPermission; sub?: unknown; reg?: unknown } = {}): PushWindow {
  const reg = over.reg ?? { pushManager: { getSubscription: async () => over.sub ?? null } };
  return {
    navigator: { userAgent: 'Mozilla/5.0 (Linux; Android 14) Chrome/130', platform: 'Linux armv8l', maxTouchPoints: 5, serviceWorker: { getRegistration: async () => reg, ready: Promise.resolve(reg) } as unknown as ServiceWorkerContainer },
    Notification: { permission: over.permission ?? 'default', requestPermission: async () => over.permission ?? 'granted' },
    PushManager: function PushManager() {},
    isSecureContext: true,
    standalone: false,
    ...over,
  };
}

function deps(win: PushWindow, extra: Partial<PushDeps> = {}): PushDeps & { sent: any[] } {
  const sent: any[] = [];
  return {
    inPhoneApp: false,
    win,
    plugin: async () => null,
    shell: async () => null,
    request: async (req) => {
      sent.push(req);
      if (req.op === 'push_key') return { key: 'AQID' };
      if (req.op === 'whoami') return { device: { push: true } };
      return {};
    },
    sent,
    ...extra,
  };
}

describe('notification status', () => {
  const iPhone = 'Mozilla/5.0 (iPhone; CPU iPhone OS 18_0 like Mac OS X) Version/18.0 Mobile/15E148 Safari/604.1';
  const iPadAsMac = 'Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) Version/18.0 Safari/605.1.15';
  const nav = (userAgent: string, platform: string, maxTouchPoints: number) => ({ ...pushWindow().navigator, userAgent, platform, maxTouchPoints });

  it.each([
    ['an iPhone browser', pushWindow({ navigator: nav(iPhone, 'iPhone', 5) }), 'needs-install'],
    ['an iPad calling itself MacIntel with touch', pushWindow({ navigator: nav(iPadAsMac, 'MacIntel', 5) }), 'needs-install'],
    ['a real Mac', pushWindow({ navigator: nav(iPadAsMac, 'MacIntel', 0) }), 'off'],
    ['the Home Screen app on an iPhone', pushWindow({ navigator: nav(iPhone, 'iPhone', 5), standalone: true }), 'off'],
    ['no service workers', pushWindow({ navigator: { ...pushWindow().navigator, serviceWorker: undefined } }), 'unsupported'],
    ['no push messaging', pushWindow({ PushManager: undefined }), 'unsupported'],
    ['no notifications', pushWindow({ Notification: undefined }), 'unsupported'],
    ['an insecure page', pushWindow({ isSecureContext: false }), 'unsupported'],
    ['notifications denied', pushWindow({ permission: 'denied' }), 'blocked'],
    ['a subscription', pushWindow({ permission: 'granted', sub: {} }), 'on'],
    ['no subscription', pushWindow({ permission: 'granted' }), 'off'],
    ['no registration', pushWindow({ reg: null }), 'off'],
  ])('%s is %s', async (_, win, status) => {
    expect(await notifyStatus(deps(win))).toBe(status);
  });

  it('tells iOS by its user agent or a touch "MacIntel", never Android', () => {
    expect(isIOS({ userAgent: 'Android iPhone-like', platform: 'MacIntel', maxTouchPoints: 5 })).toBe(false);
    expect(isIOS({ userAgent: 'iPod touch', platform: 'x', maxTouchPoints: 0 })).toBe(true);
  });

  it.each([
    [{ permission: 'denied' }, true, 'blocked'],
    [{ permission: 'granted' }, true, 'on'],
    [{ permission: 'granted' }, false, 'off'],
    [{ permission: 'prompt' }, true, 'off'],
    [null, true, 'off'],
  ])('in the phone app, permission %j with push %s is %s', async (answer, push, status) => {
    const d = deps(pushWindow(), {
      inPhoneApp: true,
      plugin: async (cmd) => {
        if (cmd !== 'status') throw new Error(cmd);
        if (!answer) throw new Error('no plugin');
        return answer;
      },
      request: async (req) => (req.op === 'whoami' ? { device: { push } } : {}),
    });
    expect(await notifyStatus(d)).toBe(status);
  });
});

describe('turning notifications on and off', () => {
  function subscriptionFor(key: number[], log: string[]) {
    return {
      options: { applicationServerKey: new Uint8Array(key).buffer },
      unsubscribe: async () => {
        log.push(`unsubscribe ${key.join(',')}`);
        return true;
      },
      toJSON: () => ({ endpoint: `https://push.example/${key.join('')}`, keys: { p256dh: 'p', auth: 'a' } }),
    };
  }

  function withSubscription(existing: number[] | null) {
    const log: string[] = [];
    let current: unknown = existing ? subscriptionFor(existing, log) : null;
    const pushManager = {
      getSubscription: async () => current,
      subscribe: vi.fn(async (o: PushSubscriptionOptionsInit) => {
        const key = Array.from(o.applicationServerKey as Uint8Array);
        log.push(`subscribe ${key.join(',')} visible=${o.userVisibleOnly}`);
        current = subscriptionFor(key, log);
        return current;
      }),
    };
    return { log, pushManager, win: pushWindow({ reg: { pushManager } }) };
  }

  it.each([
    ['no subscription', null, ['subscribe 1,2,3 visible=true']],
    ['one for an older key', [9, 9, 9], ['unsubscribe 9,9,9', 'subscribe 1,2,3 visible=true']],
    ['one for a shorter key', [1, 2], ['unsubscribe 1,2', 'subscribe 1,2,3 visible=true']],
    ['one for this key', [1, 2, 3], []],
  ])('with %s subscribes for the Mac key', async (_, existing, log) => {
    const w = withSubscription(existing);
    const d = deps(w.win);
    await subscribe(d);
    expect(w.log).toEqual(log);
    expect(d.sent.map((r) => r.op)).toEqual(['push_key', 'push_subscribe']);
    expect(d.sent[1].subscription).toEqual({ endpoint: 'https://push.example/123', keys: { p256dh: 'p', auth: 'a' } });
  });

  it('fails without permission and sends nothing', async () => {
    for (const permission of ['denied', 'default'] as NotificationPermission[]) {
      const w = withSubscription(null);
      const d = deps({ ...w.win, Notification: { permission: 'default', requestPermission: async () => permission } });
      await expect(subscribe(d)).rejects.toThrow(NOT_ALLOWED);
      expect(d.sent).toEqual([]);
      expect(w.log).toEqual([]);
    }
  });

  describe('a browser step that never answers', () => {
    const never = () => new Promise<never>(() => {});
    const hanging = (step: string, existing: number[] | null) => {
      const w = withSubscription(existing);
      const pm = w.pushManager as Record<string, unknown>;
      if (step === 'getSubscription' || step === 'subscribe') pm[step] = never;
      if (step === 'unsubscribe') pm.getSubscription = async () => ({ ...subscriptionFor([9, 9, 9], w.log), unsubscribe: never });
      const reg = { pushManager: pm };
      const ready = step === 'ready' ? never() : Promise.resolve(reg);
      const serviceWorker = { getRegistration: async () => reg, ready } as unknown as ServiceWorkerContainer;
      return { ...w.win, navigator: { ...w.win.navigator, serviceWorker } };
    };

    beforeEach(() => {
      vi.useFakeTimers();
    });
    afterEach(() => {
      vi.useRealTimers();
    });

    it.each<[string, string, number[] | null, string, string[]]>([
      ['the service worker never becomes ready', 'ready', null, NO_WORKER, []],
      ['the subscription is never read', 'getSubscription', null, NO_PUSH_ANSWER, ['push_key']],
      ["the old key's subscription is never removed", 'unsubscribe', [9, 9, 9], NO_PUSH_ANSWER, ['push_key']],
      ['the push service never subscribes', 'subscribe', null, NO_PUSH_ANSWER, ['push_key']],
    ])('%s: the wait ends after its bound with a clear error', async (_, step, existing, message, ops) => {
      for (const waitMs of [undefined, 50]) {
        const d = deps(hanging(step, existing), waitMs == null ? {} : { waitMs });
        const bound = waitMs ?? PUSH_WAIT_MS;
        let outcome: unknown = 'pending';
        const done = subscribe(d).then(() => 'subscribed', (e: Error) => e.message);
        void done.then((v) => {
          outcome = v;
        });
        await vi.advanceTimersByTimeAsync(bound - 1);
        expect(outcome).toBe('pending');
        await vi.advanceTimersByTimeAsync(1);
        expect(await done).toBe(message);
        expect(d.sent.map((r) => r.op)).toEqual(ops);
        expect(vi.getTimerCount()).toBe(0);
      }
    });

    it('a step that answers within the bound goes on, and leaves no timer behind', async () => {
      const w = withSubscription(null);
      const late = w.pushManager.subscribe;
      w.pushManager.subscribe = vi.fn((o: PushSubscriptionOptionsInit) => new Promise((ok) => setTimeout(() => ok(late(o)), 40)));
      const d = deps(w.win, { waitMs: 50 });
      const done = subscribe(d);
      await vi.advanceTimersByTimeAsync(40);
      await done;
      expect(d.sent.map((r) => r.op)).toEqual(['push_key', 'push_subscribe']);
      expect(vi.getTimerCount()).toBe(0);
    });
  });

  it('turning off removes the browser subscription first, then tells the Mac', async () => {
    const w = withSubscription([1, 2, 3]);
    const d = deps(w.win);
    await unsubscribe(d);
    expect(w.log).toEqual(['unsubscribe 1,2,3']);
    expect(d.sent).toEqual([{ op: 'push_unsubscribe' }]);
  });

  it('in the phone app sends the device token with the sandbox flag', async () => {
    for (const [info, sandbox] of [[{ sandbox: true }, true], [{ sandbox: 'yes' }, false], [null, false]] as const) {
      const d = deps(pushWindow(), {
        inPhoneApp: true,
        plugin: async (cmd) => (cmd === 'register' ? { token: 'ab'.repeat(32) } : null),
        shell: async (cmd) => (cmd === 'companion_info' ? info : null),
      });
      await subscribe(d);
      expect(d.sent).toEqual([{ op: 'push_subscribe', subscription: { apns: 'ab'.repeat(32), sandbox } }]);
    }
  });

  it('compares keys byte by byte', () => {
    expect(sameKey(new Uint8Array([1, 2]).buffer, new Uint8Array([1, 2]))).toBe(true);
    expect(sameKey(new Uint8Array([1, 3]).buffer, new Uint8Array([1, 2]))).toBe(false);
    expect(sameKey(null, new Uint8Array([1]))).toBe(false);
  });
});

describe('Face ID setup', () => {
  const bytes = (...v: number[]) => new Uint8Array(v).buffer;
  function faceDeps(extra: Partial<FaceIdDeps> = {}): FaceIdDeps & { sent: any[] } {
    const sent: any[] = [];
    return {
      inPhoneApp: false,
      sign: async () => null,
      getCredential: async () => null,
      plugin: async () => null,
      createCredential: async () => null,
      request: async (req) => {
        sent.push(req);
        return { device: { id: 1, name: 'Ada', passkey: true } };
      },
      sent,
      ...extra,
    };
  }

  it('creates a platform credential with user verification and sends its parts', async () => {
    let asked: CredentialCreationOptions | null = null;
    const d = faceDeps({
      createCredential: async (o) => {
        asked = o;
        return { rawId: bytes(1, 2, 3), response: { clientDataJSON: bytes(4), attestationObject: bytes(5, 6) } } as unknown as Credential;
      },
    });
    const device = await registerPasskey({ challenge: 'AAEC', rp_id: 'phone.test', user_id: 'dXNlcg', user_name: 'Ada', timeout_ms: 120000 }, d);
    expect(device).toEqual({ id: 1, name: 'Ada', passkey: true });
    const pk = asked!.publicKey!;
    expect(Array.from(new Uint8Array(pk.challenge as ArrayBuffer))).toEqual([0, 1, 2]);
    expect(pk.rp).toEqual({ id: 'phone.test', name: 'Wendle' });
    expect(new TextDecoder().decode(pk.user.id as Uint8Array)).toBe('user');
    expect(pk.user.name).toBe('Ada');
    expect(pk.user.displayName).toBe('Wendle · Ada');
    expect(pk.pubKeyCredParams).toEqual([{ type: 'public-key', alg: -7 }]);
    expect(pk.authenticatorSelection).toEqual({ authenticatorAttachment: 'platform', userVerification: 'required', residentKey: 'preferred' });
    expect(pk.attestation).toBe('none');
    expect(pk.timeout).toBe(120000);
    expect(d.sent).toEqual([{ op: 'passkey_register', credential: { credential_id: 'AQID', client_data_json: 'BA', attestation_object: 'BQY' } }]);
  });

  it('no credential is a cancelled setup and sends nothing', async () => {
    const d = faceDeps();
    await expect(registerPasskey({ challenge: 'AA' }, d)).rejects.toThrow('Face ID setup was cancelled.');
    expect(d.sent).toEqual([]);
  });

  it('in the phone app signs the register message with its own key', async () => {
    const signed: string[][] = [];
    const d = faceDeps({
      inPhoneApp: true,
      plugin: async (cmd) => (cmd === 'face_id_key' ? { public_key: 'PK' } : null),
      sign: async (message, reason) => {
        signed.push([message, reason]);
        return { signature: 'SIG' };
      },
    });
    await registerPasskey({ app: true, challenge: 'CH' }, d);
    expect(signed).toEqual([['wendle-face-id:register:CH', 'Set up Face ID for approvals in Wendle']]);
    expect(d.sent).toEqual([{ op: 'passkey_register', app_key: { public_key: 'PK', challenge: 'CH', signature: 'SIG' } }]);
  });

  it.each([
    ['a platform authenticator', faceDeps({ platformAuthenticator: async () => true }), true],
    ['none', faceDeps({ platformAuthenticator: async () => false }), false],
    ['no WebAuthn', faceDeps(), false],
    ['a failing test', faceDeps({ platformAuthenticator: async () => { throw new Error('x'); } }), false],
    ['the app with Face ID', faceDeps({ inPhoneApp: true, plugin: async () => ({ available: true }) }), true],
    ['the app without', faceDeps({ inPhoneApp: true, plugin: async () => ({ available: false }) }), false],
    ['the app failing', faceDeps({ inPhoneApp: true, plugin: async () => { throw new Error('x'); } }), false],
  ])('availability with %s is %s', async (_, d, yes) => {
    expect(await faceIdAvailable(d)).toBe(yes);
  });
});
