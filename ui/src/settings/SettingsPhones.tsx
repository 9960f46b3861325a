import { useCallback, useEffect, useRef, useState } from 'react';
import { currentSession, forgetDevice, onTheMac, request, shellInvoke } from '../client/client';
import { isIOS, notifyStatus, subscribe, unsubscribe, type NotifyStatus } from '../client/push';
import { useStore } from '../store/store';
import { errorText } from '../common/errors';
import { ApprovalsField } from '../phones/FaceIdSetup';
import { PairingDialog, type Pairing } from '../phones/PairingDialog';
import {
  INVITE_PLACEHOLDER,
  LEAVE_LABEL,
  LEAVE_TITLE,
  NOTIFY_TEXTS,
  OWN_DOMAIN_PLACEHOLDER,
  RESTART_AFTER_MS,
  TOASTS,
  asDevice,
  deviceLine,
  inviteReady,
  isLeaveWord,
  removedToast,
  resetButton,
  resetToast,
  serviceNote,
  type Device,
  type ServiceStatus,
} from '../phones/phones';
import { textLeaving } from './settings';
import { TypedSetting } from './TypedSetting';

const toast = (text: string) => useStore.getState().setToast(text);

// Runs one request while `busy` is set; a failure shows its message. Answers the value, or
// undefined after a failure.
function useBusy(): [boolean, <T>(run: () => Promise<T>) => Promise<T | undefined>] {
  const [busy, setBusy] = useState(false);
  const alive = useRef(true);
  useEffect(() => {
    alive.current = true;
    return () => {
      alive.current = false;
    };
  }, []);
  const run = useCallback(async <T,>(work: () => Promise<T>) => {
    setBusy(true);
    try {
      return await work();
    } catch (e) {
      toast(errorText(e));
      return undefined;
    } finally {
      if (alive.current) setBusy(false);
    }
  }, []);
  return [busy, run];
}

function str(v: unknown): string {
  return typeof v === 'string' ? v : '';
}

function ServiceAddress({ url }: { url: string }) {
  const [busy, run] = useBusy();
  const giveBack = () =>
    useStore.getState().ask(LEAVE_TITLE, LEAVE_LABEL, '', (word) => {
      if (!isLeaveWord(word)) return;
      void run(async () => {
        await request({ op: 'cloud_leave' });
        toast(TOASTS.left);
      });
    });
  return (
    <div className="set-field" data-field="phone-address">
      <div className="set-name">Phone address</div>
      <code className="set-path">{url}</code>
      <div className="set-note">From the Wendle service. Wendle keeps its tunnel running while it runs.</div>
      <button className="link" type="button" disabled={busy} onClick={giveBack}>Give this address back</button>
    </div>
  );
}

function InviteField({ ownOpen, toggleOwn }: { ownOpen: boolean; toggleOwn: () => void }) {
  const [code, setCode] = useState('');
  const [busy, run] = useBusy();
  const register = () =>
    void run(async () => {
      await request({ op: 'cloud_register', invite: code });
      setCode('');
      toast(TOASTS.registered);
    });
  return (
    <div className="set-field" data-field="phone-invite">
      <div className="set-name">Get a phone address</div>
      <div className="set-row">
        <input
          type="text"
          aria-label="Invite code"
          placeholder={INVITE_PLACEHOLDER}
          value={code}
          spellCheck={false}
          autoComplete="off"
          onChange={(e) => setCode(e.target.value)}
        />{' '}
        <button className="btn" type="button" disabled={busy || !inviteReady(code)} onClick={register}>
          {busy ? 'Setting up…' : 'Get address'}
        </button>
      </div>
      <div className="set-note">
        The Wendle service gives this Mac a private https address for your phone. No domain or setup needed.{' '}
        <button className="link" type="button" onClick={toggleOwn}>{ownOpen ? 'Hide' : 'Use your own domain instead'}</button>
      </div>
    </div>
  );
}

