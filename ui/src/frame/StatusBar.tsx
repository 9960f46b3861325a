import { useStore, formatDollars } from '../store/store';

export function StatusBar() {
  const snap = useStore((s) => s.snap);
  const selected = useStore((s) => s.selected);
  if (!snap) return null;
  const mayor = snap.agents.find((a) => a.is_mayor && a.tolvet_id === snap.current_tolvet);
  const agent = (typeof selected === 'number' ? snap.agents.find((a) => a.id === selected) : undefined) ?? mayor;
  const call = snap.last_call;
  const tip = [
    `Sandbox: ${snap.settings.sandbox_mode}`,
    `Model: ${agent?.model || snap.settings.default_model}`,
    call
      ? `Last call: ${call.agent} · ${call.model} · ${call.tokens} tokens · ${formatDollars(call.cost, 4)} · ${(call.ms / 1000).toFixed(1)}s`
      : 'No calls yet',
  ].join('\n');
  let run: string;
  let runClass = 'good';
  if (snap.halted) {
    run = 'Halted (budget)';
    runClass = 'bad';
  } else if (snap.stopped) {
    run = 'Stopped';
    runClass = 'bad';
  } else if (snap.busy > 0) run = `Running, ${snap.busy} busy`;
  else {
    run = 'Running, idle';
    runClass = '';
  }
  return (
    <div className="status" title={tip}>
      {agent && !agent.connected && (
        <span className="bad">{agent.slug.toUpperCase()} isn't connected: see Settings</span>
      )}
      <span>
        Wendle today: <span className="good num">{formatDollars(snap.today)}</span> of{' '}
        <span className="good num">{formatDollars(snap.budget)}</span>
      </span>
      <span className="spacer" />
      <span className={runClass}>{run}</span>
    </div>
  );
}
