// The placement mode of the page: what is being placed, the spot under the pointer and the spot
// whose request is on its way. The hint and the village scene both read it.

import { create } from 'zustand';
import { request } from '../../client/client';
import { errorText } from '../../common/errors';
import { useStore } from '../../store/store';
import type { Snapshot } from '../../store/types';
import {
  catalogOf,
  existingMode,
  PLACED,
  PLACED_NEXT,
  placementReason,
  placementsOf,
  placementTarget,
  placeRequest,
  refusedToast,
  unplacedOf,
  type PlacementMode,
  type PlacementWorld,
  type Target,
} from './placement';
import { placementFlag } from './placementFlag';

export interface Spot2 {
  x: number;
  z: number;
}

interface PlacementState {
  mode: PlacementMode | null;
  hover: Spot2 | null;
  pending: Spot2 | null;
  setMode(mode: PlacementMode | null): void;
  setHover(spot: Spot2 | null): void;
}

export const usePlacement = create<PlacementState>((set, get) => ({
  mode: null,
  hover: null,
  pending: null,
  setMode(mode) {
    placementFlag.active = mode != null;
    set({ mode, hover: null, pending: null });
  },
  setHover(spot) {
    if (get().pending) return;
    set({ hover: spot });
  },
}));

// The current settlement as the placement check sees it.
export function placementWorld(snap: Snapshot | null): PlacementWorld {
  const here = snap?.current_tolvet ?? null;
  const c = snap?.construction as { thing?: unknown; placement?: unknown } | null | undefined;
  return {
    catalog: catalogOf(snap?.catalog),
    placements: placementsOf(snap?.placements, here),
    unplaced: unplacedOf(snap?.unplaced),
    agents: (snap?.agents ?? [])
      .filter((a) => a.tolvet_id === here)
      .map((a) => ({ id: a.id, slug: a.slug, plot: a.plot, tolvet_id: a.tolvet_id, is_mayor: !!a.is_mayor, merged: a.merged ?? [] })),
    construction:
      c && typeof c.thing === 'string'
        ? { thing: c.thing, placement: (c.placement as PlacementWorld['placements'][number] | null) ?? null }
        : null,
  };
}

// What the placement mode in progress shows, read in a component: the mode, the spot under the
// pointer, the spot being placed, the current settlement, the target, and why the spot under the
// pointer will not take it (none while a placement is on its way). Null without a mode or a snapshot.
export function usePlacementView(): {
  mode: PlacementMode;
  hover: Spot2 | null;
  pending: Spot2 | null;
  world: PlacementWorld;
  target: Target;
  reason: string | null;
} | null {
  const mode = usePlacement((s) => s.mode);
  const hover = usePlacement((s) => s.hover);
  const pending = usePlacement((s) => s.pending);
  const snap = useStore((s) => s.snap);
  if (!mode || !snap) return null;
  const world = placementWorld(snap);
  const target = placementTarget(mode, world);
  const reason = hover && !pending ? placementReason(hover.x, hover.z, target, world) : null;
  return { mode, hover, pending, world, target, reason };
}

export function currentTarget(): { mode: PlacementMode; target: Target; world: PlacementWorld } | null {
  const mode = usePlacement.getState().mode;
  if (!mode) return null;
  const world = placementWorld(useStore.getState().snap);
  return { mode, target: placementTarget(mode, world), world };
}

// A click on the ground at (x, z) in settlement coordinates.
export async function placeAt(x: number, z: number): Promise<void> {
  const p = usePlacement.getState();
  const st = useStore.getState();
  const now = currentTarget();
  if (!now || p.pending) return;
  const reason = placementReason(x, z, now.target, now.world);
  if (reason) {
    st.setToast(refusedToast(reason));
    return;
  }
  const mode = now.mode;
  usePlacement.setState({ pending: { x, z }, hover: { x, z } });
  try {
    await request(placeRequest(mode, x, z));
  } catch (e) {
    if (usePlacement.getState().mode === mode) usePlacement.setState({ pending: null });
    st.setToast(errorText(e));
    return;
  }
  await st.refresh().catch(() => {});
  if (usePlacement.getState().mode !== mode) return;
  const left = unplacedOf(useStore.getState().snap?.unplaced);
  if (mode.kind === 'existing' && left.length > 0) {
    usePlacement.getState().setMode(existingMode(left[0]));
    st.setToast(PLACED_NEXT);
  } else {
    usePlacement.getState().setMode(null);
    st.setToast(PLACED);
  }
}
