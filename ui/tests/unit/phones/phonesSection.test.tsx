import { act } from 'react';
import { beforeEach, describe, expect, it, vi } from 'vitest';

const client = vi.hoisted(() => ({
  request: vi.fn(),
  shellInvoke: vi.fn(async () => null),
  forgetDevice: vi.fn(),
  setSessionDevice: vi.fn(),
  clearJustPaired: vi.fn(),
  onMac: true,
  session: { local: true, device: null as unknown, justPaired: false },
  env: { inShell: false, inPhoneApp: false, inDesktopWindow: false },
}));

vi.mock('../../../src/client/client', async () => (await import('../support/dom')).clientModule(client, {
  forgetDevice: client.forgetDevice,
  setSessionDevice: client.setSessionDevice,
  clearJustPaired: () => {
    client.clearJustPaired();
    client.session = { ...client.session, justPaired: false };
  },
}));

const phone = vi.hoisted(() => ({
  status: 'off' as string,
  available: true,
  subscribe: vi.fn(async () => {}),
  unsubscribe: vi.fn(async () => {}),
  register: vi.fn(async (..._args: unknown[]): Promise<unknown> => ({ id: 7, name: 'Ada iPhone', passkey: true, passkey_setup: false })),
}));

vi.mock('../../../src/client/push', async (original) => ({
  ...(await original<typeof import('../../../src/client/push')>()),
  notifyStatus: async () => phone.status,
  subscribe: phone.subscribe,
  unsubscribe: phone.unsubscribe,
}));

vi.mock('../../../src/client/faceid', async (original) => ({
  ...(await original<typeof import('../../../src/client/faceid')>()),
  faceIdAvailable: async () => phone.available,
  registerPasskey: phone.register,
}));

import { useStore } from '../../../src/store/store';
import { FaceIdOffer } from '../../../src/phones/FaceIdSetup';
import { PhonesSection } from '../../../src/settings/SettingsPhones';
import { PromptDialog } from '../../../src/frame/PromptDialog';
import { answerByOp, freshRootEachTest, host, root, settle, type } from '../support/dom';

freshRootEachTest();

const sent: any[] = [];
let answers: Record<string, (req: any) => unknown>;

const DEVICE = { id: 7, name: 'Ada iPhone', created_at: '2026-03-02T10:00:00Z', last_seen: null, push: false, passkey: false, passkey_setup: true };

function setSettings(extra: Record<string, unknown>) {
  useStore.setState({ snap: { agents: [], petitions: [], settings: { public_url: '', cloud_address: false, ...extra } } as any });
}

function render(node: JSX.Element) {
  act(() => root.render(node));
}

const section = (field: string) => host.querySelector<HTMLElement>(`[data-field="${field}"]`);
const button = (text: string, within: ParentNode = host) =>
  [...within.querySelectorAll('button')].find((b) => b.textContent === text) as HTMLButtonElement | undefined;
const click = async (b: HTMLElement | undefined) => {
  expect(b).toBeTruthy();
  await act(async () => b!.click());
  await settle();
};
const ops = () => sent.map((r) => r.op);
const last = (list: any[]) => list[list.length - 1];
const toast = () => useStore.getState().toast;

beforeEach(() => {
  vi.useFakeTimers();
  sent.length = 0;
  client.onMac = true;
  client.session = { local: true, device: null, justPaired: false };
  client.env.inDesktopWindow = false;
  client.shellInvoke.mockClear();
  client.forgetDevice.mockClear();
  client.clearJustPaired.mockClear();
  phone.status = 'off';
  phone.available = true;
  phone.subscribe.mockReset().mockResolvedValue(undefined);
  phone.unsubscribe.mockReset().mockResolvedValue(undefined);
  phone.register.mockReset().mockResolvedValue({ ...DEVICE, passkey: true, passkey_setup: false });
  useStore.setState({ modal: null, toast: null, devicesVersion: 0 });
  answers = {
    devices: () => [],
    service_status: () => ({ supported: true, installed: false, running: false }),
    whoami: () => ({ device: client.session.device, local: false }),
    passkey_options: () => ({ challenge: 'AAEC', rp_id: 'phone.test', user_id: 'dQ', user_name: 'Ada', timeout_ms: 120000 }),
  };
  answerByOp(client.request, sent, () => answers);
});

