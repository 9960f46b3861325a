import { useEffect, useState } from 'react';
import { useStore } from '../store/store';
import { PLACE_COTTAGE } from './events';
import { placeCottageTarget } from './placement';

// The placement mode of a new cottage: started by "wendle-place-cottage", ended by "cancel".
export function PlacementHint() {
  const [agentId, setAgentId] = useState<number | null>(null);
  const slug = useStore((s) => (agentId == null ? null : s.snap?.agents.find((a) => a.id === agentId)?.slug ?? 'agent'));
  useEffect(() => {
    const onPlace = (e: Event) => {
      const id = placeCottageTarget((e as CustomEvent).detail);
      if (id != null) setAgentId(id);
    };
    window.addEventListener(PLACE_COTTAGE, onPlace);
    return () => window.removeEventListener(PLACE_COTTAGE, onPlace);
  }, []);
  if (agentId == null) return null;
  return (
    <div className="placement-hint" data-agent={agentId}>
      {`Choose a clear spot for @${slug}'s cottage`}
      <button className="link" onClick={() => setAgentId(null)}>cancel</button>
    </div>
  );
}
