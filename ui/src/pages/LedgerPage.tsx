import { useEffect, useState } from 'react';
import { request } from '../client/client';
import { formatCount, formatDollars } from '../store/format';
import { useStore } from '../store/store';
import { budgetLeft, type LedgerRow } from './pages';

// Today's spend by agent and model, read again whenever the day's spend changes.
export function LedgerPage() {
  const today = useStore((s) => s.snap?.today ?? 0);
  const budget = useStore((s) => s.snap?.budget ?? 0);
  const [rows, setRows] = useState<LedgerRow[] | null>(null);
  useEffect(() => {
    let live = true;
    request<LedgerRow[]>({ op: 'ledger' }).then((r) => {
      if (live && Array.isArray(r)) setRows(r);
    }, () => {});
    return () => {
      live = false;
    };
  }, [today]);
  return (
    <div className="page ledger" data-page="ledger">
      <div className="page-inner">
        <div className="label">Today's ledger</div>
        <div className="ledger-sum">
          <span className="ledger-spent num">{formatDollars(today, 4)}</span>
          <span className="muted"> of {formatDollars(budget, 2)}</span>
        </div>
        <div className="ledger-left">{formatDollars(budgetLeft(budget, today))} left before every agent halts.</div>
        <div className="double-rule" />
        {rows && rows.length === 0 && <div className="page-empty">No entries today.</div>}
        {rows && rows.length > 0 && (
          <table className="ledger-table num">
            <thead>
              <tr><th>Agent</th><th>Model</th><th>Calls</th><th>Tokens</th><th>Cost</th></tr>
            </thead>
            <tbody>
              {rows.map((r) => (
                <tr key={`${r.agent}\u0000${r.model}`}>
                  <td className="sc">{r.agent.toUpperCase()}</td>
                  <td className="mono">{r.model}</td>
                  <td>{r.calls}</td>
                  <td>{formatCount(r.tokens)}</td>
                  <td className="green">{formatDollars(r.cost, 4)}</td>
                </tr>
              ))}
            </tbody>
          </table>
        )}
      </div>
    </div>
  );
}