describe('the phone address on the Mac', () => {
  it('from the service: shown with its note, given back only for the word "remove"', async () => {
    setSettings({ public_url: 'https://village-7.wendle.test', cloud_address: true });
    answers.cloud_leave = () => ({});
    render(<><PhonesSection /><PromptDialog /></>);
    await settle();
    const field = section('phone-address')!;
    expect(field.querySelector('code')!.textContent).toBe('https://village-7.wendle.test');
    expect(field.textContent).toContain('From the Wendle service. Wendle keeps its tunnel running while it runs.');
    expect(section('public_url')).toBeNull();
    expect(section('phone-invite')).toBeNull();

    for (const [word, leaves] of [['keep', false], ['REMOVE', true]] as const) {
      await click(button('Give this address back'));
      const modal = useStore.getState().modal!;
      expect(modal.title).toBe('Give the address back?');
      expect(modal.label).toBe('Paired phones will stop reaching this Mac. Type the word remove');
      act(() => useStore.setState({ modal: null }));
      act(() => modal.onOk(word));
      await settle();
      expect(ops().includes('cloud_leave')).toBe(leaves);
    }
    expect(toast()).toBe("The address is gone. Phones can't reach this Mac now.");
  });

  it('from an invite: "Get address" from eight letters and digits, busy while it sets up', async () => {
    setSettings({});
    let finish: (v: unknown) => void = () => {};
    answers.cloud_register = () => new Promise((r) => (finish = r));
    render(<PhonesSection />);
    await settle();
    const field = section('phone-invite')!;
    const input = field.querySelector('input')!;
    expect(input.placeholder).toMatch(/^Invite code, e\.g\. WNDL-[A-Z0-9]{4}-[A-Z0-9]{4}$/);
    expect(field.textContent).toContain('The Wendle service gives this Mac a private https address for your phone. No domain or setup needed.');
    const get = () => button('Get address', field) ?? button('Setting up…', field);
    type(input, 'WNDL-7QX');
    expect(get()!.disabled).toBe(true);
    type(input, 'wndl 7qx2 k');
    expect(get()!.disabled).toBe(false);
    await click(get());
    expect(sent.find((r) => r.op === 'cloud_register')).toEqual({ op: 'cloud_register', invite: 'wndl 7qx2 k' });
    expect(get()!.textContent).toBe('Setting up…');
    expect(get()!.disabled).toBe(true);
    await act(async () => finish({ public_url: 'https://a.test' }));
    await settle();
    expect(toast()).toBe('This Mac has a phone address. Pair your phone next.');

    answers.cloud_register = () => {
      throw new Error('that invite was already used');
    };
    type(input, 'ABCD-EFGH');
    await click(get());
    expect(toast()).toBe('that invite was already used');
    expect(get()!.textContent).toBe('Get address');
  });

  it('own domain: opened by its link, saved trimmed on leaving when changed', async () => {
    setSettings({});
    answers.save_settings = (req) => {
      if (!String(req.patch.public_url).startsWith('https://')) throw new Error('the phone address must start with https:// (phones only install and notify over https)');
      return {};
    };
    render(<PhonesSection />);
    await settle();
    expect(section('public_url')).toBeNull();
    await click(button('Use your own domain instead'));
    const input = section('public_url')!.querySelector('input')!;
    expect(section('public_url')!.textContent).toContain('scripts/phone-access.sh');
    expect(button('Hide')).toBeTruthy();
    act(() => input.dispatchEvent(new FocusEvent('focusout', { bubbles: true })));
    await settle();
    expect(ops()).not.toContain('save_settings');
    type(input, 'http://mac.local');
    act(() => input.dispatchEvent(new FocusEvent('focusout', { bubbles: true })));
    await settle();
    expect(toast()).toBe('the phone address must start with https:// (phones only install and notify over https)');
    type(input, '  https://mac.example.net  ');
    act(() => input.dispatchEvent(new FocusEvent('focusout', { bubbles: true })));
    await settle();
    expect(last(sent.filter((r) => r.op === 'save_settings'))).toEqual({ op: 'save_settings', patch: { public_url: 'https://mac.example.net' } });
    expect(toast()).toBe('Phones will use this address.');
    await click(button('Hide'));
    expect(section('public_url')).toBeNull();
  });

  it('own domain already set: the field starts open and the invite is not offered', async () => {
    setSettings({ public_url: 'https://mac.example.net' });
    render(<PhonesSection />);
    await settle();
    expect(section('public_url')!.querySelector('input')!.value).toBe('https://mac.example.net');
    expect(section('phone-invite')).toBeNull();
    expect(section('phone-address')).toBeNull();
  });

  it.each([
    ['emptied', ''],
    ['left blank', '   '],
  ])('own domain %s: saved as cleared, and the toast says so', async (_name, typed) => {
    setSettings({ public_url: 'https://mac.example.net' });
    answers.save_settings = () => ({});
    render(<PhonesSection />);
    await settle();
    const input = section('public_url')!.querySelector('input')!;
    type(input, typed);
    act(() => input.dispatchEvent(new FocusEvent('focusout', { bubbles: true })));
    await settle();
    expect(last(sent.filter((r) => r.op === 'save_settings'))).toEqual({ op: 'save_settings', patch: { public_url: '' } });
    expect(toast()).toBe('Phone address cleared.');
  });
});

