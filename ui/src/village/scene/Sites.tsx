// What a settlement has built, standing in its village: every building at its spot, the
// construction site, the builder's yard with its notes and the dock; at world level the castle and
// the harbour pier of every island settlement.

import { useFrame } from '@react-three/fiber';
import { useMemo, useRef } from 'react';
import type { PointLight } from 'three';
import { useStore } from '../../store/store';
import { OPEN, send } from '../../common/events';
import { builderNotes, dockLevel, isNightLit, openPlanCount, siteFraction, sitePieces, siteScale, standingBuildings, villageOf } from '../world/buildings';
import { landmarkSpots } from '../world/layout';
import { catalogOf, placementFootprint, placementsOf } from '../placement/placement';
import { skyState } from '../world/sky';
import { harbourPierSpot, settlementDock, terrainHeight, type Land, type Settlement } from '../world/world';
import { BuildingModel } from './Buildings';
import { Castle } from './Castle';
import { Box, C, Cyl, Hoist, LanternPost, PlankStack, Roof, type V3 } from './parts';
import { DRAW_SMALL } from './quality';
import { Dock, HarbourPier } from './Waterside';

// The site drawn within `footprint`, the radius the thing it raises keeps clear.
export function ConstructionSite({ fraction, footprint }: { fraction: number; footprint: number }) {
  const { height: e, posts, walls, roof } = sitePieces(fraction);
  return (
    <group scale={siteScale(footprint)}>
      <Box at={[0, 0.2, 0]} size={[5, 0.4, 4]} color={C.greyStone} surf="stone" />
      {posts &&
        [[-2.3, -1.8], [2.3, -1.8], [2.3, 1.8], [-2.3, 1.8]].map(([x, z]) => (
          <Box key={`${x}${z}`} at={[x, 0.4 + e / 2, z]} size={[0.2, e, 0.2]} color={C.timber} surf="wood" />
        ))}
      {walls && <Box at={[0, 0.4 + e / 4, 0]} size={[4.6, e / 2, 3.6]} color={C.plaster} surf="plaster" />}
      {roof && <Roof w={5.2} d={4.2} h={1.6} base={0.4 + e} color={C.redRoof} />}
      {[-2.6, 2.6].map((x) => (
        <Cyl key={x} at={[x, 0.4 + (e + 0.6) / 2, 2.3]} r={0.06} h={e + 0.6} seg={6} color="#a88a5c" />
      ))}
      <Box at={[0, 0.4 + 0.6 * e, 2.3]} size={[5.4, 0.06, 0.45]} color="#a88a5c" surf="wood" />
      <Hoist h={3.2} at={[3.6, 0, 0.5]} />
    </group>
  );
}

function YardLight() {
  const light = useRef<PointLight>(null);
  useFrame(() => {
    if (light.current) light.current.intensity = isNightLit(skyState.night) ? 1.2 : 0;
  });
  return <pointLight ref={light} position={[0, 2.2, -0.2]} color="#ffb35a" intensity={0} distance={6} />;
}

// The builder's yard: a timber shelter with a pin board of notes, a drafting table, trestles,
// planks, a hoist and a lantern. A click opens the builder's board.
export function BuildersYard({ sx, sz, plans, halted }: { sx: number; sz: number; plans: number; halted: boolean }) {
  const spot = landmarkSpots(sx, sz).get('builder');
  const notes = useMemo(() => builderNotes(plans), [plans]);
  if (!spot) return null;
  const pointer = (on: boolean) => () => {
    document.body.style.cursor = on ? 'pointer' : '';
  };
  return (
    <group
      position={[spot.x, 0, spot.z]}
      rotation={[0, spot.rot, 0]}
      onClick={(e) => {
        e.stopPropagation();
        send(OPEN, 'builder');
      }}
      onPointerOver={pointer(true)}
      onPointerOut={pointer(false)}
    >
      {[[-1.6, 1.2, 2.2], [1.6, 1.2, 2.2], [-1.6, -1.2, 2.8], [1.6, -1.2, 2.8]].map(([x, z, h]) => (
        <Cyl key={`${x}${z}`} at={[x, h / 2, z]} r={0.09} h={h} seg={6} color={C.timber} surf="wood" />
      ))}
      <Box at={[0, 1.4, -1.25]} size={[3.2, 2.8, 0.08]} color={C.plank} surf="wood" />
      <Box at={[0, 2.55, 0]} rot={[0.24, 0, 0]} size={[3.7, 0.1, 2.9]} color={C.redRoof} surf="roof" />
      <group position={[0, 1.6, -1.18]}>
        <Box size={[1.8, 1.2, 0.04]} color="#a37f52" />
        {notes.map((n, k) => (
          <group key={k} position={[n.x, n.y, 0.03]} rotation={[0, 0, n.tilt]}>
            <Box size={[0.3, 0.38, 0.01]} color="#efe6cf" />
            <mesh position={[0, 0.15, 0.02]}>
              <sphereGeometry args={[0.025, 6, 4]} />
              <meshStandardMaterial color="#b5322a" />
            </mesh>
          </group>
        ))}
      </group>
      <group position={[-0.6, 0, -0.3]}>
        <Box at={[0, 0.9, 0]} rot={[0.25, 0, 0]} size={[1.1, 0.05, 0.8]} color={C.plank} surf="wood" />
        {[-0.45, 0.45].map((x) => (
          <Box key={x} at={[x, 0.45, 0]} size={[0.06, 0.9, 0.6]} color={C.timber} />
        ))}
        <Box at={[0, 0.94, 0]} rot={[0.25, 0, 0]} size={[0.6, 0.01, 0.45]} color="#efe6cf" />
        <Cyl at={[0.2, 0.97, 0.1]} rot={[0, 0, Math.PI / 2 - 0.3]} r={0.012} h={0.3} seg={4} color="#3e5f8a" />
      </group>
      <group position={[0, 0, 2]}>
        {[-0.9, 0.9].map((x) => (
          <group key={x} position={[x, 0, 0]}>
            {[-1, 1].map((s) => (
              <Box key={s} at={[s * 0.15, 0.4, 0]} rot={[0, 0, s * 0.25]} size={[0.06, 0.8, 0.5]} color={C.timber} />
            ))}
          </group>
        ))}
        <Box at={[0, 0.8, 0]} size={[2.4, 0.06, 0.5]} color={C.plank} surf="wood" />
      </group>
      <PlankStack count={7} length={2.4} at={[2.6, 0, 0.8]} rot={[0, Math.PI / 2, 0]} />
      <Hoist h={3.4} at={[-2.8, 0, 0.6]} />
      <LanternPost at={[1.9, 0, 2.6]} halted={halted} />
      {!DRAW_SMALL && <YardLight />}
    </group>
  );
}

