// Camera arithmetic: the field of view for the canvas shape, eased moves, where each camera mode
// looks, and the settlement labels' text.

import { Vector3 } from 'three';
import { plotSpot } from './layout';

export const FOV = 38;
export const MIN_DISTANCE = 12;
export const MAX_DISTANCE = 520;
export const MOVE_SECONDS = 1.3;
export const ZOOMED_OUT = 110;

export function fovFor(width: number, height: number): number {
  const aspect = width / Math.max(1, height);
  if (aspect >= 1) return FOV;
  const half = (19 * Math.PI) / 180;
  return Math.min(85, (2 * Math.atan((Math.tan(half) * 1.15) / aspect) * 180) / Math.PI);
}

export function easeOut(s: number): number {
  const c = Math.min(1, Math.max(0, s));
  return 1 - (1 - c) ** 3;
}

export interface Move {
  target: Vector3;
  distance: number;
  elevation: number;
}

// The camera position of a move, keeping the current horizontal direction from target to camera.
export function movePosition(move: Move, camera: Vector3, target: Vector3): Vector3 {
  const dir = new Vector3(camera.x - target.x, 0, camera.z - target.z);
  if (dir.lengthSq() < 1e-6) dir.set(0, 0, 1);
  dir.normalize();
  const { distance: r, elevation: e } = move;
  return move.target.clone().addScaledVector(dir, r * Math.cos(e)).add(new Vector3(0, r * Math.sin(e), 0));
}

export interface Place {
  x: number;
  z: number;
}

export function realmMove(settlements: ReadonlyArray<Place>): Move {
  let x0 = Infinity, x1 = -Infinity, z0 = Infinity, z1 = -Infinity;
  for (const s of settlements) {
    x0 = Math.min(x0, s.x);
    x1 = Math.max(x1, s.x);
    z0 = Math.min(z0, s.z);
    z1 = Math.max(z1, s.z);
  }
  if (!settlements.length) return { target: new Vector3(), distance: 190, elevation: 0.9 };
  const side = Math.max(x1 - x0, z1 - z0);
  return { target: new Vector3((x0 + x1) / 2, 0, (z0 + z1) / 2), distance: Math.max(190, 1.6 * side), elevation: 0.9 };
}

// The controls' largest distance: never closer than a realm move aims, so the glide never jumps.
export function maxDistanceFor(realm: Move | null): number {
  return realm ? Math.max(MAX_DISTANCE, realm.distance) : MAX_DISTANCE;
}

export interface AgentPlace {
  id: number;
  plot: number;
  is_mayor: boolean;
  // Where its cottage stands when it has a placement; else it stands on its plot.
  at?: { x: number; z: number } | null;
}

export function modeMove(
  mode: string,
  selected: number | string | null,
  centre: Place,
  agents: ReadonlyArray<AgentPlace>,
  settlements: ReadonlyArray<Place>,
): Move {
  const c = new Vector3(centre.x, 0, centre.z);
  if (mode === 'realm') return realmMove(settlements);
  if (mode === 'follow' && selected === 'library') {
    return { target: c.add(new Vector3(3.6, 0, 2.8)), distance: 26, elevation: 0.62 };
  }
  if (mode === 'follow' && typeof selected === 'number') {
    const a = agents.find((x) => x.id === selected);
    if (a && !a.is_mayor) {
      const p = a.at ?? plotSpot(a.plot);
      return { target: new Vector3(centre.x + p.x, 1, centre.z + p.z), distance: 19, elevation: 0.72 };
    }
  }
  return { target: c, distance: 56, elevation: 0.62 };
}

export function cottageCount(n: number): string {
  return `${n} ${n === 1 ? 'cottage' : 'cottages'}`;
}

export function labelLine(n: number, here: boolean): string {
  return cottageCount(n) + (here ? ' · you are here' : '');
}
