import { useCallback, useEffect, useState, type FormEvent } from 'react';
import { request } from '../client/client';
import { useStore } from '../store/store';
import {
  COPIES_REMOVED,
  CONNECTORS_NOTE,
  EMPTY_CATALOGUE,
  NEW_ADDRESS_EXAMPLE,
  SESSION_NOTE,
  SIGN_IN_NOTE,
  canSaveToken,
  connectorMark,
  connectorRows,
  keptLine,
  logStatus,
  ownClientNote,
  presetAddress,
  providerFor,
  providerMark,
  readCatalogue,
  rowButton,
  shownAddress,
  takesToken,
  tokenPlaceholder,
  toasts,
  writeActions,
  writingLine,
  type Catalogue,
  type ConnectorInfo,
  type ConnectorRow,
  type Kept,
  type LogEntry,
  type ProviderInfo,
} from './connectors';
import { errorText } from '../common/errors';

const toast = (text: string) => useStore.getState().setToast(text);
const refresh = () => useStore.getState().refresh().catch(() => {});

function useConnectors(): ConnectorInfo[] {
  return (useStore((s) => s.snap?.connectors) as ConnectorInfo[] | undefined) ?? [];
}

// A hidden text field that no password manager fills or keeps.
function SecretInput({ value, onChange, placeholder, label }: { value: string; onChange: (v: string) => void; placeholder: string; label: string }) {
  return (
    <input
      type="password"
      aria-label={label}
      autoComplete="off"
      data-lpignore="true"
      data-1p-ignore="true"
      spellCheck={false}
      placeholder={placeholder}
      value={value}
      onChange={(e) => onChange(e.target.value)}
    />
  );
}

type Req = Record<string, unknown> & { op: string };

interface Busy {
  busy: boolean;
  // Runs the requests of one action of the field in order, then `done`. `after` (which empties the
  // typed tokens and address) runs whatever the outcome; a success also closes the open row and
  // reads the snapshot again, a failure shows its message.
  run: (reqs: Req[], done: () => void, after?: () => void) => Promise<void>;
}

// How a provider that cannot sign in yet can, with a client of the person's own; nothing when it takes none.
function OwnClientNote({ provider }: { provider: ProviderInfo }) {
  const note = provider.ready ? null : ownClientNote(provider);
  return note ? <div className="set-note muted" data-own-client={provider.name}>{note}</div> : null;
}

function SignInGroup({ catalogue, onMac, busy }: { catalogue: Catalogue; onMac: boolean; busy: Busy }) {
  if (!catalogue.providers.length) return null;
  const signIn = (p: ProviderInfo, write: boolean) =>
    void busy.run([{ op: 'connector_sign_in', name: p.name, write }], () => toast(toasts.signIn(p.title, write)));
  const signOut = (p: ProviderInfo) =>
    void busy.run([{ op: 'connector_sign_out', provider: p.name }], () => toast(toasts.signedOut(p.title)));
  return (
    <div className="set-field" data-field="sign-ins">
      <div className="set-name">Sign in once</div>
      {catalogue.providers.map((p) => {
        const mark = providerMark(p);
        return (
          <div key={p.name} className="set-provider" data-provider-row={p.name}>
            <div className="set-row">
              <span>{p.title}</span> <span className="muted">{p.opens}</span>
              {mark && <span className="set-status green">{mark}</span>}
              {onMac && p.ready && (
                <>
                  <button className="btn" type="button" disabled={busy.busy} onClick={() => signIn(p, false)}>
                    {p.signed_in ? 'Sign in again' : 'Sign in'}
                  </button>
                  {p.signed_in && p.writes && !p.write_signed_in && (
                    <button className="btn" type="button" disabled={busy.busy} onClick={() => signIn(p, true)}>Allow writing</button>
                  )}
                  {p.signed_in && (
                    <button className="btn ghost" type="button" disabled={busy.busy} onClick={() => signOut(p)}>Sign out</button>
                  )}
                </>
              )}
            </div>
            {!p.ready && p.why_not && <div className="set-note muted">{p.why_not}</div>}
            <OwnClientNote provider={p} />
          </div>
        );
      })}
      <div className="set-note">{SIGN_IN_NOTE}</div>
    </div>
  );
}

function WriteLog({ entries }: { entries: LogEntry[] }) {
  if (!entries.length) return null;
  return (
    <div className="set-log" data-field="write-log">
      {entries.map((e, i) => {
        const s = logStatus(Number(e.status));
        return (
          <div key={i} className="set-log-line">
            {e.summary} <span className={s.good ? 'green' : 'red'}>{s.text}</span>
          </div>
        );
      })}
    </div>
  );
}