describe('the background row', () => {
  it.each([
    [{ supported: true, installed: true, running: true }, 'on: starts at login, phones can always reach it', 'Turn off'],
    [{ supported: true, installed: true, running: false }, 'on, but not running right now', 'Turn off'],
    [{ supported: true, installed: false, running: false }, 'off: phones reach Wendle only while its window is open', 'Turn on'],
  ])('%j reads %s with %s', async (status, note, label) => {
    setSettings({});
    answers.service_status = () => status;
    render(<PhonesSection />);
    await settle();
    const row = section('background')!;
    expect(row.textContent).toContain('Keep running in the background');
    expect(row.querySelector('.set-note')!.textContent).toBe(note);
    expect(button(label, row)).toBeTruthy();
  });

  it('is not shown when unsupported or unreadable', async () => {
    for (const reply of [() => ({ supported: false }), () => { throw new Error('no'); }]) {
      setSettings({});
      answers.service_status = reply;
      render(<PhonesSection />);
      await settle();
      expect(section('background')).toBeNull();
      act(() => root.render(<></>));
    }
  });

  it('turning on restarts the window onto the service 900 ms after a hand-over', async () => {
    setSettings({});
    client.env.inDesktopWindow = true;
    let installed = false;
    answers.service_status = () => ({ supported: true, installed, running: installed });
    answers.service_install = () => {
      installed = true;
      return { handover: true };
    };
    render(<PhonesSection />);
    await settle();
    await click(button('Turn on'));
    expect(toast()).toBe('Wendle will now keep running in the background.');
    expect(section('background')!.querySelector('.set-note')!.textContent).toBe('on: starts at login, phones can always reach it');
    await act(async () => vi.advanceTimersByTime(899));
    expect(client.shellInvoke).not.toHaveBeenCalled();
    await act(async () => vi.advanceTimersByTime(1));
    expect(client.shellInvoke).toHaveBeenCalledWith('restart');
  });

  it.each([
    [{ stopping_this_process: true }, 'Wendle stops running in the background. Quit and reopen Wendle to keep using it.'],
    [{ stopping_this_process: false }, 'Wendle no longer runs in the background.'],
  ])('turning off answered %j says %s', async (answer, text) => {
    setSettings({});
    answers.service_status = () => ({ supported: true, installed: true, running: true });
    answers.service_uninstall = () => answer;
    render(<PhonesSection />);
    await settle();
    await click(button('Turn off'));
    expect(toast()).toBe(text);
    expect(ops().filter((o) => o === 'service_status')).toHaveLength(2);
    await act(async () => vi.advanceTimersByTime(5000));
    expect(client.shellInvoke).not.toHaveBeenCalled();
  });
});

