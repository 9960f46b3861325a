import { useCallback, useEffect, useState, type FormEvent } from 'react';
import { request } from '../client/client';
import { useStore } from '../store/store';
import { errorText } from '../common/errors';
import { PROJECTS, send } from '../common/events';
import { PROJECT_TEXTS, conversationTitle, shareLine, type ProjectConversation, type ProjectInfo, type ShareInfo } from './projects';

const toast = (text: string) => useStore.getState().setToast(text);

function list<T>(a: unknown): T[] {
  return Array.isArray(a) ? (a as T[]) : [];
}

export function ProjectContextSection() {
  const [projects, setProjects] = useState<ProjectInfo[]>([]);
  const [shares, setShares] = useState<ShareInfo[]>([]);
  const [name, setName] = useState('');
  const [from, setFrom] = useState<number | null>(null);
  const [to, setTo] = useState<number | null>(null);
  const [mode, setMode] = useState<'snapshot' | 'ongoing'>('snapshot');
  const [chats, setChats] = useState<ProjectConversation[]>([]);
  const [ticked, setTicked] = useState<number[]>([]);

  const loadProjects = useCallback(() => {
    request({ op: 'projects' }).then(
      (a) => {
        const got = list<ProjectInfo>(a);
        setProjects(got);
        setFrom((f) => (f != null && got.some((p) => p.id === f) ? f : got[0]?.id ?? null));
        setTo((t) => (t != null && got.some((p) => p.id === t) ? t : (got[1] ?? got[0])?.id ?? null));
      },
      () => setProjects([]),
    );
  }, []);
  const loadShares = useCallback(() => {
    request({ op: 'context_shares' }).then(
      (a) => setShares(list<ShareInfo>(a)),
      () => setShares([]),
    );
  }, []);
  useEffect(() => {
    loadProjects();
    loadShares();
  }, [loadProjects, loadShares]);

  // The "from" project's lasting conversations, read again whenever that choice changes.
  useEffect(() => {
    setTicked([]);
    setChats([]);
    if (from == null) return;
    let gone = false;
    request({ op: 'project_conversations', project_id: from }).then(
      (a) => {
        if (!gone) setChats(list<ProjectConversation>(a));
      },
      () => {
        if (!gone) setChats([]);
      },
    );
    return () => {
      gone = true;
    };
  }, [from]);

  const create = (e: FormEvent) => {
    e.preventDefault();
    if (!name.trim()) return;
    request({ op: 'create_project', name }).then(
      () => {
        setName('');
        loadProjects();
        send(PROJECTS);
        toast(PROJECT_TEXTS.created);
      },
      (err) => toast(errorText(err)),
    );
  };
  const shareSelected = () => {
    if (from == null || to == null || from === to || !ticked.length) return;
    const items = ticked.map((id) => ({ kind: 'conversation', id }));
    request({ op: 'share_context', from_project: from, to_project: to, mode, items }).then(
      () => {
        toast(mode === 'snapshot' ? PROJECT_TEXTS.sharedCopy : PROJECT_TEXTS.sharedOngoing);
        setTicked([]);
        loadShares();
      },
      (err) => toast(errorText(err)),
    );
  };
  const revoke = (share: ShareInfo) => {
    request({ op: 'revoke_context_share', id: share.id }).then(
      () => {
        toast(PROJECT_TEXTS.revoked);
        loadShares();
      },
      (err) => toast(errorText(err)),
    );
  };
  const tick = (id: number, on: boolean) => setTicked((t) => (on ? [...t.filter((x) => x !== id), id] : t.filter((x) => x !== id)));

  return (
    <section className="set-field" data-field="project-context">
      <div className="label">Project context</div>
      <div className="set-note">{PROJECT_TEXTS.note}</div>
      <form className="set-key" onSubmit={create}>
        <input type="text" aria-label="New project name" placeholder="New project name" value={name} onChange={(e) => setName(e.target.value)} />
        <button className="btn" type="submit" disabled={!name.trim()}>Create project</button>
      </form>
      {projects.length > 0 && (
        <div className="set-share" data-field="share">
          <div className="set-row">
            <select aria-label="From project" value={from ?? ''} onChange={(e) => setFrom(Number(e.target.value))}>
              {projects.map((p) => <option key={p.id} value={p.id}>From {p.name}</option>)}
            </select>
            <select aria-label="To project" value={to ?? ''} onChange={(e) => setTo(Number(e.target.value))}>
              {projects.map((p) => <option key={p.id} value={p.id}>To {p.name}</option>)}
            </select>
            <select aria-label="Mode" value={mode} onChange={(e) => setMode(e.target.value === 'ongoing' ? 'ongoing' : 'snapshot')}>
              <option value="snapshot">Snapshot</option>
              <option value="ongoing">Ongoing</option>
            </select>
          </div>
          {chats.length === 0 ? (
            <div className="set-note">{PROJECT_TEXTS.noChats}</div>
          ) : (
            chats.map((c) => (
              <label key={c.id} className="set-choice" data-conversation={c.id}>
                <input type="checkbox" checked={ticked.includes(c.id)} onChange={(e) => tick(c.id, e.target.checked)} /> {conversationTitle(c)}
              </label>
            ))
          )}
          <div>
            <button className="btn" type="button" disabled={from === to || !ticked.length} onClick={shareSelected}>Share selected context</button>
          </div>
        </div>
      )}
      {shares.map((s) => (
        <div key={s.id} className="set-line" data-share={s.id}>
          <span>{shareLine(s)}</span>
          {!s.revoked_at && (
            <button className="link" type="button" onClick={() => revoke(s)}>Revoke</button>
          )}
        </div>
      ))}
    </section>
  );
}