function OpenRow({ row, catalogue, busy, log }: { row: ConnectorRow; catalogue: Catalogue; busy: Busy; log: LogEntry[] }) {
  const [address, setAddress] = useState('');
  const [token, setToken] = useState('');
  const [writeToken, setWriteToken] = useState('');
  const clear = () => {
    setAddress('');
    setToken('');
    setWriteToken('');
  };
  const provider = providerFor(catalogue.providers, row.name);
  const actions = writeActions(catalogue.writes, row.name);
  const tokenForm = takesToken(row);

  const saveToken = (e: FormEvent) => {
    e.preventDefault();
    if (busy.busy || !canSaveToken(row, token, address)) return;
    const save: Req = { op: 'connector_token', name: row.name, token };
    if (row.preset) {
      const set: Req = { op: 'connector_set', name: row.name, base_url: presetAddress(row, address) };
      void busy.run([set, save], () => toast(toasts.connected(row.title)), clear);
    } else {
      void busy.run([save], () => toast(toasts.tokenSaved(row.name)), clear);
    }
  };
  const saveWriteToken = (e: FormEvent) => {
    e.preventDefault();
    if (busy.busy || !writeToken.trim()) return;
    void busy.run([{ op: 'connector_token', name: row.name, token: writeToken, write: true }], () => toast(toasts.writesAllowed(row.title)), clear);
  };
  const signIn = (write: boolean) => {
    if (!provider) return;
    void busy.run([{ op: 'connector_sign_in', name: provider.name, write }], () => toast(toasts.signIn(provider.title, write)));
  };
  const disconnect = () => void busy.run([{ op: 'connector_remove', name: row.name }], () => toast(toasts.disconnected(row.name)));

  return (
    <div className="set-open" data-open={row.name}>
      {row.preset && <div className="set-note">{row.preset.token_help}</div>}
      {provider && (
        <div className="set-row">
          <button className="btn" type="button" disabled={busy.busy || !provider.ready} onClick={() => signIn(false)}>
            {provider.signed_in ? `Sign in to ${provider.title} again` : `Sign in with ${provider.title}`}
          </button>
          {!provider.ready && provider.why_not && <span className="set-note muted">{provider.why_not}</span>}
        </div>
      )}
      {provider && <OwnClientNote provider={provider} />}
      {provider && tokenForm && <div className="set-note">Or paste a token:</div>}
      {tokenForm && (
        <form className="set-key" data-token-form={row.name} onSubmit={saveToken}>
          {row.preset?.own_address && (
            <input type="text" aria-label="address" spellCheck={false} placeholder={row.preset.base_url} value={address} onChange={(e) => setAddress(e.target.value)} />
          )}
          <SecretInput value={token} onChange={setToken} placeholder={tokenPlaceholder(row)} label={`${row.title} token`} />
          <button className="btn" type="submit" disabled={busy.busy || !canSaveToken(row, token, address)}>Save</button>
        </form>
      )}
      {row.token && actions.length > 0 && (
        <div className="set-writing" data-writing={row.name}>
          <div className="set-name">Writing{row.write ? ' · allowed' : ''}</div>
          <div className="set-note">{writingLine(actions, catalogue.write_help[row.name])}</div>
          {provider?.writes && provider.ready && (
            <button className="btn" type="button" disabled={busy.busy} onClick={() => signIn(true)}>
              {row.write ? `Sign in to ${provider.title} for writing again` : `Allow writing: sign in to ${provider.title}`}
            </button>
          )}
          {tokenForm && (
            <form className="set-key" data-write-form={row.name} onSubmit={saveWriteToken}>
              <SecretInput
                value={writeToken}
                onChange={setWriteToken}
                placeholder={row.write ? 'paste a new write token' : 'paste a write token'}
                label={`${row.title} write token`}
              />
              <button className="btn" type="submit" disabled={busy.busy || !writeToken.trim()}>Save</button>
            </form>
          )}
          <WriteLog entries={log} />
        </div>
      )}
      {row.added && (
        <div>
          <button className="btn red" type="button" disabled={busy.busy} onClick={disconnect}>Disconnect</button>
        </div>
      )}
    </div>
  );
}

function AddConnector({ busy }: { busy: Busy }) {
  const [name, setName] = useState('');
  const [address, setAddress] = useState('');
  const ready = !!name.trim() && !!address.trim();
  const add = (e: FormEvent) => {
    e.preventDefault();
    if (busy.busy || !ready) return;
    const n = name.trim();
    void busy.run([{ op: 'connector_set', name: n, base_url: address.trim() }], () => {
      setName('');
      setAddress('');
      toast(toasts.added(n));
    });
  };
  return (
    <form className="set-key" data-field="add-connector" onSubmit={add}>
      <input type="text" aria-label="another service" spellCheck={false} placeholder="another service: name" value={name} onChange={(e) => setName(e.target.value)} />
      <input type="text" aria-label="its address" spellCheck={false} placeholder={NEW_ADDRESS_EXAMPLE} value={address} onChange={(e) => setAddress(e.target.value)} />
      <button className="btn" type="submit" disabled={busy.busy || !ready}>Add</button>
    </form>
  );
}

