import { useEffect, useState, type FormEvent } from 'react';
import { request } from '../client/client';
import { useStore } from '../store/store';
import { AccountSignIn } from '../connect/AccountSignIn';
import { errorText } from '../common/errors';
import {
  ACCOUNTS,
  KEYS,
  accountLink,
  accountNote,
  accountSignInToast,
  accountStatus,
  inPageSignInLabel,
  type Account,
  type AccountKind,
  type KeyKind,
} from './settings';

function AccountRow({ kind, account, onMac }: { kind: AccountKind; account: Account | undefined; onMac: boolean }) {
  const [waiting, setWaiting] = useState(false);
  const signedIn = account?.signed_in === true;
  useEffect(() => {
    if (signedIn) setWaiting(false);
  }, [signedIn]);
  const status = accountStatus(account, waiting);
  const link = accountLink(kind, account);
  const inPage = inPageSignInLabel(kind, account);
  const signIn = () => {
    request({ op: 'account_sign_in', provider: kind.id }).then(
      () => {
        setWaiting(true);
        useStore.getState().setToast(accountSignInToast(kind, account));
      },
      (e) => useStore.getState().setToast(errorText(e)),
    );
  };
  return (
    <div className="set-account" data-account={kind.id}>
      <div className="set-row">
        <span className="set-name">{kind.name}</span>{' '}
        <span className={`set-status ${signedIn ? 'green' : 'muted'}`}>{status}</span>
      </div>
      <div className="set-note">
        {accountNote(kind, account)}
        {onMac && link && (
          <>
            {' '}
            <button type="button" className="link" onClick={signIn}>{link}</button>
          </>
        )}
      </div>
      {onMac && inPage && <AccountSignIn provider={kind.id} name={kind.name} label={inPage} />}
      {account?.note && <div className="set-note set-warn">{account.note}</div>}
    </div>
  );
}

export function AccountsSection({ onMac }: { onMac: boolean }) {
  const accounts = useStore((s) => s.snap?.settings.accounts) as Record<string, Account> | undefined;
  return (
    <section className="set-field" data-field="accounts">
      <div className="label">Accounts</div>
      <div className="set-note">
        Sign in with a subscription you already have instead of paying for an API key. Each one runs through its maker's own app on this Mac.
      </div>
      {ACCOUNTS.map((kind) => (
        <AccountRow key={kind.id} kind={kind} account={accounts?.[kind.id]} onMac={onMac} />
      ))}
    </section>
  );
}

// The key lives only in this field's state until it is sent; it is never stored by the page.
export function KeyField({ kind, isSet }: { kind: KeyKind; isSet: boolean }) {
  const [key, setKey] = useState('');
  const [busy, setBusy] = useState(false);
  const send = async (value: string | null) => {
    setBusy(true);
    try {
      await request({ op: 'set_key', provider: kind.provider, key: value, check: true });
      setKey('');
      useStore.getState().setToast(value == null ? `${kind.name} key removed.` : `${kind.name} key checked and saved.`);
      useStore.getState().refresh().catch(() => {});
    } catch (e) {
      useStore.getState().setToast(errorText(e));
    } finally {
      setBusy(false);
    }
  };
  const submit = (e: FormEvent) => {
    e.preventDefault();
    if (busy || !key.trim()) return;
    void send(key.trim());
  };
  return (
    <form className="set-key" data-key={kind.provider} onSubmit={submit}>
      <input
        type="password"
        name={`${kind.provider}-key-field`}
        aria-label={`${kind.name} API key`}
        autoComplete="off"
        data-lpignore="true"
        data-1p-ignore="true"
        spellCheck={false}
        placeholder={isSet ? 'Replace the key' : kind.example}
        value={key}
        onChange={(e) => setKey(e.target.value)}
      />
      <button className="btn" type="submit" disabled={busy || !key.trim()}>{busy ? 'Checking…' : 'Save'}</button>
      {isSet && <button className="btn ghost" type="button" disabled={busy} onClick={() => void send(null)}>Remove</button>}
    </form>
  );
}

export { KEYS };
