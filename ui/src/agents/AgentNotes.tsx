import { useEffect, useRef, useState } from 'react';
import { request } from '../client/client';
import { formatStamp } from '../store/format';
import { useStore } from '../store/store';
import type { AgentView, ChatItem } from '../store/types';
import { ChatEntry } from '../chat/ChatEntry';

const ARCHIVE_DELAY_MS = 150;

// The agent's own working notes: loaded again when the agent writes them, unless the human has
// edits not yet sent.
export function NotesTab({ agent }: { agent: AgentView }) {
  const version = useStore((s) => s.notesVersion[agent.id] ?? 0);
  const [body, setBody] = useState<string | null>(null);
  const edited = useRef(false);
  useEffect(() => {
    if (edited.current) return;
    let live = true;
    request<{ body: string }>({ op: 'notes', agent_id: agent.id }).then((r) => {
      if (live && !edited.current) setBody(r.body ?? '');
    }, () => {});
    return () => {
      live = false;
    };
  }, [agent.id, version]);
  if (body == null) return <div className="notes-tab" />;
  return (
    <div className="notes-tab">
      <textarea aria-label="Working notes" value={body}
        placeholder={`${agent.slug.toUpperCase()}'s own working notes. The agent writes here as it learns; you may edit too.`}
        onChange={(e) => {
          edited.current = true;
          setBody(e.target.value);
        }}
        onBlur={() => {
          if (!edited.current) return;
          request({ op: 'set_notes', agent_id: agent.id, body }).then(() => {
            edited.current = false;
          }, () => {});
        }} />
    </div>
  );
}

interface SessionRow {
  id: number;
  started_at: string;
  title: string;
  count: number;
}

function ArchiveSession({ agent, row, onBack }: { agent: AgentView; row: SessionRow; onBack: () => void }) {
  const [items, setItems] = useState<ChatItem[]>([]);
  useEffect(() => {
    request<{ items: ChatItem[] }>({ op: 'chat', agent_id: agent.id, session_id: row.id }).then((r) => setItems(r.items ?? []), () => {});
  }, [agent.id, row.id]);
  return (
    <div className="archive-session">
      <div className="archive-head">
        <button className="link" onClick={onBack}>← the archive</button>
        <span className="muted">{formatStamp(row.started_at)}</span>
      </div>
      <div className="chat-column">
        {items.map((item) => <ChatEntry key={item.id} item={item} slug={agent.slug} />)}
      </div>
    </div>
  );
}

export function ArchiveTab({ agent }: { agent: AgentView }) {
  const [query, setQuery] = useState('');
  const [rows, setRows] = useState<SessionRow[]>([]);
  const [open, setOpen] = useState<SessionRow | null>(null);
  useEffect(() => {
    let live = true;
    const timer = setTimeout(() => {
      request<SessionRow[]>({ op: 'archive', agent_id: agent.id, query }).then((r) => live && setRows(Array.isArray(r) ? r : []), () => {});
    }, ARCHIVE_DELAY_MS);
    return () => {
      live = false;
      clearTimeout(timer);
    };
  }, [agent.id, agent.session_id, query]);
  if (open) return <ArchiveSession agent={agent} row={open} onBack={() => setOpen(null)} />;
  return (
    <div className="archive-tab">
      <input type="search" aria-label="Search what was said" placeholder="Search what was said" value={query} onChange={(e) => setQuery(e.target.value)} />
      <div className="archive-list">
        {rows.length === 0 ? (
          <div className="chat-empty">{query ? 'Nothing in the archive matches.' : 'No sessions yet. What is said to this agent is kept here.'}</div>
        ) : (
          rows.map((r) => (
            <button key={r.id} className="archive-row" onClick={() => setOpen(r)}>
              <span className="archive-title">{r.title ? r.title : <i>untitled</i>}</span>
              <span className="muted">{formatStamp(r.started_at)} · {r.count} entries</span>
            </button>
          ))
        )}
      </div>
    </div>
  );
}
