import { useCallback, useEffect, useRef, useState } from 'react';
import { env, request, shellInvoke } from '../client/client';
import { MAKER_SITE } from '../client/maker';
import { isIOS } from '../client/push';
import { local, session } from '../client/storage';
import { useStore } from '../store/store';
import { errorText } from '../common/errors';
import { CHECK_UPDATE } from '../common/events';

const NOTICE_CLOSED = 'wendle-notice-closed';
const UPDATE_LATER = 'wendle-update-later';
const INSTALL_HINT = 'tolvet-install-hint';

interface Notice {
  id: string;
  title?: string;
  body?: string;
  link?: string;
  link_text?: string;
}

// The maker's notice, once per id (desktop window only).
export function NoticeCard() {
  const [notice, setNotice] = useState<Notice | null>(null);
  useEffect(() => {
    shellInvoke('notice').then((n) => {
      const value = n as Notice | null;
      if (value && typeof value.id === 'string' && value.id !== local.get(NOTICE_CLOSED)) setNotice(value);
    }, () => {});
  }, []);
  if (!notice) return null;
  const linkOk = typeof notice.link === 'string' && notice.link.startsWith(MAKER_SITE);
  return (
    <div className="notice-card" role="dialog" aria-label={notice.title ?? ''}>
      <div className="notice-title">{notice.title}</div>
      <div className="notice-body">{notice.body}</div>
      <div className="notice-actions">
        {linkOk && <a className="link" href={notice.link} target="_blank" rel="noreferrer noopener">{notice.link_text || 'Read more'}</a>}
        <button className="btn" onClick={() => { local.set(NOTICE_CLOSED, notice.id); setNotice(null); }}>Close</button>
      </div>
    </div>
  );
}

const HOUR = 3_600_000;
const STALE_CHECK = 15 * 60_000;

// Offers a newer program (desktop window only).
export function UpdateCard() {
  const [version, setVersion] = useState<string | null>(null);
  const [phase, setPhase] = useState<'ready' | 'installing' | 'failed'>('ready');
  const [failure, setFailure] = useState('');
  const lastCheck = useRef(0);

  const check = useCallback(async (manual: boolean) => {
    lastCheck.current = Date.now();
    try {
      const found = await shellInvoke('check_update', { install: false });
      if (typeof found === 'string' && found) {
        if (manual || found !== session.get(UPDATE_LATER)) {
          setVersion(found);
          setPhase('ready');
        }
      } else if (manual) useStore.getState().setToast('This is the latest Wendle.');
    } catch (e) {
      if (manual) useStore.getState().setToast(`Couldn't check for updates: ${errorText(e)}`);
    }
  }, []);

  useEffect(() => {
    const first = setTimeout(() => void check(false), 20_000);
    const hourly = setInterval(() => void check(false), HOUR);
    const maybe = () => {
      if (document.visibilityState === 'visible' && Date.now() - lastCheck.current > STALE_CHECK) void check(false);
    };
    const manual = () => void check(true);
    window.addEventListener('focus', maybe);
    document.addEventListener('visibilitychange', maybe);
    window.addEventListener(CHECK_UPDATE, manual);
    return () => {
      clearTimeout(first);
      clearInterval(hourly);
      window.removeEventListener('focus', maybe);
      document.removeEventListener('visibilitychange', maybe);
      window.removeEventListener(CHECK_UPDATE, manual);
    };
  }, [check]);

  if (!version) return null;
  const title = `Wendle ${version} is ready`;
  const install = async () => {
    setPhase('installing');
    try {
      await shellInvoke('check_update', { install: true });
    } catch (e) {
      setFailure(errorText(e));
      setPhase('failed');
    }
  };
  return (
    <div className="update-card" role="dialog" aria-label={title}>
      <div className="update-title">{title}</div>
      <div>
        {phase === 'ready' && 'Install it now and Wendle restarts, or keep working and install it later.'}
        {phase === 'installing' && "Downloading and installing… Wendle restarts when it's done."}
        {phase === 'failed' && `Couldn't install it: ${failure}`}
      </div>
      <div className="update-actions">
        <button className="btn ghost" disabled={phase === 'installing'} onClick={() => { session.set(UPDATE_LATER, version); setVersion(null); }}>Later</button>
        <button className="btn green" disabled={phase === 'installing'} onClick={() => void install()}>
          {phase === 'installing' ? 'Installing…' : phase === 'failed' ? 'Try again' : 'Install and restart'}
        </button>
      </div>
    </div>
  );
}


function runsInstalled(): boolean {
  try {
    return env.inPhoneApp || window.matchMedia('(display-mode: standalone)').matches
      || (navigator as unknown as { standalone?: boolean }).standalone === true;
  } catch {
    return env.inPhoneApp;
  }
}

// The Home Screen hint for iOS browsers (narrow layout only).
export function InstallHint() {
  const [hidden, setHidden] = useState(() => local.get(INSTALL_HINT) != null || !isIOS(navigator) || runsInstalled() || !window.isSecureContext);
  if (hidden) return null;
  return (
    <div className="install-hint">
      Add Wendle to your Home Screen to get petitions as notifications: tap Share, then <b>Add to Home Screen</b>. The Home Screen app signs in separately, so open it and type a new code from your Mac.{' '}
      <button className="link" onClick={() => { local.set(INSTALL_HINT, '1'); setHidden(true); }}>later</button>
    </div>
  );
}

export function RecoveryBanner({ floating }: { floating?: boolean }) {
  const from = useStore((s) => s.snap?.recovered_from);
  if (!from) return null;
  return (
    <div className={floating ? 'recovery recovery-float' : 'recovery'} role="alert">
      <div className="label">Recovered from backup</div>
      <div>
        Wendle's data was damaged, so it was restored from {from}. Anything since then is lost; the damaged copy is kept.{' '}
        <button className="link" onClick={() => {
          request({ op: 'dismiss_recovery' }).then(() => useStore.getState().refresh()).catch((e) => useStore.getState().setToast(errorText(e)));
        }}>I understand</button>
      </div>
    </div>
  );
}
