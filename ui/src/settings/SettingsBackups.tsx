import { useEffect, useRef, useState } from 'react';
import { env, request, shellInvoke } from '../client/client';
import { useStore } from '../store/store';
import { errorText } from '../common/errors';
import {
  RESTORE_LABEL,
  RESTORE_TITLE,
  TURN_OFF_LABEL,
  TURN_OFF_TITLE,
  backupLine,
  cloudStatusLine,
  confirms,
  type BackupManifest,
  exportedToast,
  type CloudStatus,
} from './settings';

const toast = (text: string) => useStore.getState().setToast(text);
const fail = (e: unknown) => toast(errorText(e));

// Asks for the typed word; only that word (any case) runs `go`.
function askRestore(go: () => void) {
  useStore.getState().ask(RESTORE_TITLE, RESTORE_LABEL, '', (typed) => {
    if (confirms(typed, 'restore')) go();
  });
}

function RestoreWaiting() {
  return (
    <div className="set-box" role="status" data-box="restore-waiting">
      <div className="label">Restore waiting</div>
      <div>It moves in when Wendle restarts. Your current village is kept in the backups folder.</div>
      {env.inDesktopWindow && (
        <button className="btn green" type="button" onClick={() => void shellInvoke('restart').catch(fail)}>Restart now</button>
      )}
    </div>
  );
}

function CloudBackup({ onRestored }: { onRestored: () => void }) {
  const [status, setStatus] = useState<CloudStatus>({ enabled: false });
  // The recovery code is shown once and kept only here, in memory, while its box is open.
  const [shownCode, setShownCode] = useState<string | null>(null);
  const [typedCode, setTypedCode] = useState('');
  const [busy, setBusy] = useState(false);

  // Reads the status afresh: after a failed backup it holds the failure (its time and why).
  const gone = useRef(false);
  const readStatus = () =>
    request<CloudStatus>({ op: 'cloud_backup_status' }).then(
      (s) => {
        if (!gone.current && s && typeof s === 'object') setStatus({ ...s, enabled: s.enabled === true });
      },
      () => {},
    );

  useEffect(() => {
    gone.current = false;
    void readStatus();
    return () => {
      gone.current = true;
    };
  }, []);

  const backUpNow = async () => {
    setBusy(true);
    try {
      const made = await request<Partial<CloudStatus>>({ op: 'cloud_backup_now' });
      setStatus((s) => ({ ...s, ...made, failed_at: null, error: null }));
      toast('Encrypted backup finished.');
    } catch (e) {
      fail(e);
      await readStatus();
    } finally {
      setBusy(false);
    }
  };

  const turnOn = async () => {
    try {
      const answer = await request<{ code: string }>({ op: 'cloud_backup_enable' });
      setShownCode(answer.code);
      setStatus({ enabled: true, last_at: null, bytes: null });
    } catch (e) {
      fail(e);
      return;
    }
    await backUpNow();
  };

  const turnOff = () => {
    useStore.getState().ask(TURN_OFF_TITLE, TURN_OFF_LABEL, '', (typed) => {
      if (!confirms(typed, 'delete')) return;
      request({ op: 'cloud_backup_disable' }).then(
        () => {
          setStatus({ enabled: false });
          toast('Cloud backup is off and its copy deleted.');
        },
        fail,
      );
    });
  };

  const restore = () => {
    const code = typedCode.trim();
    if (!code) return;
    askRestore(() => {
      request({ op: 'cloud_backup_restore', code }).then(() => {
        setTypedCode('');
        onRestored();
      }, fail);
    });
  };

  return (
    <div className="set-cloud" data-field="cloud-backup">
      <hr className="double" />
      <div className="label">Encrypted cloud backup</div>
      <div className="set-note" data-cloud-status>{cloudStatusLine(status)}</div>
      {status.enabled ? (
        <div className="set-row">
          <button className="btn" type="button" disabled={busy} onClick={() => void backUpNow()}>Back up now</button>{' '}
          <button className="link" type="button" onClick={turnOff}>Turn off</button>
        </div>
      ) : (
        <div className="set-row">
          <button className="btn green" type="button" onClick={() => void turnOn()}>Turn on</button>
        </div>
      )}
      {shownCode && (
        <div className="set-box" data-box="recovery-code">
          <div className="label">Write down this recovery code</div>
          <div className="mono set-code">{shownCode}</div>
          <div className="set-note">It's the only way to restore this backup on another Mac. Wendle can't show it again or recover it.</div>
          <div className="set-row">
            <button
              className="btn"
              type="button"
              onClick={() => {
                navigator.clipboard?.writeText(shownCode).then(() => toast('Copied.'), fail);
              }}
            >
              Copy
            </button>{' '}
            <button className="btn green" type="button" onClick={() => setShownCode(null)}>I've saved it</button>
          </div>
        </div>
      )}
      <label className="set-row set-label">
        Recovery code, to restore a cloud backup
        <span className="set-inline">
          <input
            type="text"
            name="recovery-code-field"
            aria-label="Recovery code"
            autoComplete="off"
            autoCorrect="off"
            autoCapitalize="off"
            data-lpignore="true"
            spellCheck={false}
            value={typedCode}
            onChange={(e) => setTypedCode(e.target.value)}
          />
          <button className="btn" type="button" disabled={!typedCode.trim()} onClick={restore}>Restore</button>
        </span>
      </label>
    </div>
  );
}

export function BackupsSection({ onMac }: { onMac: boolean }) {
  const [chosen, setChosen] = useState<{ path: string; manifest: BackupManifest } | null>(null);
  const [waiting, setWaiting] = useState(false);

  if (!onMac) {
    return (
      <section className="set-field" data-field="backups">
        <div className="label">Backups</div>
        <div className="set-note">Backups and restore are managed on your Mac.</div>
      </section>
    );
  }

  const exportNow = () => {
    request<{ path: string; backup?: BackupManifest }>({ op: 'export_backup' }).then((a) => toast(exportedToast(a.path, a.backup)), fail);
  };

  const choose = async () => {
    try {
      const answer = await request<{ path: string | null }>({ op: 'choose_backup_file' });
      if (!answer?.path) return;
      const manifest = await request<BackupManifest>({ op: 'read_backup', path: answer.path });
      setChosen({ path: answer.path, manifest });
    } catch (e) {
      fail(e);
    }
  };

  const restored = () => {
    setChosen(null);
    setWaiting(true);
  };

  const restoreChosen = () => {
    if (!chosen) return;
    const path = chosen.path;
    askRestore(() => {
      request({ op: 'restore_backup', path }).then(restored, fail);
    });
  };

  return (
    <section className="set-field" data-field="backups">
      <div className="label">Backups</div>
      <div className="set-row">
        <button className="btn" type="button" onClick={exportNow}>Export village</button>{' '}
        <button className="btn" type="button" onClick={() => void choose()}>Restore from a file…</button>
      </div>
      {chosen && (
        <div className="set-box" data-box="backup-ready">
          <div className="label">Backup ready to restore</div>
          <div data-backup-line>{backupLine(chosen.manifest)}</div>
          <div className="set-row">
            <button className="btn green" type="button" onClick={restoreChosen}>Restore this backup</button>{' '}
            <button className="btn ghost" type="button" onClick={() => setChosen(null)}>Cancel</button>
          </div>
        </div>
      )}
      {waiting && <RestoreWaiting />}
      <div className="set-note">Exports include agents' work folders but never logins or keys.</div>
      <CloudBackup onRestored={restored} />
    </section>
  );
}