describe('pairing a phone', () => {
  const url = 'https://wendle.app/p#u=https://mac.example.net&pair=ABCD2345';

  async function openDialog(expiresIn = 600) {
    setSettings({ public_url: 'https://mac.example.net' });
    answers.pair_start = () => ({ code: 'ABCD-2345', url, expires_at: Math.floor(Date.now() / 1000) + expiresIn, minutes: 10 });
    render(<PhonesSection />);
    await settle();
    await click(button('Pair a phone'));
    return host.querySelector<HTMLElement>('[role=dialog][aria-label="Pair a phone"]');
  }

  it('without a link says the Mac needs an address and opens nothing', async () => {
    setSettings({});
    answers.pair_start = () => ({ code: 'ABCD-2345', url: null, expires_at: 1, minutes: 10 });
    render(<PhonesSection />);
    await settle();
    await click(button('Pair a phone'));
    expect(toast()).toBe('This Mac needs a phone address first: enter your invite code above and choose Get address.');
    expect(host.querySelector('[role=dialog]')).toBeNull();
  });

  it('shows the QR code, the address of the link and the code', async () => {
    vi.setSystemTime(new Date('2026-06-01T12:00:00Z'));
    const dialog = (await openDialog())!;
    const svg = dialog.querySelector('svg')!;
    expect(svg.getAttribute('width')).toBe('220');
    expect(svg.querySelector('rect')!.getAttribute('fill')).toBe('#f1e9d4');
    expect(svg.querySelector('path')!.getAttribute('fill')).toBe('#1b1a17');
    expect(svg.querySelector('path')!.getAttribute('d')).toMatch(/^M\d+ \d+h1v1h-1z/);
    expect(dialog.textContent).toContain("Point the phone's camera at the code. Or open this address on the phone and type the code below:");
    expect(dialog.querySelector('.pair-address')!.textContent).toBe('https://mac.example.net');
    expect(dialog.querySelector('.pair-code')!.textContent).toBe('ABCD-2345');
    expect(dialog.querySelector('.pair-countdown')!.textContent).toBe('Works once, for 10:00 more.');
    await act(async () => vi.advanceTimersByTime(61_000));
    expect(dialog.querySelector('.pair-countdown')!.textContent).toBe('Works once, for 8:59 more.');
    await act(async () => vi.advanceTimersByTime(540_000));
    expect(host.querySelector('.pair-countdown')!.textContent).toBe('This code has expired.');
    expect(host.querySelector('[role=dialog]')).not.toBeNull();
  });

  it('closes when a phone pairs, on "Done" and on a press outside it', async () => {
    await openDialog();
    act(() => useStore.setState({ devicesVersion: 1 }));
    await settle();
    expect(host.querySelector('[role=dialog]')).toBeNull();

    await click(button('Pair a phone'));
    await click(button('Done'));
    expect(host.querySelector('[role=dialog]')).toBeNull();

    await click(button('Pair a phone'));
    const veil = host.querySelector<HTMLElement>('.veil')!;
    act(() => veil.dispatchEvent(new MouseEvent('mousedown', { bubbles: true })));
    expect(host.querySelector('[role=dialog]')).toBeNull();
  });

  it('copies through the clipboard, else the copy command, else asks for ⌘C', async () => {
    const dialog = (await openDialog())!;
    const copies = () => [...dialog.querySelectorAll('.pair-row button')] as HTMLButtonElement[];
    const written: string[] = [];
    const clipboard = { writeText: vi.fn(async (t: string) => void written.push(t)) };
    Object.defineProperty(navigator, 'clipboard', { value: clipboard, configurable: true });
    const exec = vi.fn(() => true);
    (document as any).execCommand = exec;

    await click(copies()[1]);
    expect(written).toEqual(['ABCD-2345']);
    expect(copies()[1].textContent).toBe('Copied');
    await act(async () => vi.advanceTimersByTime(2000));
    expect(copies()[1].textContent).toBe('Copy');

    clipboard.writeText.mockRejectedValue(new Error('refused'));
    await click(copies()[0]);
    expect(exec).toHaveBeenCalledWith('copy');
    expect(copies()[0].textContent).toBe('Copied');
    expect(document.querySelector('textarea')).toBeNull();

    exec.mockImplementation(() => false);
    await click(copies()[0]);
    expect(copies()[0].textContent).toBe('Press Ctrl+C');
  });
});

