import { useEffect, useRef, useState, type FormEvent } from 'react';
import { request } from '../client/client';
import { useStore } from '../store/store';
import { entryFor, failedText, isActive, stageText, type SignInState } from './connect';
import { errorText } from '../common/errors';

export const POLL_MS = 1500;

// Signs in with a Claude or ChatGPT plan through the coding-agent programs, showing each stage.
export function AccountSignIn({ provider, name, label }: { provider: string; name: string; label?: string }) {
  const [state, setState] = useState<SignInState | null>(null);
  const [code, setCode] = useState('');
  const [sending, setSending] = useState(false);
  const active = isActive(state?.stage);
  const doneOnce = useRef(false);

  // A flow started earlier, here or in another view, is picked up.
  useEffect(() => {
    let gone = false;
    setState(null);
    request({ op: 'account_connect_state' }).then(
      (list) => {
        const mine = entryFor(list, provider);
        if (!gone && mine && isActive(mine.stage)) setState(mine);
      },
      () => {},
    );
    return () => {
      gone = true;
    };
  }, [provider]);

  useEffect(() => {
    if (!active) return;
    doneOnce.current = false;
    let gone = false;
    const timer = setInterval(() => {
      request({ op: 'account_connect_state' }).then(
        (list) => {
          const mine = entryFor(list, provider);
          if (gone || !mine) return;
          setState(mine);
          if (mine.stage === 'done' && !doneOnce.current) {
            doneOnce.current = true;
            useStore.getState().setToast(`Signed in to ${name}. Your agents use it now.`);
            useStore.getState().refresh().catch(() => {});
          }
        },
        () => {},
      );
    }, POLL_MS);
    return () => {
      gone = true;
      clearInterval(timer);
    };
  }, [active, provider, name]);

  const start = () => {
    request<SignInState>({ op: 'account_connect', provider }).then(
      (first) => setState(first),
      (e) => useStore.getState().setToast(errorText(e)),
    );
  };

  const submit = (e: FormEvent) => {
    e.preventDefault();
    if (!code.trim() || sending) return;
    setSending(true);
    request({ op: 'account_connect_code', provider, code }).then(
      () => setCode(''),
      (err) => useStore.getState().setToast(errorText(err)),
    ).finally(() => setSending(false));
  };

  if (!state || !active) {
    return (
      <div className="account-sign-in" data-provider={provider}>
        <button className="btn green" onClick={start}>{label ?? `Sign in with ${name}`}</button>
        {state?.stage === 'failed' && <span className="account-failed muted"> {failedText(state)}</span>}
      </div>
    );
  }
  return (
    <div className="account-sign-in" data-provider={provider} data-stage={state.stage}>
      <div className="account-stage">{stageText(state.stage, provider, name)}</div>
      {state.stage === 'code' && (
        <form className="account-code" onSubmit={submit}>
          <input
            type="text"
            autoFocus
            value={code}
            placeholder="Paste the code"
            aria-label={`${name} sign-in code`}
            autoComplete="off"
            autoCorrect="off"
            autoCapitalize="off"
            spellCheck={false}
            onChange={(e) => setCode(e.target.value)}
          />
          <button className="btn green" type="submit" disabled={sending || !code.trim()}>{sending ? 'Checking…' : 'Continue'}</button>
        </form>
      )}
      {state.url && (
        <a className="link" href={state.url} target="_blank" rel="noreferrer noopener">Open the sign-in page again</a>
      )}
    </div>
  );
}
