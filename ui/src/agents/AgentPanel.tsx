import { useState } from 'react';
import { env, onTheMac, request } from '../client/client';
import { useStore } from '../store/store';
import type { AgentView } from '../store/types';
import { AgentDetails } from './AgentDetails';
import { MergePanel } from './AgentMerge';
import { ArchiveTab, NotesTab } from './AgentNotes';
import { ChatTab } from '../chat/ChatTab';
import { LibraryPage } from '../pages/LibraryPage';
import { OPEN, PLACE_COTTAGE, send, showInTerminal } from '../common/events';
import { needsCottageSpot } from '../village/placement/placementStart';

// The line that tells what to do for an agent that cannot reach its model.
export function notConnectedLine(model: string): string {
  if (model.startsWith('claude-code:')) return 'sign in to Claude in Settings';
  if (model.startsWith('chatgpt:')) return 'sign in to ChatGPT in Settings';
  if (model.startsWith('gemini:')) return 'sign in to Gemini in Settings';
  return 'no key: add one in Settings, or give this agent its own under details';
}

function AgentPane({ agent }: { agent: AgentView }) {
  const rightTab = useStore((s) => s.rightTab);
  const unplaced = useStore((s) => needsCottageSpot(s.snap, agent.id));
  const { select, setCamera, setToast } = useStore.getState();
  const [details, setDetails] = useState(false);
  const [merging, setMerging] = useState(false);
  const canMerge = !agent.is_mayor && onTheMac() && !env.inPhoneApp;
  const mayorOfHome = () => useStore.getState().snap?.agents.find((a) => a.is_mayor && a.tolvet_id === agent.tolvet_id);
  const label = agent.activity && agent.state !== 'at_rest' ? `${agent.state_label} · ${agent.activity}` : agent.state_label;
  return (
    <div className="inspector">
      <div className="insp-head">
        <div className="insp-title">
          <span className="insp-slug">{agent.slug.toUpperCase()}</span>
          <span className={`state ${agent.state}`}>{label}</span>
        </div>
        <div className="insp-role">{agent.role}</div>
        {!agent.connected && <div className="insp-warn">{notConnectedLine(agent.model)}</div>}
        <div className="insp-buttons">
          <button className="btn small" onClick={() => {
            const m = mayorOfHome();
            select(m ? m.id : null);
            setCamera('tolvet');
          }}>← VILLAGE</button>
          <button className="btn small" onClick={() => {
            request({ op: 'new_session', agent_id: agent.id }).then(() => setToast(`A fresh page for ${agent.slug.toUpperCase()}.`), () => {});
          }}>NEW SESSION</button>
          <button className="btn small" title="Watch this agent's commands, and run your own in its sandbox" onClick={() => {
            send(OPEN, 'terminal');
            setTimeout(() => showInTerminal(agent.id), 50);
          }}>TERMINAL</button>
          {unplaced && (
            <button className="btn small" title="Its cottage has no spot in the village yet" onClick={() => send(PLACE_COTTAGE, { agentId: agent.id })}>PLACE COTTAGE</button>
          )}
          {canMerge && (
            <button className="btn small" title="Make this agent and another one house" onClick={() => setMerging(!merging)}>MERGE…</button>
          )}
          <span className="gap" />
          <button className="link" onClick={() => setDetails(!details)}>details {details ? '▴' : '▾'}</button>
        </div>
        {merging && canMerge && <MergePanel agent={agent} onClose={() => setMerging(false)} />}
        {agent.merged?.length > 0 && (
          <div className="merged-line">One house with {agent.merged.map((s) => `@${s}`).join(', ')}</div>
        )}
        {details && <AgentDetails agent={agent} />}
        <div className="insp-tabs">
          {['chat', 'notes', 'archive'].map((tab) => (
            <button key={tab} className={rightTab === tab ? 'on' : ''} onClick={() => useStore.setState({ rightTab: tab })}>{tab.toUpperCase()}</button>
          ))}
        </div>
      </div>
      {rightTab === 'notes' ? <NotesTab agent={agent} /> : rightTab === 'archive' ? <ArchiveTab agent={agent} /> : <ChatTab agent={agent} />}
    </div>
  );
}

export function Inspector() {
  const selected = useStore((s) => s.selected);
  const agent = useStore((s) => (typeof s.selected === 'number' ? s.snap?.agents.find((a) => a.id === s.selected) : undefined));
  if (selected === 'library') return <LibraryPage inInspector />;
  if (!agent) return <div className="insp-empty">Click a cottage in the village to look inside.</div>;
  return <AgentPane key={agent.id} agent={agent} />;
}
