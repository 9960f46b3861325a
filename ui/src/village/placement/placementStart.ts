// Cottages still waiting for a spot in the village.

import type { Snapshot } from '../../store/types';
import type { PlacementMode } from './placement';
import { MOVE_PLACEMENT, PLACE_CONSTRUCTION, PLACE_COTTAGE, PLACE_EXISTING } from '../../common/events';

function agentIdsOf(list: unknown, cottagesOnly: boolean): Set<number> {
  const ids = new Set<number>();
  if (!Array.isArray(list)) return ids;
  for (const entry of list) {
    if (!entry || typeof entry !== 'object') continue;
    const e = entry as { agent_id?: unknown; thing?: unknown };
    if (cottagesOnly && e.thing !== 'cottage') continue;
    if (typeof e.agent_id === 'number') ids.add(e.agent_id);
  }
  return ids;
}

// Whether an agent of the current wendle has no cottage spot yet: it is listed as unplaced, or it
// is not the Mayor and no placement names it. Its placement can be started again at any time.
export function needsCottageSpot(snap: Snapshot | null, agentId: number): boolean {
  if (!snap) return false;
  const agent = snap.agents.find((a) => a.id === agentId);
  if (!agent || agent.tolvet_id !== snap.current_tolvet) return false;
  if (agentIdsOf(snap.unplaced, true).has(agentId)) return true;
  if (agent.is_mayor) return false;
  return !agentIdsOf(snap.placements, false).has(agentId);
}

// The cottage-placement event's agent, or null when its detail names none.
export function placeCottageTarget(detail: unknown): number | null {
  if (!detail || typeof detail !== 'object') return null;
  const id = (detail as { agentId?: unknown }).agentId;
  return typeof id === 'number' && Number.isFinite(id) ? id : null;
}

// The placement mode a window event asks for, or null when its detail names nothing to place.
export function placementModeOf(event: string, detail: unknown): PlacementMode | null {
  const d = detail && typeof detail === 'object' ? (detail as Record<string, unknown>) : {};
  switch (event) {
    case PLACE_CONSTRUCTION:
      return { kind: 'construction' };
    case PLACE_COTTAGE: {
      const id = placeCottageTarget(detail);
      return id == null ? null : { kind: 'cottage', agentId: id };
    }
    case MOVE_PLACEMENT:
      return typeof d.placementId === 'number' && Number.isFinite(d.placementId) ? { kind: 'move', placementId: d.placementId } : null;
    case PLACE_EXISTING:
      return typeof d.thing === 'string'
        ? { kind: 'existing', thing: d.thing, agentId: typeof d.agent_id === 'number' ? d.agent_id : null }
        : null;
  }
  return null;
}
