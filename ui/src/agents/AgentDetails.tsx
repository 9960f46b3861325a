import { useState } from 'react';
import { onTheMac, request } from '../client/client';
import { useStore } from '../store/store';
import type { AgentView } from '../store/types';
import { errorText } from '../common/errors';
import { keepFrom, keepLabel, modelChoices, ownKeyProvider, providerName, spendLine, toggleTool, toolFamilies, type RemovalAsk } from './agentRules';

function update(agent: AgentView, change: Record<string, unknown>) {
  request({ op: 'update_agent', agent_id: agent.id, ...change }).catch((e) => useStore.getState().setToast(errorText(e)));
}

function OwnKey({ agent }: { agent: AgentView }) {
  const models = useStore((s) => s.snap?.models ?? []);
  const [key, setKey] = useState('');
  const [busy, setBusy] = useState(false);
  const provider = ownKeyProvider(models, agent.model);
  if (!provider) return null;
  const name = providerName(provider);
  const has = agent.own_keys?.includes(provider);
  const slug = agent.slug.toUpperCase();
  const send = (value: string | null) => {
    setBusy(true);
    request({ op: 'agent_key', agent_id: agent.id, provider, key: value })
      .then(
        () => useStore.getState().setToast(value == null ? `${slug} uses the shared ${name} key again.` : `${slug} has its own ${name} key.`),
        (e) => useStore.getState().setToast(errorText(e)),
      )
      .finally(() => {
        setBusy(false);
        setKey('');
      });
  };
  return (
    <div className="insp-field">
      <label className="label">{name} key</label>
      <div className="insp-note">{has ? "Its own key, kept in your Mac's Keychain." : 'Uses the shared key from Settings.'}</div>
      {onTheMac() ? (
        <div className="insp-row">
          <input type="password" autoComplete="off" spellCheck={false} aria-label={`${name} key`} value={key}
            placeholder={has ? 'Replace with another key' : 'Give it its own key'} onChange={(e) => setKey(e.target.value)} />
          <button className="btn small" disabled={busy || !key.trim()} onClick={() => send(key.trim())}>Save</button>
          {has && <button className="btn small" disabled={busy} onClick={() => send(null)}>Remove</button>}
        </div>
      ) : (
        <div className="insp-note">An agent's key is set on the Mac.</div>
      )}
    </div>
  );
}

// Taking a cottage down: the typed name, then what to keep.
export function removeCottage(agent: AgentView): void {
  const { ask, setToast } = useStore.getState();
  const slug = agent.slug.toUpperCase();
  ask(`Pull down ${slug}'s cottage?`, 'Type the name to confirm', '', (answer) => {
    if (answer.toLowerCase() !== agent.slug) return;
    request<{ ask: RemovalAsk }>({ op: 'remove_agent', agent_id: agent.id }).then(
      (r) => {
        ask(`Keep anything from ${slug}?`, keepLabel(r.ask), 'all', (kept) => {
          request({ op: 'remove_agent', agent_id: agent.id, keep: keepFrom(kept) }).then(
            () => setToast('The cottage has been taken down.'),
            (e) => setToast(errorText(e)),
          );
        });
      },
      (e) => setToast(errorText(e)),
    );
  });
}

export function AgentDetails({ agent }: { agent: AgentView }) {
  const models = useStore((s) => s.snap?.models ?? []);
  // Filled from the agent when the details open; changes made elsewhere meanwhile do not refill them.
  const [role, setRole] = useState(agent.role);
  const [prompt, setPrompt] = useState(agent.prompt);
  const onMac = onTheMac();
  return (
    <div className="insp-details">
      <div className="insp-row">
        <select title="This agent's model" aria-label="This agent's model" value={agent.model} onChange={(e) => update(agent, { model: e.target.value })}>
          {modelChoices(models, agent.model).map((id) => <option key={id} value={id}>{id}</option>)}
        </select>
        <span className="insp-spend num">{spendLine(agent.spend)}</span>
      </div>
      <div className="insp-field">
        <label className="label" htmlFor={`role-${agent.id}`}>One-line role</label>
        <input id={`role-${agent.id}`} type="text" value={role} onChange={(e) => setRole(e.target.value)}
          onBlur={() => role !== agent.role && update(agent, { role })} />
      </div>
      <div className="insp-field">
        <label className="label" htmlFor={`prompt-${agent.id}`}>Role prompt</label>
        <textarea id={`prompt-${agent.id}`} rows={5} value={prompt} onChange={(e) => setPrompt(e.target.value)}
          onBlur={() => prompt !== agent.prompt && update(agent, { prompt })} />
        <div className="insp-note">Prompt, tools and model take effect from the next session.</div>
      </div>
      <div className="insp-field">
        <div className="label">Tools it may use</div>
        <div className="insp-tools">
          {toolFamilies(agent.is_mayor).map(([key, label]) => (
            <label key={key} className="insp-tool">
              <input type="checkbox" checked={agent.tools.includes(key)} disabled={!onMac}
                onChange={() => update(agent, { tools: toggleTool(agent.tools, key) })} />
              {label}
            </label>
          ))}
        </div>
        {!onMac && <div className="insp-note">An agent's tools are changed on the Mac.</div>}
      </div>
      <OwnKey agent={agent} />
      <div className="insp-field">
        <label className="label" htmlFor={`effort-${agent.id}`}>Effort</label>
        <select id={`effort-${agent.id}`} value={agent.effort ?? ''} onChange={(e) => update(agent, { effort: e.target.value })}>
          <option value="">{agent.is_mayor ? 'medium (default)' : 'low (default)'}</option>
          <option value="low">low</option>
          <option value="medium">medium</option>
          <option value="high">high</option>
        </select>
      </div>
      {!agent.is_mayor && (
        <div className="insp-field">
          <button className="btn red small" onClick={() => removeCottage(agent)}>Remove cottage</button>
        </div>
      )}
    </div>
  );
}