describe('the paired phones', () => {
  it('says when there are none and ignores a failed list', async () => {
    setSettings({});
    render(<PhonesSection />);
    await settle();
    expect(section('phones')!.textContent).toBe('No phones paired yet.');
    answers.devices = () => {
      throw new Error('gone');
    };
    act(() => useStore.setState({ devicesVersion: 5 }));
    await settle();
    expect(section('phones')!.textContent).toBe('No phones paired yet.');
    expect(toast()).toBeNull();
  });

  it('lists each phone with its line and buttons, and acts on it', async () => {
    setSettings({});
    const list = [
      { ...DEVICE, id: 1, name: 'Ada', passkey_setup: false, push: true, passkey: true },
      { ...DEVICE, id: 2, name: 'Bo <b>', passkey_setup: false },
      { ...DEVICE, id: 3, name: 'Cy', passkey_setup: true },
    ];
    answers.devices = () => list;
    for (const op of ['passkey_reset', 'push_test', 'revoke_device']) answers[op] = () => ({});
    render(<PhonesSection />);
    await settle();
    const row = (id: number) => host.querySelector<HTMLElement>(`[data-device="${id}"]`)!;
    const labels = (id: number) => [...row(id).querySelectorAll('button')].map((b) => b.textContent);
    expect(labels(1)).toEqual(['Reset Face ID', 'Test', 'Remove']);
    expect(labels(2)).toEqual(['Allow Face ID setup', 'Remove']);
    expect(labels(3)).toEqual(['Remove']);
    expect(row(1).querySelector('.set-note')!.textContent).toMatch(/^paired .+ · notifications on · Face ID on$/);
    expect(row(3).querySelector('.set-note')!.textContent).toMatch(/ · no notifications · Face ID setup open$/);
    expect(row(2).querySelector('.set-name')!.textContent).toBe('Bo <b>');
    expect(row(2).querySelector('b')).toBeNull();
    expect(button('Allow Face ID setup', row(2))!.title).toBe('Let this phone set up Face ID for the next 15 minutes');

    await click(button('Allow Face ID setup', row(2)));
    expect(last(sent)).toEqual({ op: 'passkey_reset', device_id: 2 });
    expect(toast()).toBe('Bo <b> can set up Face ID for the next 15 minutes, in Settings → Phones on the phone.');
    await click(button('Test', row(1)));
    expect(last(sent)).toEqual({ op: 'push_test', device_id: 1 });
    expect(toast()).toBe('Sent a test notification.');
    await click(button('Remove', row(3)));
    expect(last(sent)).toEqual({ op: 'revoke_device', device_id: 3 });
    expect(toast()).toBe('Cy can no longer reach the village.');

    answers.devices = () => list.slice(0, 2);
    act(() => useStore.setState({ devicesVersion: 9 }));
    await settle();
    expect(host.querySelector('[data-device="3"]')).toBeNull();
  });
});

