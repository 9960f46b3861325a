import { useCallback, useEffect, useRef, useState } from 'react';
import { clearJustPaired, currentSession, env, onTheMac, request, setSessionDevice } from '../client/client';
import { faceIdAvailable, faceIdErrorText, registerPasskey, type RegistrationOptions } from '../client/faceid';
import { useStore } from '../store/store';
import { useFreshOptions } from './freshOptions';
import { APPROVALS, OFFER, TOASTS, asDevice, type Device } from './phones';

// Sets up Face ID for approvals on this phone. Options are fetched when it shows and every 90
// seconds; each set is used once.
export function FaceIdSetupButton({ onDone }: { onDone: (device: Device | null) => void }) {
  const [error, setError] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);
  const load = useCallback(() => request<RegistrationOptions>({ op: 'passkey_options', ...(env.inPhoneApp ? { app: true } : {}) }), []);
  const { options, take, refetch, alive } = useFreshOptions(load, { failed: (e) => setError(faceIdErrorText(e)) });

  const setUp = async () => {
    if (!options || busy) return;
    const use = take()!;
    setBusy(true);
    setError(null);
    try {
      const device = asDevice(await registerPasskey(use));
      if (device) setSessionDevice(device);
      useStore.getState().setToast(TOASTS.faceIdSet);
      if (alive.current) setBusy(false);
      onDone(device);
    } catch (e) {
      if (!alive.current) return;
      setBusy(false);
      setError(faceIdErrorText(e));
      void refetch();
    }
  };

  return (
    <div className="faceid-setup">
      <button className="btn green" type="button" disabled={!options || busy} onClick={() => void setUp()}>Set up Face ID</button>
      {error && <div className="set-note red">{error}</div>}
    </div>
  );
}

// Whether this device can use Face ID: null while it is being found out.
function useFaceIdAvailable(): boolean | null {
  const [available, setAvailable] = useState<boolean | null>(null);
  useEffect(() => {
    let gone = false;
    void faceIdAvailable().then((a) => {
      if (!gone) setAvailable(a);
    });
    return () => {
      gone = true;
    };
  }, []);
  return available;
}

// The phone's approvals field: whether Face ID guards its risky approvals, and its setup.
export function ApprovalsField({ initial }: { initial: Device }) {
  const devicesVersion = useStore((s) => s.devicesVersion);
  const [device, setDevice] = useState<Device>(initial);
  const available = useFaceIdAvailable();

  useEffect(() => {
    let gone = false;
    request<{ device?: unknown }>({ op: 'whoami' }).then(
      (a) => {
        const d = asDevice(a?.device);
        if (gone || !d) return;
        setSessionDevice(a.device);
        setDevice(d);
      },
      () => {},
    );
    return () => {
      gone = true;
    };
  }, [devicesVersion]);

  let body;
  if (device.passkey) {
    body = (
      <div className="set-note">
        <span className="green">on</span>
        {APPROVALS.on}
      </div>
    );
  } else if (available === false) {
    body = <div className="set-note">{APPROVALS.none}</div>;
  } else if (device.passkey_setup) {
    body = (
      <>
        <div className="set-note">{APPROVALS.open}</div>
        <FaceIdSetupButton onDone={(d) => d && setDevice(d)} />
      </>
    );
  } else {
    body = (
      <div className="set-note">
        Setup is closed for this phone. On the Mac, open Settings → Phones and choose <b>Allow Face ID setup</b>, then come back here.
      </div>
    );
  }
  return (
    <div className="set-field" data-field="approvals">
      <div className="set-name">Approvals</div>
      {body}
    </div>
  );
}

// Offered once, off the Mac, right after pairing: a phone that can use Face ID and may set it up now.
export function FaceIdOffer() {
  const snap = useStore((s) => s.snap);
  const [show, setShow] = useState(false);
  useEffect(() => {
    if (!snap || show || onTheMac()) return;
    const session = currentSession();
    const device = asDevice(session.device);
    if (!session.justPaired || !device || device.passkey || !device.passkey_setup) return;
    let gone = false;
    void faceIdAvailable().then((a) => {
      if (gone) return;
      if (a) setShow(true);
      else clearJustPaired();
    });
    return () => {
      gone = true;
    };
  }, [snap, show]);
  if (!show) return null;
  const close = () => {
    clearJustPaired();
    setShow(false);
  };
  return (
    <div className="veil" onMouseDown={(e) => e.target === e.currentTarget && close()}>
      <div className="modal faceid-offer" role="dialog" aria-label={OFFER.title}>
        <div className="modal-title">{OFFER.title}</div>
        <div className="set-note">{OFFER.text}</div>
        <FaceIdSetupButton onDone={close} />
        <div className="modal-actions">
          <button className="btn ghost" type="button" onClick={close}>Later</button>
        </div>
      </div>
    </div>
  );
}
