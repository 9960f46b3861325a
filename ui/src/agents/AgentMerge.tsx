import { useEffect, useState } from 'react';
import { request } from '../client/client';
import { useStore } from '../store/store';
import type { AgentView } from '../store/types';
import { errorText } from '../common/errors';
import { isBusy, mergeCandidates, mergeModel, mergeModelsText, mergeTools } from './agentRules';

interface Preview {
  role: string;
  tools: string[];
  notes_added_chars: number;
  files_moved: number;
}

// Makes this agent and another of its wendle one house.
export function MergePanel({ agent, onClose }: { agent: AgentView; onClose: () => void }) {
  const agents = useStore((s) => s.snap?.agents ?? []);
  const models = useStore((s) => s.snap?.models ?? []);
  const candidates = mergeCandidates(agents, agent);
  const [otherId, setOtherId] = useState<number | null>(candidates[0]?.id ?? null);
  const [name, setName] = useState(agent.slug);
  const [preview, setPreview] = useState<Preview | null>(null);
  const [merging, setMerging] = useState(false);
  const other = candidates.find((a) => a.id === otherId) ?? null;

  useEffect(() => {
    if (otherId == null) return;
    let live = true;
    setPreview(null);
    const req: Record<string, unknown> = { op: 'merge_preview', keep_id: agent.id, absorb_id: otherId };
    if (name.trim()) req.name = name;
    request<Preview>(req as { op: string }).then((p) => live && setPreview(p), () => live && setPreview(null));
    return () => {
      live = false;
    };
  }, [agent.id, otherId, name]);

  if (!candidates.length) return <div className="merge-panel muted">There is no other agent in this wendle to merge with.</div>;

  const busy = isBusy(agent) || (other ? isBusy(other) : false);
  const merge = () => {
    if (!other) return;
    setMerging(true);
    const req: Record<string, unknown> = { op: 'merge_agents', keep_id: agent.id, absorb_id: other.id };
    if (name.trim()) req.name = name;
    request<{ id: number; slug: string }>(req as { op: string }).then(
      (row) => {
        const { setToast, select } = useStore.getState();
        setToast(`@${other.slug} has moved in with @${row.slug}: one house, both jobs.`);
        select(row.id);
        onClose();
      },
      (e) => {
        useStore.getState().setToast(errorText(e));
        setMerging(false);
      },
    );
  };
  const tools = preview?.tools ?? (other ? mergeTools(agent, other) : agent.tools);
  return (
    <div className="merge-panel">
      <div className="insp-row">
        Merge
        <select aria-label="Agent to merge" value={otherId ?? ''} onChange={(e) => setOtherId(Number(e.target.value))}>
          {candidates.map((c) => <option key={c.id} value={c.id}>@{c.slug}</option>)}
        </select>
        into @{agent.slug}, named
        <input type="text" aria-label="Name of the merged house" spellCheck={false} value={name} onChange={(e) => setName(e.target.value)} />
      </div>
      {other && (
        <ul className="merge-list">
          <li>One house doing both jobs: {preview?.role ?? 'combining roles and instructions'}; tools: {tools.join(', ')}.</li>
          <li>Runs on <b>{mergeModel(models, agent, other)}</b>, the more capable of {mergeModelsText(agent, other)}.</li>
          <li>{preview ? `${preview.notes_added_chars} note characters and ${preview.files_moved} file(s) move into the merged house.` : 'Checking notes and files…'}</li>
          <li>Whoever worked with @{other.slug} now works with the house, and @{other.slug}'s cottage becomes a wing of it.</li>
        </ul>
      )}
      {busy && <div className="insp-note">Wait until both are quiet.</div>}
      <div className="insp-row">
        <button className="btn small" disabled={merging || !other || busy} onClick={merge}>{merging ? 'MERGING…' : 'MERGE'}</button>
        <button className="link" onClick={onClose}>cancel</button>
      </div>
    </div>
  );
}
