import { useEffect } from 'react';
import { hintText, whyText } from '../placement/placement';
import { usePlacement, usePlacementView } from '../placement/placementState';
import { OPEN, PLACEMENT_EVENTS, send } from '../../common/events';
import { placementModeOf } from '../placement/placementStart';

// Starts a placement mode from the window events other screens raise; a new event replaces the mode.
export function usePlacementEvents() {
  useEffect(() => {
    const on = (e: Event) => {
      const mode = placementModeOf(e.type, (e as CustomEvent).detail);
      if (mode) usePlacement.getState().setMode(mode);
    };
    for (const name of PLACEMENT_EVENTS) window.addEventListener(name, on);
    return () => {
      for (const name of PLACEMENT_EVENTS) window.removeEventListener(name, on);
      usePlacement.getState().setMode(null);
    };
  }, []);
}

// The placement hint: what is being placed, how many are left, why the spot under the pointer
// will not do, and the help and cancel buttons.
export function PlacementHint() {
  usePlacementEvents();
  const view = usePlacementView();
  if (!view) return null;
  const { mode, pending, world, target, reason } = view;
  return (
    <div className="placement-hint" data-mode={mode.kind} data-agent={target.agentId ?? undefined}>
      <span className="placement-text">
        {hintText(mode, target, pending != null, world.unplaced.length)}
        {reason && <span className="placement-why">{whyText(reason)}</span>}
      </span>
      <button className="link" title="How placing works" onClick={() => send(OPEN, 'help')}>?</button>
      <button className="link" onClick={() => usePlacement.getState().setMode(null)}>cancel</button>
    </div>
  );
}