export function ConnectorsSection({ onMac }: { onMac: boolean }) {
  const connectors = useConnectors();
  const [catalogue, setCatalogue] = useState<Catalogue>(EMPTY_CATALOGUE);
  const [open, setOpen] = useState<string | null>(null);
  const [log, setLog] = useState<LogEntry[]>([]);
  const [isBusy, setBusy] = useState(false);

  const load = useCallback(() => {
    request({ op: 'connector_presets' }).then(
      (a) => setCatalogue(readCatalogue(a)),
      () => setCatalogue(EMPTY_CATALOGUE),
    );
  }, []);
  // Read again when the connectors change: a sign-in that finished in the browser shows as signed in.
  const logins = connectors.map((c) => `${c.name}:${c.token}:${c.write}:${c.via_sign_in}`).join('|');
  useEffect(load, [load, logins]);

  const busy: Busy = {
    busy: isBusy,
    run: async (reqs, done, after) => {
      setBusy(true);
      try {
        for (const req of reqs) await request(req);
      } catch (e) {
        after?.();
        toast(errorText(e));
        return;
      } finally {
        setBusy(false);
      }
      after?.();
      setOpen(null);
      done();
      if (reqs.some((r) => r.op === 'connector_sign_in' || r.op === 'connector_sign_out')) load();
      void refresh();
    },
  };

  const rows = connectorRows(catalogue.presets, connectors);
  const toggle = (row: ConnectorRow) => {
    if (open === row.name) {
      setOpen(null);
      return;
    }
    setOpen(row.name);
    setLog([]);
    if (row.write) {
      request<{ writes: LogEntry[] }>({ op: 'connector_log', name: row.name }).then(
        (a) => setLog(Array.isArray(a?.writes) ? a.writes : []),
        () => setLog([]),
      );
    }
  };

  return (
    <section className="set-field" data-field="connectors">
      <div className="label">Connectors</div>
      <div className="set-note">{CONNECTORS_NOTE}</div>
      <SignInGroup catalogue={catalogue} onMac={onMac} busy={busy} />
      {rows.map((row) => {
        const mark = connectorMark(row, catalogue.providers);
        const address = shownAddress(row);
        const isOpen = open === row.name;
        return (
          <div key={row.name} className="set-connector" data-connector={row.name}>
            <div className="set-row">
              <span className="set-name">{row.title}</span>
              {address && <span className="muted">{address}</span>}
              {mark && <span className={`set-status ${row.token ? 'green' : 'muted'}`}>{mark}</span>}
              {onMac && (
                <button className="link" type="button" onClick={() => toggle(row)}>{rowButton(row, isOpen)}</button>
              )}
            </div>
            {onMac && isOpen && <OpenRow row={row} catalogue={catalogue} busy={busy} log={log} />}
          </div>
        );
      })}
      {onMac && <AddConnector busy={busy} />}
    </section>
  );
}

// Per-session access to the services agents may write to; shown once any connector allows writing.
export function ServiceAccessSection({ onMac }: { onMac: boolean }) {
  const writable = useConnectors().filter((c) => c.write === true);
  const [kept, setKept] = useState<Record<string, Kept>>({});
  if (!writable.length) return null;
  const titleOf = (c: ConnectorInfo) => c.title || c.name;
  const allow = (c: ConnectorInfo) => {
    request({ op: 'grant_service', connector: c.name }).then(
      () => toast(toasts.granted(titleOf(c))),
      () => {},
    );
  };
  const revoke = (c: ConnectorInfo) => {
    request<{ kept: Kept }>({ op: 'revoke_service', connector: c.name }).then(
      (a) => setKept((k) => ({ ...k, [c.name]: a?.kept ?? { notes: [], agent_notes: [] } })),
      (e) => toast(errorText(e)),
    );
  };
  const purge = (c: ConnectorInfo) => {
    request({ op: 'purge_copies', connector: c.name }).then(
      () => {
        toast(COPIES_REMOVED);
        setKept((k) => {
          const next = { ...k };
          delete next[c.name];
          return next;
        });
      },
      (e) => toast(errorText(e)),
    );
  };
  return (
    <section className="set-field" data-field="service-access">
      <div className="label">Session service access</div>
      <div className="set-note">{SESSION_NOTE}</div>
      {writable.map((c) => (
        <div key={c.name} className="set-line" data-service={c.name}>
          <span>{titleOf(c)}</span>
          {onMac && (
            <>
              <button className="link" type="button" onClick={() => allow(c)}>allow</button>
              <button className="link" type="button" onClick={() => revoke(c)}>revoke</button>
            </>
          )}
          {kept[c.name] && (
            <span className="set-note" data-kept={c.name}>
              {keptLine(kept[c.name])}
              <button className="link" type="button" onClick={() => purge(c)}>remove copies</button>
            </span>
          )}
        </div>
      ))}
    </section>
  );
}