function OwnDomainField({ url }: { url: string }) {
  return (
    <TypedSetting
      member="public_url"
      label="Phone address (your own domain)"
      placeholder={OWN_DOMAIN_PLACEHOLDER}
      spellCheck={false}
      stored={url}
      show={String}
      leaving={(text, current) => textLeaving(text, current, (sent) => (sent === '' ? TOASTS.ownDomainCleared : TOASTS.ownDomain))}
      note={
        <>
          A stable https address you run yourself: <code>scripts/phone-access.sh</code> sets one up with Tailscale or Cloudflare.
        </>
      }
    />
  );
}

function AddressFields() {
  const settings = useStore((s) => s.snap?.settings);
  const url = str(settings?.public_url);
  const fromService = settings?.cloud_address === true;
  const [ownOpen, setOwnOpen] = useState(() => !!url && !fromService);
  if (fromService) return <ServiceAddress url={url} />;
  return (
    <>
      {!url && <InviteField ownOpen={ownOpen} toggleOwn={() => setOwnOpen((o) => !o)} />}
      {(ownOpen || !!url) && <OwnDomainField url={url} />}
    </>
  );
}

function BackgroundRow() {
  const [status, setStatus] = useState<ServiceStatus | null>(null);
  const [busy, run] = useBusy();
  const load = useCallback(() => {
    request<ServiceStatus>({ op: 'service_status' }).then(
      (s) => setStatus(s ?? null),
      () => {},
    );
  }, []);
  useEffect(load, [load]);
  if (!status?.supported) return null;
  const on = !!status.installed;
  const turnOff = () =>
    void run(async () => {
      const a = await request<{ stopping_this_process?: boolean }>({ op: 'service_uninstall' });
      toast(a?.stopping_this_process ? TOASTS.serviceOffHere : TOASTS.serviceOff);
    }).finally(load);
  const turnOn = () =>
    void run(async () => {
      const a = await request<{ handover?: boolean }>({ op: 'service_install' });
      toast(TOASTS.serviceOn);
      if (a?.handover) setTimeout(() => void shellInvoke('restart').catch(() => {}), RESTART_AFTER_MS);
    }).finally(load);
  return (
    <div className="set-field" data-field="background">
      <div className="set-row">
        <span className="set-name">Keep running in the background</span>{' '}
        {on ? (
          <button className="btn ghost small" type="button" disabled={busy} onClick={turnOff}>Turn off</button>
        ) : (
          <button className="btn green small" type="button" disabled={busy} onClick={turnOn}>Turn on</button>
        )}
      </div>
      <div className="set-note">{serviceNote(status)}</div>
    </div>
  );
}

function PhoneRow({ d }: { d: Device }) {
  const [busy, run] = useBusy();
  const reset = resetButton(d);
  const act = (req: Record<string, unknown> & { op: string }, done: string) =>
    void run(async () => {
      await request(req);
      toast(done);
    });
  return (
    <div className="phone-row" data-device={d.id}>
      <div className="set-name">{d.name}</div>
      <div className="set-note">{deviceLine(d)}</div>
      <div className="phone-actions">
        {reset && (
          <button className="btn ghost small" type="button" title={reset.title} disabled={busy} onClick={() => act({ op: 'passkey_reset', device_id: d.id }, resetToast(d.name))}>
            {reset.label}
          </button>
        )}
        {d.push && (
          <button className="btn ghost small" type="button" disabled={busy} onClick={() => act({ op: 'push_test', device_id: d.id }, TOASTS.testSent)}>
            Test
          </button>
        )}
        <button className="btn red small" type="button" disabled={busy} onClick={() => act({ op: 'revoke_device', device_id: d.id }, removedToast(d.name))}>
          Remove
        </button>
      </div>
    </div>
  );
}

function PairedPhones() {
  const devicesVersion = useStore((s) => s.devicesVersion);
  const [devices, setDevices] = useState<Device[]>([]);
  useEffect(() => {
    let gone = false;
    request<unknown[]>({ op: 'devices' }).then(
      (list) => {
        if (!gone && Array.isArray(list)) setDevices(list.map(asDevice).filter((d): d is Device => d != null));
      },
      () => {},
    );
    return () => {
      gone = true;
    };
  }, [devicesVersion]);
  if (!devices.length) return <div className="set-note" data-field="phones">No phones paired yet.</div>;
  return (
    <div className="phone-list" data-field="phones">
      {devices.map((d) => <PhoneRow key={d.id} d={d} />)}
    </div>
  );
}

