import { useEffect, useRef, useState } from 'react';
import { request } from '../client/client';
import { useStore } from '../store/store';
import type { AgentView, ChatItem } from '../store/types';
import { ChatEntry, messageIdOf } from './ChatEntry';
import { errorText } from '../common/errors';
import { ATTACHED, PROJECTS } from '../common/events';
import { COPY_NOTICE_MS, formatSize, openFile } from './files';
import { VirtualList, type VirtualListHandle } from './VirtualList';

interface Alternative { id: number; text: string; created_at: string }
interface Project { id: number; name: string }
interface Attachment { id: number; name: string; kind: string; readable: boolean; read_from_scan?: boolean }
interface WorkspaceFile { path: string; size: number }
interface Hit { kind: string; title?: string; text: string; id: number }

function lastHumanId(items: ChatItem[] | undefined): string | null {
  if (!items) return null;
  for (let i = items.length - 1; i >= 0; i--) if (items[i].kind === 'human') return items[i].id;
  return null;
}

// How long the search box waits after the last key before it asks.
export const SEARCH_DELAY_MS = 250;

const busy = (a: AgentView) => a.state === 'thinking' || a.state === 'working';

function ProjectPicker({ agent, onChat }: { agent: AgentView; onChat: (p: Project) => void }) {
  const [projects, setProjects] = useState<Project[]>([]);
  const load = () => request<Project[]>({ op: 'projects' }).then((p) => setProjects(Array.isArray(p) ? p : []), () => {});
  useEffect(() => {
    void load();
    window.addEventListener(PROJECTS, load);
    return () => window.removeEventListener(PROJECTS, load);
  }, [agent.id]);
  if (projects.length < 2) return null;
  return (
    <select aria-label="New chat in a project" value="" onFocus={load} onMouseDown={load} onChange={(e) => {
      const p = projects.find((x) => String(x.id) === e.target.value);
      if (p) onChat(p);
    }}>
      <option value="">new chat in…</option>
      {projects.map((p) => <option key={p.id} value={p.id}>{p.name}</option>)}
    </select>
  );
}