describe("the phone's side", () => {
  beforeEach(() => {
    client.onMac = false;
    client.session = { local: false, device: { ...DEVICE }, justPaired: false };
  });

  it('names the device, or a passcode sign-in without approvals or unpairing', async () => {
    setSettings({});
    render(<PhonesSection />);
    await settle();
    expect(section('this-device')!.textContent).toBe('This deviceAda iPhone');
    expect(section('approvals')).not.toBeNull();
    expect(button('Unpair this device')).toBeTruthy();
    expect(section('phone-invite')).toBeNull();
    expect(ops()).not.toContain('devices');

    act(() => root.render(<></>));
    client.session = { local: false, device: null, justPaired: false };
    render(<PhonesSection />);
    await settle();
    expect(section('this-device')!.textContent).toBe('This devicesigned in with a passcode');
    expect(section('approvals')).toBeNull();
    expect(button('Unpair this device')).toBeUndefined();
  });

  it.each([
    [{ passkey: true, passkey_setup: false }, true, 'on Commands outside the sandbox, writes to your services and budget raises ask for Face ID before they run.', false],
    [{ passkey: false, passkey_setup: true }, false, 'This device has no Face ID or Touch ID that Wendle can use, so those approvals stay at the Mac.', false],
    [{ passkey: false, passkey_setup: true }, true, "Lets this phone approve commands outside the sandbox, writes to your services and budget raises. You'll confirm each one with Face ID.", true],
    [{ passkey: false, passkey_setup: false }, true, 'Setup is closed for this phone. On the Mac, open Settings → Phones and choose Allow Face ID setup, then come back here.', false],
  ])('approvals for %j (Face ID %s) read their text', async (patch, available, text, setup) => {
    phone.available = available;
    client.session.device = { ...DEVICE, ...patch };
    setSettings({});
    render(<PhonesSection />);
    await settle();
    const field = section('approvals')!;
    expect(field.querySelector('.set-name')!.textContent).toBe('Approvals');
    expect(field.querySelector('.set-note')!.textContent).toBe(text);
    expect(!!button('Set up Face ID', field)).toBe(setup);
  });

  it('approvals follow the device that whoami answers, again after each devices change', async () => {
    setSettings({});
    render(<PhonesSection />);
    await settle();
    expect(button('Set up Face ID')).toBeTruthy();
    answers.whoami = () => ({ device: { ...DEVICE, passkey_setup: false } });
    act(() => useStore.setState({ devicesVersion: 2 }));
    await settle();
    expect(section('approvals')!.textContent).toContain('Setup is closed for this phone.');
    expect(client.setSessionDevice).toHaveBeenCalledWith({ ...DEVICE, passkey_setup: false });
  });

  it('the setup fetches options every 90 seconds, shows a cancelled setup and fetches anew', async () => {
    setSettings({});
    render(<PhonesSection />);
    await settle();
    const count = () => ops().filter((o) => o === 'passkey_options').length;
    expect(count()).toBe(1);
    expect(button('Set up Face ID')!.disabled).toBe(false);
    await act(async () => vi.advanceTimersByTime(90_000));
    await settle();
    expect(count()).toBe(2);

    phone.register.mockRejectedValueOnce(new Error('Face ID setup was cancelled.'));
    await click(button('Set up Face ID'));
    expect(section('approvals')!.querySelector('.red')!.textContent).toBe('Face ID setup was cancelled.');
    expect(count()).toBe(3);
    expect(phone.register.mock.calls[0][0]).toEqual(answers.passkey_options({}));

    const denied = new Error('raw');
    denied.name = 'NotAllowedError';
    phone.register.mockRejectedValueOnce(denied);
    await click(button('Set up Face ID'));
    expect(section('approvals')!.querySelector('.red')!.textContent).toBe('Face ID was cancelled or timed out.');

    await click(button('Set up Face ID'));
    expect(toast()).toBe('Face ID is set up. This phone can now approve commands and budget raises.');
    expect(section('approvals')!.textContent).toContain('ask for Face ID before they run.');

    act(() => root.render(<></>));
    const before = count();
    await act(async () => vi.advanceTimersByTime(180_000));
    expect(count()).toBe(before);
  });

  it.each([
    ['needs-install', 'On this device, notifications need Wendle on your Home Screen: tap Share, then Add to Home Screen, and open Wendle from there.'],
    ['unsupported', "This browser can't receive web notifications."],
    ['blocked', "Notifications are turned off for Wendle in this device's settings."],
  ])('notifications %s read their text', async (status, text) => {
    phone.status = status;
    setSettings({});
    render(<PhonesSection />);
    await settle();
    const field = section('notifications')!;
    expect(field.querySelector('.set-name')!.textContent).toBe('Notifications for petitions');
    expect(field.querySelector('.set-note')!.textContent!.startsWith(text)).toBe(true);
    expect(field.querySelectorAll('button')).toHaveLength(0);
  });

  it('"Notify me" subscribes and the status is read again; a failure shows its message', async () => {
    setSettings({});
    render(<PhonesSection />);
    await settle();
    phone.subscribe.mockRejectedValueOnce(new Error("Notifications weren't allowed."));
    await click(button('Notify me'));
    expect(toast()).toBe("Notifications weren't allowed.");
    expect(button('Notify me')).toBeTruthy();

    phone.subscribe.mockImplementationOnce(async () => {
      phone.status = 'on';
    });
    await click(button('Notify me'));
    expect(toast()).toBe('Petitions will now reach this phone.');
    const field = section('notifications')!;
    expect(field.querySelector('.green')!.textContent).toBe('on');

    answers.push_test = () => ({ sent: 1 });
    await click(button('Send a test', field));
    expect(last(sent)).toEqual({ op: 'push_test' });
    expect(toast()).toBe('Sent a test notification.');

    phone.unsubscribe.mockImplementationOnce(async () => {
      phone.status = 'off';
    });
    await click(button('Turn off', field));
    expect(toast()).toBe('Notifications are off.');
    expect(button('Notify me')).toBeTruthy();
  });

  it('"Notify me" stops waiting for a service worker that never starts, and can be pressed again', async () => {
    const push = await vi.importActual<typeof import('../../../src/client/push')>('../../../src/client/push');
    const reg = { pushManager: { getSubscription: async () => null } };
    const win = {
      navigator: { userAgent: 'Android', platform: 'Linux', maxTouchPoints: 5, serviceWorker: { getRegistration: async () => reg, ready: new Promise(() => {}) } },
      Notification: { permission: 'default', requestPermission: async () => 'granted' },
      PushManager: function PushManager() {},
      isSecureContext: true,
      standalone: false,
    } as unknown as import('../../../src/client/push').PushWindow;
    phone.subscribe.mockImplementationOnce(() =>
      push.subscribe({ inPhoneApp: false, win, plugin: async () => null, shell: async () => null, request: client.request }),
    );
    setSettings({});
    render(<PhonesSection />);
    await settle();
    await click(button('Notify me'));
    expect(button('Notify me')!.disabled).toBe(true);
    await act(async () => {
      await vi.advanceTimersByTimeAsync(push.PUSH_WAIT_MS);
    });
    await settle();
    expect(toast()).toBe(push.NO_WORKER);
    expect(button('Notify me')!.disabled).toBe(false);
    expect(ops()).not.toContain('push_subscribe');
    await click(button('Notify me'));
    expect(phone.subscribe).toHaveBeenCalledTimes(2);
    expect(toast()).toBe('Petitions will now reach this phone.');
  });

  it('unpairing forgets the sign-in and reloads even when the Mac refuses', async () => {
    setSettings({});
    const reload = vi.fn();
    const original = window.location;
    Object.defineProperty(window, 'location', { value: { ...original, reload }, configurable: true });
    try {
      answers.unpair_self = () => {
        throw new Error('bridge closed');
      };
      render(<PhonesSection />);
      await settle();
      await click(button('Unpair this device'));
      expect(ops()).toContain('unpair_self');
      expect(client.forgetDevice).toHaveBeenCalledTimes(1);
      expect(reload).toHaveBeenCalledTimes(1);
    } finally {
      Object.defineProperty(window, 'location', { value: original, configurable: true });
    }
  });
});