interface Row {
  tolvet_id: number;
  kind: string;
  level: number;
}

// Everything one settlement has built; the group it stands in is at the settlement's centre.
export function SettlementBuildings({ land, settlement, current }: { land: Land; settlement: Settlement; current: boolean }) {
  const built = useStore((s) => s.snap?.built) as Row[] | undefined;
  const placementsRaw = useStore((s) => s.snap?.placements);
  const construction = useStore((s) => (current ? s.snap?.construction : null)) as
    | { thing?: string; placement?: { x: number; z: number; rot: number } | null; cost?: unknown; progress?: unknown }
    | null
    | undefined;
  const plans = useStore((s) => s.snap?.plans);
  const catalog = useStore((s) => s.snap?.catalog);
  const villages = useStore((s) => s.snap?.villages);
  const halted = useStore((s) => !!s.snap?.halted);
  const id = settlement.id;
  const standing = useMemo(
    () => standingBuildings(built ?? [], id, current ? placementsOf(placementsRaw, id) : [], landmarkSpots(settlement.x, settlement.z)),
    [built, id, current, placementsRaw, settlement.x, settlement.z],
  );
  const village = useMemo(() => villageOf(villages, id), [villages, id]);
  const level = dockLevel(built ?? [], id);
  const dock = level > 0 ? settlementDock(land, settlement) : null;
  const site = construction?.placement ?? null;
  const fraction = construction ? siteFraction(construction.cost, construction.progress) : 0;
  const siteThing = construction?.thing ?? '';
  const siteFootprint = useMemo(
    () => placementFootprint(siteThing, catalogOf(catalog).find((c) => c.id === siteThing)?.kind),
    [siteThing, catalog],
  );
  return (
    <group>
      {standing.map((b) => (
        <group key={b.kind} position={[b.x, 0, b.z]} rotation={[0, b.rot, 0]}>
          <BuildingModel kind={b.kind} halted={halted} finds={village.finds} festival={village.festival} />
        </group>
      ))}
      {site && Number.isFinite(site.x) && Number.isFinite(site.z) && (
        <group position={[site.x, 0, site.z]} rotation={[0, site.rot ?? 0, 0]}>
          <ConstructionSite fraction={fraction} footprint={siteFootprint} />
        </group>
      )}
      <BuildersYard sx={settlement.x} sz={settlement.z} plans={openPlanCount(plans, current)} halted={halted} />
      {dock && (
        <group position={[dock.x, 0, dock.z]} rotation={[0, dock.rot, 0]}>
          <Dock level={level} river={dock.water} />
        </group>
      )}
    </group>
  );
}

// The castle and the island harbours, in world coordinates.
export function WorldLandmarks({ land }: { land: Land }) {
  const piers = useMemo(
    () =>
      land.settlements.flatMap((s) => {
        const spot = harbourPierSpot(s);
        return spot ? [{ id: s.id, spot, ground: terrainHeight(spot.x, spot.z, land) }] : [];
      }),
    [land],
  );
  const castle = land.castle;
  const castleAt: V3 | null = castle ? [castle.x, terrainHeight(castle.x, castle.z, land), castle.z] : null;
  return (
    <group>
      {castle && castleAt && (
        <group position={castleAt} rotation={[0, castle.rot, 0]}>
          <Castle />
        </group>
      )}
      {piers.map(({ id, spot, ground }) => (
        <group key={id} position={[spot.x, 0, spot.z]} rotation={[0, spot.rot, 0]}>
          <HarbourPier ground={ground} />
        </group>
      ))}
    </group>
  );
}