function Attachments({ agent }: { agent: AgentView }) {
  const [list, setList] = useState<Attachment[]>([]);
  const [thumbs, setThumbs] = useState<Record<number, string>>({});
  const [files, setFiles] = useState<WorkspaceFile[] | null>(null);
  const [filter, setFilter] = useState('');
  const toast = useStore((s) => s.setToast);
  // The human's newest message in the open chat: each one stored may have brought attachments. Read
  // from the end, since the store calls this on every change (each streamed word among them).
  const said = useStore((s) => lastHumanId(s.chats[agent.id]?.items));
  useEffect(() => {
    setFiles(null);
    setFilter('');
  }, [agent.id]);
  useEffect(() => {
    let live = true;
    const load = () =>
      request<Attachment[]>({ op: 'attachments', agent_id: agent.id }).then(
        (a) => live && setList(Array.isArray(a) ? a : []),
        () => live && setList([]),
      );
    void load();
    const onAttached = (e: Event) => {
      if ((e as CustomEvent).detail === agent.id) void load();
    };
    window.addEventListener(ATTACHED, onAttached);
    return () => {
      live = false;
      window.removeEventListener(ATTACHED, onAttached);
    };
  }, [agent.id, said]);
  useEffect(() => {
    for (const a of list) {
      if (a.kind !== 'image' || !a.readable || thumbs[a.id]) continue;
      request<{ data: string; mime?: string }>({ op: 'attachment_file', id: a.id }).then((f) => {
        setThumbs((t) => ({ ...t, [a.id]: `data:${f.mime ?? 'image/png'};base64,${f.data}` }));
      }, () => {});
    }
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [list]);
  const open = (t: Parameters<typeof openFile>[0]) =>
    openFile(t).then((notice) => notice && toast(notice, COPY_NOTICE_MS), (e) => toast(errorText(e)));
  const suffix = (a: Attachment) => {
    if (a.readable) return '';
    if (a.kind === 'pdf') return a.read_from_scan ? ' · scan: Claude models read the pages; others get its words read on this Mac' : " · scan: Claude models can read it; others can't";
    return " · can't be read";
  };
  const shown = (files ?? []).filter((f) => f.path.toLowerCase().includes(filter.toLowerCase())).slice(0, 40);
  return (
    <div className="chat-line">
      {list.length > 0 && (
        <div>
          <span className="label">Attachments</span>
          {list.map((a) => (
            <div key={a.id}>
              {thumbs[a.id] && <img src={thumbs[a.id]} alt="" width={54} height={40} style={{ objectFit: 'cover', verticalAlign: 'middle', marginRight: 6 }} />}
              <button className="link" onClick={() => open({ attachmentId: a.id })}>{a.name}</button> · {a.kind}{suffix(a)}
            </div>
          ))}
        </div>
      )}
      <button className="link" onClick={() => {
        if (files) {
          setFiles(null);
          return;
        }
        request<WorkspaceFile[]>({ op: 'workspace_files', agent_id: agent.id }).then((f) => setFiles(Array.isArray(f) ? f : []), (e) => toast(errorText(e)));
      }}>{files ? 'hide workspace files' : 'workspace files'}</button>
      {files && files.length === 0 && <div className="muted">Nothing in this agent's workspace yet.</div>}
      {files && files.length > 8 && <div><input type="text" placeholder="Find a file" value={filter} onChange={(e) => setFilter(e.target.value)} /></div>}
      {shown.map((f) => (
        <div key={f.path}>
          <button className="link" onClick={() => open({ agentId: agent.id, path: f.path })}>{f.path}</button> · {formatSize(f.size)}
        </div>
      ))}
    </div>
  );
}

export function ChatTab({ agent }: { agent: AgentView }) {
  const chat = useStore((s) => s.chats[agent.id]);
  const stream = useStore((s) => s.streams[agent.id]);
  const snap = useStore((s) => s.snap);
  const tasks = useStore((s) => s.tasks);
  const { loadChat, setToast, ask } = useStore.getState();
  const [alternatives, setAlternatives] = useState<Alternative[] | null>(null);
  const [query, setQuery] = useState('');
  const [hits, setHits] = useState<Hit[]>([]);
  const list = useRef<VirtualListHandle>(null);

  useEffect(() => {
    setAlternatives(null);
    setQuery('');
    setHits([]);
    if (!useStore.getState().chats[agent.id]) loadChat(agent.id).catch(() => {});
  }, [agent.id, loadChat]);

  const count = chat?.items.length ?? 0;
  useEffect(() => {
    list.current?.scrollToBottom();
  }, [count, agent.state]);

  const run = (req: Record<string, unknown> & { op: string }) => request<any>(req);
  const newChat = (temporary: boolean, project: { id: number; name: string } | null) => {
    run({ op: 'new_chat', agent_id: agent.id, temporary, project_id: project ? project.id : null }).then((a) => {
      setToast(a?.retained || (project ? `A fresh chat in ${project.name} is ready.` : 'A fresh chat is ready.'));
      loadChat(agent.id).catch(() => {});
    }, (e) => setToast(errorText(e)));
  };
  const edit = (item: ChatItem) => {
    ask('Edit this message?', 'Its later conversation will be replaced. Enter the new message.', item.text, (text) => {
      ask('Replace later conversation?', 'Type replace to confirm', '', (word) => {
        if (word.toLowerCase() !== 'replace') return;
        run({ op: 'edit_message', agent_id: agent.id, message_id: messageIdOf(item.id), text, confirm: true })
          .then(() => loadChat(agent.id).catch(() => {}), () => {});
      });
    });
  };
  // The search box asks once typing pauses, for what it holds then; an answer to an earlier text
  // that comes late is dropped.
  useEffect(() => {
    if (!query) {
      setHits([]);
      return;
    }
    let live = true;
    const timer = setTimeout(() => {
      run({ op: 'search', query }).then(
        (h) => live && setHits(Array.isArray(h) ? h : []),
        () => live && setHits([]),
      );
    }, SEARCH_DELAY_MS);
    return () => {
      live = false;
      clearTimeout(timer);
    };
  }, [query]);

  const mayor = agent.is_mayor;
  const items = chat?.items ?? [];
  const task = tasks[agent.id];
  const helpers = mayor && task != null
    ? (snap?.agents ?? []).filter((a) => a.id !== agent.id && tasks[a.id] === task && a.activity)
    : [];

  const footer = (
    <>
      {chat && items.length === 0 && !stream && (
        <div className="chat-empty">
          {mayor ? 'The Mayor is at the window. Type below to begin; mention @someone to write to them instead.' : `Nothing said to ${agent.slug.toUpperCase()} yet this session.`}
        </div>
      )}
      {stream && (
        <div className="entry text streaming">
          <div className="entry-head">
            <span className="entry-who">{agent.slug.toUpperCase()}</span>
            <span className="entry-time">writing…</span>
          </div>
          <div className="entry-text">{stream.text}</div>
        </div>
      )}
      {helpers.length > 0 && (
        <div className="chat-helping">Helping: {helpers.map((a) => `@${a.slug}: ${a.activity}`).join(' · ')}</div>
      )}
      {busy(agent) && (
        <div className="chat-busy">{agent.state === 'thinking' ? 'thinking…' : agent.activity || 'working…'}</div>
      )}
    </>
  );

  return (
    <div className="chat">
      <div className="chat-tools">
        <button className="link" onClick={() => newChat(false, null)}>new chat</button>
        <button className="link" onClick={() => newChat(true, null)}>temporary chat</button>
        <ProjectPicker agent={agent} onChat={(p) => newChat(false, p)} />
        <button className="link" onClick={() => run({ op: 'try_again', agent_id: agent.id }).catch((e) => setToast(errorText(e)))}>try again</button>
        <button className="link" onClick={() => run({ op: 'alternatives', agent_id: agent.id }).then((a) => setAlternatives(Array.isArray(a) ? a : []), (e) => setToast(errorText(e)))}>alternatives</button>
        {busy(agent) && (
          <button className="link" onClick={() => run({ op: 'stop_task', agent_id: agent.id }).then(() => setToast('This task will stop at its next safe boundary.'), (e) => setToast(errorText(e)))}>stop task</button>
        )}
        <span className="gap" />
        <select title="Chat model" aria-label="Chat model" value="" onChange={(e) => {
          const model = e.target.value || null;
          run({ op: 'set_chat_model', agent_id: agent.id, model }).then((a) => {
            const limits: string[] = Array.isArray(a?.limits) ? a.limits : [];
            setToast(limits.length ? limits.join(' ') : 'Chat model changed.');
          }, () => {});
        }}>
          <option value="">agent model</option>
          {(snap?.models ?? []).map((m) => <option key={m.id} value={m.id}>{m.id}</option>)}
        </select>
      </div>
      {alternatives && alternatives.length > 0 && (
        <div className="chat-line">
          Other answers:{' '}
          {alternatives.map((alt) => (
            <button key={alt.id} className="link" style={{ marginRight: 10 }} onClick={() => {
              run({ op: 'use_alternative', agent_id: agent.id, alternative_id: alt.id }).then(() => {
                setAlternatives(null);
                loadChat(agent.id).catch(() => {});
              }, () => {});
            }}>{alt.text.length > 70 ? `${alt.text.slice(0, 70)}…` : alt.text}</button>
          ))}
        </div>
      )}
      <div className="chat-line">
        <input type="search" placeholder="Search every project" value={query} onChange={(e) => setQuery(e.target.value)} style={{ width: '100%' }} />
        {hits.map((h) => (
          <div key={`${h.kind}-${h.id}`} className="muted">
            {h.title || h.kind}: {h.text.length > 120 ? h.text.slice(0, 120) : h.text}
          </div>
        ))}
      </div>
      <Attachments agent={agent} />
      <VirtualList
        ref={list}
        className="chat-column"
        items={items}
        keyOf={(i) => i.id}
        render={(i) => <ChatEntry item={i} slug={agent.slug} onEdit={edit} />}
        footer={footer}
      />
    </div>
  );
}
