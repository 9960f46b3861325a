import { useEffect, useRef, useState } from 'react';
import { onTheMac, request } from '../client/client';
import { useStore } from '../store/store';
import { NEW_AGENT, PLACE_COTTAGE, send } from '../common/events';
import { KEY_PROVIDERS, buildAgent, keyProviderFor, slugOf } from './newAgent';

// Builds a cottage for a new agent of the current wendle; opened by the "tolvet-new-agent" event.
export function NewAgentDialog() {
  const snap = useStore((s) => s.snap);
  const [open, setOpen] = useState(false);
  const [name, setName] = useState('');
  const [role, setRole] = useState('');
  const [model, setModel] = useState('');
  const [ownKey, setOwnKey] = useState(false);
  const [key, setKey] = useState('');
  const [busy, setBusy] = useState(false);
  const busyRef = useRef(false);
  busyRef.current = busy;

  useEffect(() => {
    const onOpen = () => {
      setName('');
      setRole('');
      setKey('');
      setModel(useStore.getState().snap?.settings.default_model ?? '');
      setOwnKey(false);
      setOpen(true);
    };
    window.addEventListener(NEW_AGENT, onOpen);
    return () => window.removeEventListener(NEW_AGENT, onOpen);
  }, []);

  if (!open || !snap) return null;
  const models = snap.models ?? [];
  const provider = onTheMac() ? keyProviderFor(models, model) : null;
  const slug = slugOf(name);
  const close = () => {
    if (!busyRef.current) setOpen(false);
  };

  const build = async () => {
    if (busyRef.current) return;
    setBusy(true);
    busyRef.current = true;
    const st = useStore.getState();
    try {
      const done = await buildAgent(
        { name, role, model, keyProvider: provider && ownKey ? provider : null, key },
        {
          request: (req) => request(req),
          toast: (text) => st.setToast(text),
          select: (id) => useStore.getState().select(id),
          placeCottage: (agentId) => send(PLACE_COTTAGE, { agentId }),
        },
      );
      if (done) setOpen(false);
    } finally {
      setKey('');
      setBusy(false);
      busyRef.current = false;
    }
  };

  return (
    <div className="veil" onMouseDown={(e) => e.target === e.currentTarget && close()}>
      <div
        className="modal new-agent"
        role="dialog"
        aria-label="New agent"
        onKeyDown={(e) => {
          if (e.key === 'Escape') {
            e.preventDefault();
            close();
          }
        }}
      >
        <div className="modal-title">New agent</div>
        <label className="modal-label">
          Name
          <input type="text" autoFocus value={name} placeholder="translator" onChange={(e) => setName(e.target.value)} />
        </label>
        <label className="modal-label">
          What it does
          <input
            type="text"
            value={role}
            placeholder="Translates text between languages"
            onChange={(e) => setRole(e.target.value)}
            onKeyDown={(e) => {
              if (e.key === 'Enter') {
                e.preventDefault();
                void build();
              }
            }}
          />
        </label>
        <label className="modal-label">
          Model
          <select value={model} onChange={(e) => setModel(e.target.value)}>
            {models.map((m) => (
              <option key={m.id} value={m.id}>{m.id}</option>
            ))}
          </select>
        </label>
        {provider && (
          <div className="own-key">
            <label>
              <input type="checkbox" checked={ownKey} onChange={(e) => setOwnKey(e.target.checked)} />
              {` Give it its own ${KEY_PROVIDERS[provider].name} key`}
            </label>
            {ownKey && (
              <>
                <input
                  type="password"
                  value={key}
                  aria-label={`${KEY_PROVIDERS[provider].name} key`}
                  placeholder={KEY_PROVIDERS[provider].placeholder}
                  autoComplete="off"
                  autoCorrect="off"
                  autoCapitalize="off"
                  spellCheck={false}
                  onChange={(e) => setKey(e.target.value)}
                />
                <div className="own-key-note muted">
                  {`Kept in your Mac's Keychain and sent only to ${KEY_PROVIDERS[provider].name}. Its calls bill to this key; the daily budget still counts them.`}
                </div>
              </>
            )}
          </div>
        )}
        <div className="modal-actions">
          <button className="btn ghost" disabled={busy} onClick={close}>Cancel</button>
          <button className="btn green" disabled={busy || !slug} onClick={() => void build()}>{busy ? 'Building…' : 'Build the cottage'}</button>
        </div>
      </div>
    </div>
  );
}
