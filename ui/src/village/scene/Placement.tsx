// Placing on the village ground: the disc that takes the pointer while a mode is on, the marker at
// the spot (red where it cannot go), the terrain zones told to the engine once, and the construction
// that waits for its site.

import { type ThreeEvent } from '@react-three/fiber';
import { useEffect } from 'react';
import { request } from '../../client/client';
import { useStore } from '../../store/store';
import { catalogOf, TERRAIN_ZONES } from '../placement/placement';
import { placeAt, usePlacement, usePlacementView } from '../placement/placementState';

// Needs a site in the village (items go into the stores).
const SITED = new Set(['building', 'landmark', 'land', 'decoration']);

export function TerrainZonesSync() {
  useEffect(() => {
    request({ op: 'set_terrain_zones', zones: TERRAIN_ZONES.map((z) => ({ kind: z.kind, x: z.x, z: z.z, r: z.r })) }).catch(() => {});
  }, []);
  return null;
}

// A chosen construction without a site starts the construction mode.
export function ConstructionWatch() {
  const thing = useStore((s) => (s.snap?.construction as { thing?: string } | null | undefined)?.thing ?? null);
  const placed = useStore((s) => (s.snap?.construction as { placement?: unknown } | null | undefined)?.placement != null);
  const kind = useStore((s) => (thing ? catalogOf(s.snap?.catalog).find((c) => c.id === thing)?.kind : undefined));
  useEffect(() => {
    if (thing && !placed && kind && SITED.has(kind)) usePlacement.getState().setMode({ kind: 'construction' });
  }, [thing, placed, kind]);
  return null;
}

function Marker({ x, z, f, bad }: { x: number; z: number; f: number; bad: boolean }) {
  const colour = bad ? '#d9534f' : '#7fd36b';
  return (
    <group position={[x, 0, z]}>
      <mesh position={[0, 0.05, 0]} rotation={[-Math.PI / 2, 0, 0]} raycast={() => null}>
        <ringGeometry args={[0.92 * f, f, 48]} />
        <meshBasicMaterial color={colour} transparent opacity={0.85} />
      </mesh>
      <mesh position={[0, 0.55 * f, 0]} raycast={() => null}>
        <boxGeometry args={[1.3 * f, 1.1 * f, 1.3 * f]} />
        <meshBasicMaterial color={colour} transparent opacity={0.35} />
      </mesh>
      <mesh position={[0, 1.1 * f + 0.45 * f, 0]} rotation={[0, Math.PI / 4, 0]} raycast={() => null}>
        <coneGeometry args={[1.05 * f, 0.9 * f, 4]} />
        <meshBasicMaterial color={colour} transparent opacity={0.35} />
      </mesh>
    </group>
  );
}

// The placement ground over the current settlement (drawn in its own coordinates).
export function PlacementGround() {
  const view = usePlacementView();
  if (!view) return null;
  const { hover, pending, target, reason } = view;
  const spot = pending ?? hover;
  const local = (e: ThreeEvent<PointerEvent | MouseEvent>) => {
    const o = e.object.parent?.position;
    return { x: e.point.x - (o?.x ?? 0), z: e.point.z - (o?.z ?? 0) };
  };
  return (
    <>
      <mesh
        position={[0, 0.32, 0]}
        rotation={[-Math.PI / 2, 0, 0]}
        onPointerMove={(e) => {
          e.stopPropagation();
          usePlacement.getState().setHover(local(e));
        }}
        onPointerOut={() => usePlacement.getState().setHover(null)}
        onClick={(e) => {
          e.stopPropagation();
          const p = local(e);
          void placeAt(p.x, p.z);
        }}
      >
        <circleGeometry args={[59.5, 96]} />
        <meshBasicMaterial color="#e8c875" transparent opacity={0.13} depthWrite={false} />
      </mesh>
      {spot && (
        <Marker x={spot.x} z={spot.z} f={target.footprint} bad={reason != null} />
      )}
    </>
  );
}