describe('the Face ID offer', () => {
  beforeEach(() => {
    client.onMac = false;
    setSettings({});
  });

  it.each([
    ['just paired with the setup open', { justPaired: true }, {}, true, true],
    ['not just paired', { justPaired: false }, {}, true, false],
    ['without Face ID', { justPaired: true }, {}, false, false],
    ['with a passkey', { justPaired: true }, { passkey: true }, true, false],
    ['with the setup closed', { justPaired: true }, { passkey_setup: false }, true, false],
  ])('%s: shown %s', async (_, session, device, available, shown) => {
    phone.available = available;
    client.session = { local: false, device: { ...DEVICE, ...device }, ...session } as any;
    render(<FaceIdOffer />);
    await settle();
    expect(!!host.querySelector('[role=dialog][aria-label="Paired. Set up Face ID?"]')).toBe(shown);
  });

  it('is shown once: "Later" clears the mark', async () => {
    client.session = { local: false, device: { ...DEVICE }, justPaired: true };
    render(<FaceIdOffer />);
    await settle();
    const dialog = host.querySelector<HTMLElement>('[role=dialog]')!;
    expect(dialog.textContent).toContain('Each one asks for your face first.');
    expect(button('Set up Face ID', dialog)).toBeTruthy();
    await click(button('Later'));
    expect(host.querySelector('[role=dialog]')).toBeNull();
    expect(client.clearJustPaired).toHaveBeenCalled();
    act(() => useStore.setState({ snap: { ...useStore.getState().snap! } }));
    await settle();
    expect(host.querySelector('[role=dialog]')).toBeNull();
  });

  it('closes after a finished setup, and never shows on the Mac', async () => {
    client.session = { local: false, device: { ...DEVICE }, justPaired: true };
    render(<FaceIdOffer />);
    await settle();
    await click(button('Set up Face ID'));
    expect(host.querySelector('[role=dialog]')).toBeNull();
    expect(toast()).toBe('Face ID is set up. This phone can now approve commands and budget raises.');

    act(() => root.render(<></>));
    client.onMac = true;
    client.session = { local: true, device: { ...DEVICE }, justPaired: true };
    render(<FaceIdOffer />);
    await settle();
    expect(host.querySelector('[role=dialog]')).toBeNull();
  });
});