function PairButton() {
  const [busy, run] = useBusy();
  const [pairing, setPairing] = useState<Pairing | null>(null);
  const close = useCallback(() => setPairing(null), []);
  const start = () =>
    void run(async () => {
      const a = await request<{ code: string; url?: string | null; expires_at: number }>({ op: 'pair_start' });
      if (!a?.url) {
        toast(TOASTS.noAddress);
        return;
      }
      setPairing({ code: a.code, url: a.url, until: a.expires_at * 1000 });
    });
  return (
    <>
      <button className="btn green" type="button" disabled={busy} onClick={start}>Pair a phone</button>
      {pairing && <PairingDialog pairing={pairing} onClose={close} />}
    </>
  );
}

function MacSide() {
  return (
    <>
      <AddressFields />
      <BackgroundRow />
      <PairButton />
      <PairedPhones />
    </>
  );
}

function Notifications() {
  const [status, setStatus] = useState<NotifyStatus | null>(null);
  const [busy, run] = useBusy();
  const load = useCallback(() => {
    notifyStatus().then(setStatus, () => setStatus('unsupported'));
  }, []);
  useEffect(load, [load]);
  const act = (work: () => Promise<void>, done: string) =>
    void run(async () => {
      await work();
      toast(done);
    }).finally(load);
  let body = null;
  if (status === 'needs-install') {
    body = (
      <div className="set-note">
        On {isIOS(navigator) ? 'iPhone' : 'this device'}, notifications need Wendle on your Home Screen: tap Share, then <b>Add to Home Screen</b>, and open Wendle from there. The Home Screen app keeps its own sign-in, so pair it once more by typing a new code from the Mac (scanning would open Safari).
      </div>
    );
  } else if (status === 'unsupported' || status === 'blocked') {
    body = <div className="set-note">{NOTIFY_TEXTS[status]}</div>;
  } else if (status === 'off') {
    body = <button className="btn green" type="button" disabled={busy} onClick={() => act(() => subscribe(), TOASTS.notifyOn)}>Notify me</button>;
  } else if (status === 'on') {
    body = (
      <div className="set-row">
        <span className="green">on</span>{' '}
        <button className="btn ghost small" type="button" disabled={busy} onClick={() => act(async () => void (await request({ op: 'push_test' })), TOASTS.testSent)}>Send a test</button>{' '}
        <button className="btn ghost small" type="button" disabled={busy} onClick={() => act(() => unsubscribe(), TOASTS.notifyOff)}>Turn off</button>
      </div>
    );
  }
  return (
    <div className="set-field" data-field="notifications" data-status={status ?? ''}>
      <div className="set-name">Notifications for petitions</div>
      {body}
    </div>
  );
}

function PhoneSide() {
  const device = asDevice(currentSession().device);
  const unpair = async () => {
    try {
      await request({ op: 'unpair_self' });
    } catch {
      /* the page forgets its sign-in either way */
    }
    forgetDevice();
    window.location.reload();
  };
  return (
    <>
      <div className="set-field" data-field="this-device">
        <div className="set-name">This device</div>
        <div className="set-note">{device ? device.name : 'signed in with a passcode'}</div>
      </div>
      {device && <ApprovalsField initial={device} />}
      <Notifications />
      {device && <button className="link" type="button" onClick={() => void unpair()}>Unpair this device</button>}
    </>
  );
}

// The settings page's Phones section: the Mac's side on the Mac, this phone's side elsewhere.
export function PhonesSection() {
  const mac = onTheMac();
  return (
    <section className="set-field phones-section" data-field="phones-section">
      <div className="label">Phones</div>
      {mac ? <MacSide /> : <PhoneSide />}
      <hr className="double" />
    </section>
  );
}
