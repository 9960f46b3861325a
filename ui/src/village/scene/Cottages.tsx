// Each agent's cottage round the green (three styles, the Mayor's house, annexes of merged agents),
// its rise with a scaffold, selection ring and name tag; the path from the green to every house,
// wherever it stands, the marked site of a cottage that waits to be placed, and the fenced empty plots.

import { Html } from '@react-three/drei';
import { Vector3 } from 'three';
import { useFrame, type ThreeEvent } from '@react-three/fiber';
import { useLayoutEffect, useMemo, useRef, type ReactNode } from 'react';
import { Color, Group, InstancedMesh, Mesh, MeshBasicMaterial, MeshStandardMaterial, Object3D } from 'three';
import type { AgentView } from '../../store/types';
import { useStore } from '../../store/store';
import { annexes, cottageStyle, doorStones, FLOWER_COLOURS, flowerBorder, glassGlow, isBusy, isLit, pathStones, riseScale, SCAFFOLD_SECONDS, tagLines } from '../world/green';
import { plotSpot, sitePath, type HouseSite } from '../world/layout';
import { placementFlag } from '../placement/placementFlag';
import { PLACE_COTTAGE, send } from '../../common/events';
import { cottagePalette, fnvHash } from '../world/random';
import { skyState } from '../world/sky';
import { groundStrip } from '../world/strip';
import { windClock } from './wind';
import { prism, Smoke } from './parts';
import { DRAW_SMALL } from './quality';

// On a software renderer small props cast no shadow and the flower borders and stones are left out:
// every draw call counts there.
const PROP_SHADOW = !DRAW_SMALL;

function Prism({ w, h, d, color, y = 0 }: { w: number; h: number; d: number; color: string; y?: number }) {
  return (
    <mesh geometry={prism(w, h, d)} position={[0, y, 0]} castShadow={PROP_SHADOW} receiveShadow>
      <meshStandardMaterial color={color} roughness={0.9} flatShading side={2} />
    </mesh>
  );
}

function Box({ at, size, color, rot = 0 }: { at: [number, number, number]; size: [number, number, number]; color: string; rot?: number }) {
  return (
    <mesh position={at} rotation={[0, rot, 0]} castShadow={PROP_SHADOW} receiveShadow={PROP_SHADOW}>
      <boxGeometry args={size} />
      <meshStandardMaterial color={color} roughness={0.9} flatShading />
    </mesh>
  );
}

// Glass that glows warm when its agent is busy or waiting, and at night; dark when halted.
function LitGlass({ at, size = 0.55, lit, halted }: { at: [number, number, number]; size?: number; lit: boolean; halted: boolean }) {
  const mat = useRef<MeshStandardMaterial>(null);
  useFrame(() => {
    if (mat.current) mat.current.emissiveIntensity = glassGlow(lit, halted, skyState.night, windClock.time, at[0]);
  });
  return (
    <mesh position={at}>
      <boxGeometry args={[size, size, 0.04]} />
      <meshStandardMaterial ref={mat} color="#3a3226" emissive="#ffb35c" emissiveIntensity={0} toneMapped={false} />
    </mesh>
  );
}

function Window({ at, turn = 0, lit, halted, trim }: { at: [number, number, number]; turn?: number; lit: boolean; halted: boolean; trim: string }) {
  return (
    <group position={at} rotation={[0, turn, 0]}>
      <Box at={[0, 0, -0.02]} size={[0.72, 0.72, 0.05]} color={trim} />
      <LitGlass at={[0, 0, 0.02]} size={0.52} lit={lit} halted={halted} />
      <Box at={[0, -0.4, 0.04]} size={[0.8, 0.07, 0.12]} color="#4b3a2b" />
    </group>
  );
}

function Door({ z, frame, panel = '#4a3324' }: { z: number; frame: string; panel?: string }) {
  return (
    <group position={[0, 0, z]}>
      <Box at={[0, 0.75, 0]} size={[0.9, 1.5, 0.05]} color={frame} />
      <Box at={[0, 0.66, 0.03]} size={[0.62, 1.25, 0.04]} color={panel} />
      <Box at={[0, 0.05, 0.3]} size={[1, 0.1, 0.4]} color="#9c9282" />
    </group>
  );
}

function Chimney({ at }: { at: [number, number] }) {
  return (
    <group position={[at[0], 0, at[1]]}>
      <Box at={[0, 3.4, 0]} size={[0.5, 1.4, 0.5]} color="#6e665c" />
      <Box at={[0, 4.32, 0]} size={[0.62, 0.12, 0.62]} color="#5a544b" />
    </group>
  );
}

function LanternPost({ at, halted }: { at: [number, number, number]; halted: boolean }) {
  const mat = useRef<MeshStandardMaterial>(null);
  useFrame(() => {
    if (mat.current) mat.current.emissiveIntensity = halted ? 0 : (0.3 + 4 * skyState.night) * (0.9 + 0.1 * Math.sin(9 * windClock.time + at[0]));
  });
  return (
    <group position={at}>
      <Box at={[0, 0.7, 0]} size={[0.08, 1.4, 0.08]} color="#2e2a24" />
      <mesh position={[0, 1.5, 0]}>
        <boxGeometry args={[0.22, 0.28, 0.22]} />
        <meshStandardMaterial ref={mat} color="#4a3a20" emissive="#ffc46b" emissiveIntensity={0} toneMapped={false} />
      </mesh>
    </group>
  );
}

function LogCabin({ roof, lit, halted }: { roof: string; lit: boolean; halted: boolean }) {
  const logs: ReactNode[] = [];
  for (let i = 0; i < 7; i++) {
    const y = 0.38 + i * 0.28;
    const c = i % 2 ? '#5e4129' : '#6b4a2f';
    logs.push(
      <mesh key={`f${i}`} position={[0, y, 1.3]} rotation={[0, 0, Math.PI / 2]} castShadow={PROP_SHADOW}>
        <cylinderGeometry args={[0.15, 0.15, 3.5, 7]} />
        <meshStandardMaterial color={c} roughness={0.9} flatShading />
      </mesh>,
      <mesh key={`b${i}`} position={[0, y, -1.3]} rotation={[0, 0, Math.PI / 2]} castShadow={PROP_SHADOW}>
        <cylinderGeometry args={[0.15, 0.15, 3.5, 7]} />
        <meshStandardMaterial color={c} roughness={0.9} flatShading />
      </mesh>,
      <mesh key={`s${i}`} position={[0, y + 0.14, 0]} rotation={[Math.PI / 2, 0, 0]} castShadow={PROP_SHADOW}>
        <cylinderGeometry args={[0.15, 0.15, 3.1, 7]} />
        <meshStandardMaterial color={c} roughness={0.9} flatShading />
      </mesh>,
    );
  }
  return (
    <group>
      <Box at={[0, 0.12, 0]} size={[3.3, 0.24, 2.9]} color="#7d776b" />
      <Box at={[0, 1.3, 0]} size={[2.9, 2, 2.5]} color="#5e4129" />
      {logs.filter((_, i) => i % 3 !== 2)}
      <Prism w={3.9} h={1.7} d={3.5} y={2.3} color={roof === '#9a4b38' ? '#6a4a32' : roof} />
      <Box at={[0, 4.02, 0]} size={[0.16, 0.16, 3.7]} color="#3e2c1d" />
      <Chimney at={[0.95, -0.55]} />
      <Door z={1.3} frame="#7b2f24" />
      <Window at={[-0.95, 1.35, 1.3]} lit={lit} halted={halted} trim="#7b2f24" />
      <Window at={[0.95, 1.35, 1.3]} lit={lit} halted={halted} trim="#7b2f24" />
    </group>
  );
}

function RoundHouse({ roof, lit, halted }: { roof: string; lit: boolean; halted: boolean }) {
  return (
    <group>
      <mesh position={[0, 0.12, 0]} castShadow={PROP_SHADOW} receiveShadow>
        <cylinderGeometry args={[1.85, 1.85, 0.24, 16]} />
        <meshStandardMaterial color="#8a8274" roughness={0.9} flatShading />
      </mesh>
      <mesh position={[0, 0.99, 0]} castShadow={PROP_SHADOW} receiveShadow>
        <cylinderGeometry args={[1.62, 1.62, 1.5, 20]} />
        <meshStandardMaterial color="#ece4d2" roughness={0.9} />
      </mesh>
      {[0.5, 1.5].map((y) => (
        <mesh key={y} position={[0, y, 0]}>
          <cylinderGeometry args={[1.64, 1.64, 0.08, 20]} />
          <meshStandardMaterial color="#b9ad96" roughness={0.9} />
        </mesh>
      ))}
      <mesh position={[0, 1.78, 0]}>
        <cylinderGeometry args={[1.75, 1.75, 0.1, 20]} />
        <meshStandardMaterial color={roof} roughness={0.9} />
      </mesh>
      <mesh position={[0, 2.38, 0]} castShadow={PROP_SHADOW}>
        <coneGeometry args={[1.95, 1.2, 14, 1, true]} />
        <meshStandardMaterial color="#e2d8c2" roughness={0.9} flatShading side={2} />
      </mesh>
      <mesh position={[0, 2.98, 0]}>
        <cylinderGeometry args={[0.22, 0.3, 0.2, 10]} />
        <meshStandardMaterial color={roof} roughness={0.9} />
      </mesh>
      <mesh position={[0.1, 3.35, 0]}>
        <cylinderGeometry args={[0.08, 0.08, 0.7, 8]} />
        <meshStandardMaterial color="#3d3a34" roughness={0.6} />
      </mesh>
      <Door z={1.55} frame="#c96a2c" panel="#3e5f8a" />
      <Window at={[-1.1, 1.05, 1.18]} turn={-0.72} lit={lit} halted={halted} trim="#c96a2c" />
      <Window at={[1.1, 1.05, 1.18]} turn={0.72} lit={lit} halted={halted} trim="#c96a2c" />
    </group>
  );
}

function TimberHouse({ roof, wall, lit, halted }: { roof: string; wall: string; lit: boolean; halted: boolean }) {
  return (
    <group>
      <Box at={[0, 0.15, 0]} size={[3.3, 0.3, 2.9]} color="#7d776b" />
      <Box at={[0, 1.3, 0]} size={[3, 2, 2.6]} color={wall} />
      {[-1.45, -0.5, 0.5, 1.45].map((x) => (
        <Box key={x} at={[x, 1.3, 1.31]} size={[0.12, 2, 0.04]} color="#4b3a2b" />
      ))}
      <Box at={[0, 1.95, 1.32]} size={[3, 0.1, 0.04]} color="#4b3a2b" />
      <Prism w={3.9} h={1.6} d={3.4} y={2.3} color={roof} />
      <Chimney at={[0.9, -0.5]} />
      <Door z={1.32} frame="#4b3a2b" />
      <Window at={[-0.95, 1.45, 1.32]} lit={lit} halted={halted} trim={roof} />
      <Window at={[0.95, 1.45, 1.32]} lit={lit} halted={halted} trim={roof} />
    </group>
  );
}

export function CottageHouse({ slug, state, halted }: { slug: string; state: string; halted: boolean }) {
  const style = cottageStyle(slug);
  const h = fnvHash(slug);
  const palette = cottagePalette(slug);
  const lit = isLit(state);
  const busy = isBusy(state);
  return (
    <group>
      {style === 0 && <LogCabin roof={palette.roof} lit={lit} halted={halted} />}
      {style === 1 && <RoundHouse roof={palette.roof} lit={lit} halted={halted} />}
      {style === 2 && <TimberHouse roof={palette.roof} wall={palette.wall} lit={lit} halted={halted} />}
      <Smoke at={style === 1 ? [0.1, 3.7, 0] : [style === 0 ? 0.95 : 0.9, 4.45, style === 0 ? -0.55 : -0.5]} busy={() => busy} halted={halted} />
      <group position={[-2.15, 0, -0.2]} rotation={[0, Math.PI / 2, 0]}>
        {[0, 1, 2].map((i) => (
          <mesh key={i} position={[(i - 1) * 0.27, 0.13, 0]} rotation={[Math.PI / 2, 0, 0]}>
            <cylinderGeometry args={[0.13, 0.13, 1.1, 7]} />
            <meshStandardMaterial color={i % 2 ? '#5d3f28' : '#6b4a2f'} roughness={0.9} flatShading />
          </mesh>
        ))}
      </group>
      {h % 2 ? (
        <mesh position={[2.25, 0.45, 0.6]} castShadow={PROP_SHADOW}>
          <cylinderGeometry args={[0.38, 0.38, 0.8, 12]} />
          <meshStandardMaterial color="#b98a3a" metalness={0.6} roughness={0.4} />
        </mesh>
      ) : (
        <mesh position={[1.95, 0.36, 0.9]} castShadow={PROP_SHADOW}>
          <cylinderGeometry args={[0.28, 0.25, 0.72, 10]} />
          <meshStandardMaterial color="#7a5636" roughness={0.9} />
        </mesh>
      )}
      <group position={[-1.75, 0, -1.65]}>
        <Box at={[0, 1.7, 0]} size={[0.06, 3.4, 0.06]} color="#6b5238" />
        <mesh position={[0.5, 3.1, 0]}>
          <planeGeometry args={[1, 0.6]} />
          <meshStandardMaterial color={palette.roof} side={2} roughness={0.9} />
        </mesh>
      </group>
      <LanternPost at={[0.85, 0, 1.85]} halted={halted} />
      {!DRAW_SMALL && <DoorStones seed={h} />}
      {!DRAW_SMALL && <FlowerBorder seed={h} w={style === 1 ? 1.75 : 1.65} d={style === 1 ? 1.75 : 1.45} />}
    </group>
  );
}

export function MayorsHouse({ slug, state, halted }: { slug: string; state: string; halted: boolean }) {
  const palette = cottagePalette(slug);
  const lit = isLit(state);
  return (
    <group>
      <Box at={[0, 0.2, 0]} size={[6.8, 0.4, 5.4]} color="#7a746a" />
      <Box at={[0, 1.95, 0]} size={[6.4, 3.1, 5]} color="#d9ccae" />
      {[-2.9, -1, 1, 2.9].map((x) => (
        <Box key={x} at={[x, 1.95, 2.52]} size={[0.2, 3.1, 0.06]} color="#4b3a2b" />
      ))}
      <Prism w={7} h={2.4} d={5.2} y={3.5} color={palette.roof === '#6f7d4f' ? '#5d6b7a' : '#7b3f31'} />
      <Box at={[0, 1.4, 2.52]} size={[1.4, 2, 0.06]} color="#45301f" />
      <LitGlass at={[-2.2, 2.1, 2.53]} size={0.9} lit={lit} halted={halted} />
      <LitGlass at={[2.2, 2.1, 2.53]} size={0.9} lit={lit} halted={halted} />
      <group position={[-2.3, 0, -1.2]}>
        <Box at={[0, 3.5, 0]} size={[2, 7, 2]} color="#cbbd9c" />
        <LitGlass at={[0, 5.9, 1.01]} size={0.7} lit={lit} halted={halted} />
        <mesh position={[0, 8.4 + 1.1, 0]} rotation={[0, Math.PI / 4, 0]} castShadow={PROP_SHADOW}>
          <coneGeometry args={[1.75, 2.2, 4]} />
          <meshStandardMaterial color="#5d6b7a" roughness={0.9} flatShading />
        </mesh>
        <Box at={[0, 11.3, 0]} size={[0.06, 1.8, 0.06]} color="#3e2c1d" />
        <mesh position={[0.7, 11.7, 0]}>
          <planeGeometry args={[1.4, 0.8]} />
          <meshStandardMaterial color="#8e3b2d" side={2} roughness={0.9} />
        </mesh>
      </group>
      <LanternPost at={[-1.3, 0, 3]} halted={halted} />
      <LanternPost at={[1.3, 0, 3]} halted={halted} />
      <Smoke at={[1.8, 5.9, -1]} busy={() => isBusy(state)} halted={halted} />
      {!DRAW_SMALL && <FlowerBorder seed={fnvHash(slug) + 5} w={3.45} d={2.75} />}
    </group>
  );
}

function Annex({ slug, side, state, halted }: { slug: string; side: 1 | -1; state: string; halted: boolean }) {
  return (
    <group>
      <group position={[3.9 * side, 0, -0.9]} rotation={[0, -0.35 * side, 0]} scale={0.78}>
        <CottageHouse slug={slug} state={state} halted={halted} />
      </group>
      <group position={[2.15 * side, 0, -0.55]} rotation={[0, -0.17 * side, 0]}>
        <Box at={[0, 0.05, 0]} size={[1.6, 0.1, 1.1]} color="#8b6a44" />
        {[[-0.7, -0.45], [0.7, -0.45], [-0.7, 0.45], [0.7, 0.45]].map(([x, z]) => (
          <Box key={`${x},${z}`} at={[x, 0.7, z]} size={[0.08, 1.3, 0.08]} color="#5a4330" />
        ))}
        <Box at={[0, 1.45, -0.3]} size={[1.8, 0.06, 0.7]} color="#7a4f3c" rot={0} />
        <Box at={[0, 1.45, 0.3]} size={[1.8, 0.06, 0.7]} color="#7a4f3c" rot={0} />
      </group>
    </group>
  );
}

export function RisingScaffold({ big }: { big: boolean }) {
  const [l, h, d] = big ? [7.4, 9, 6.2] : [4, 4.4, 3.6];
  const levels = big ? [2.2, 4.4, 6.6] : [1.5, 3];
  const poles: ReactNode[] = [];
  for (const x of [-l / 2, 0, l / 2])
    for (const z of [-d / 2, d / 2]) poles.push(<Box key={`${x},${z}`} at={[x, h / 2, z]} size={[0.1, h, 0.1]} color="#7a5a38" />);
  return (
    <group>
      {poles}
      {levels.map((y) =>
        [-d / 2, d / 2].map((z) => <Box key={`${y},${z}`} at={[0, y, z]} size={[l, 0.08, 0.5]} color="#9c7a4c" />),
      )}
      <Box at={[l / 2 + 0.6, 0.25, 0]} size={[0.6, 0.5, 0.6]} color="#b9b2a4" />
    </group>
  );
}

function SelectionRing({ r }: { r: number }) {
  const mat = useRef<MeshBasicMaterial>(null);
  useFrame(() => {
    if (mat.current) mat.current.opacity = 0.55 + 0.35 * Math.sin(2.4 * windClock.time);
  });
  return (
    <mesh position={[0, 0.08, 0]} rotation={[-Math.PI / 2, 0, 0]} raycast={() => null}>
      <ringGeometry args={[r, r + 0.28, 64]} />
      <meshBasicMaterial ref={mat} color={[0.6, 2.2, 0.7]} toneMapped={false} transparent opacity={0.55} />
    </mesh>
  );
}

export interface CottageProps {
  agent: AgentView;
  spot: { x: number; z: number; rot: number };
  selected: boolean;
  riseStart: number | null;
  tags: boolean;
  halted: boolean;
}

// The seconds since a rise began by the page's clock, 99 without one.
export const riseAge = (start: number | null) => (start == null ? 99 : (Date.now() - start) / 1000);

// The handlers of a house the person picks with a click: `pick` on the click and a pointer over it,
// neither while something is being placed.
function picked(pick: () => void) {
  const hover = (on: boolean) => () => {
    if (placementFlag.active) return;
    document.body.style.cursor = on ? 'pointer' : '';
  };
  return {
    onClick: (e: ThreeEvent<MouseEvent>) => {
      if (placementFlag.active) return;
      e.stopPropagation();
      pick();
    },
    onPointerOver: hover(true),
    onPointerOut: hover(false),
  };
}

export function Cottage({ agent, spot, selected, riseStart, tags, halted }: CottageProps) {
  const house = useRef<Group>(null);
  const scaffold = useRef<Group>(null);
  const offHalted = halted || agent.state === 'halted';
  useFrame(() => {
    const a = riseAge(riseStart);
    if (house.current) house.current.scale.y = riseScale(a);
    if (scaffold.current) scaffold.current.visible = a < SCAFFOLD_SECONDS;
  });
  const lines = tagLines(agent);
  const merged = annexes(agent.merged);
  return (
    <group position={[spot.x, 0, spot.z]} rotation={[0, spot.rot, 0]}>
      <group ref={house} scale={[1, riseScale(riseAge(riseStart)), 1]} {...picked(() => useStore.getState().select(agent.id))}>
        {agent.is_mayor ? (
          <MayorsHouse slug={agent.slug} state={agent.state} halted={offHalted} />
        ) : (
          <>
            <CottageHouse slug={agent.slug} state={agent.state} halted={offHalted} />
            {merged.map((m) => (
              <Annex key={m.slug} slug={m.slug} side={m.side} state={agent.state} halted={offHalted} />
            ))}
          </>
        )}
      </group>
      <group ref={scaffold} visible={riseAge(riseStart) < SCAFFOLD_SECONDS}>
        <RisingScaffold big={agent.is_mayor} />
      </group>
      {selected && <SelectionRing r={agent.is_mayor ? 5.6 : 3.4} />}
      {tags && (
        <Html position={[0, agent.is_mayor ? 10.4 : 5.2, 0]} center className="nametag-host">
          <div className={selected ? 'nametag sel' : 'nametag'} data-agent={agent.id} onClick={() => useStore.getState().select(agent.id)}>
            {lines.name}
            {lines.home && <div className="home">HOME</div>}
            {lines.activity && <div className="act">{lines.activity}</div>}
          </div>
        </Html>
      )}
    </group>
  );
}

// The path from the green to a house's door, wherever the house stands.
export function PlotPath({ site }: { site: HouseSite }) {
  const curve = useMemo(() => sitePath(site), [site]);
  const plot = site.plot;
  const geometry = useMemo(() => groundStrip(curve, 1.5, 48, 0.04), [curve]);
  const stones = useMemo(() => {
    const p = new Vector3(), t = new Vector3();
    return pathStones(plot, curve.getLength()).map((s) => {
      curve.getPointAt(s.u, p);
      curve.getTangentAt(s.u, t);
      return { at: [p.x - t.z * s.d, 0.06, p.z + t.x * s.d] as [number, number, number], scale: [1.6 * s.s, 0.4, s.s] as [number, number, number], turn: s.turn };
    });
  }, [plot, curve]);
  return (
    <>
      <mesh geometry={geometry} receiveShadow raycast={() => null}>
        <meshStandardMaterial color="#c4a571" roughness={1} />
      </mesh>
      {!DRAW_SMALL && <Instances items={stones} geometry={<boxGeometry args={[1, 0.25, 1]} />} colour="#a89a80" />}
    </>
  );
}

export function EmptyPlot({ plot }: { plot: number }) {
  const s = plotSpot(plot);
  return (
    <group position={[s.x, 0, s.z]} rotation={[0, s.rot, 0]}>
      <mesh position={[0, 0.03, 0]} rotation={[-Math.PI / 2, 0, 0]} receiveShadow>
        <planeGeometry args={[3.6, 3.2]} />
        <meshStandardMaterial color="#6b583e" roughness={1} />
      </mesh>
      {[-1.8, -0.9, 0, 0.9, 1.8].flatMap((x) =>
        [-1.6, 1.6].map((z) => <Box key={`${x},${z}`} at={[x, 0.35, z]} size={[0.1, 0.7, 0.1]} color="#6b5238" />),
      )}
      {[-1.6, 1.6].map((z) => (
        <Box key={`r${z}`} at={[0, 0.5, z]} size={[3.7, 0.06, 0.05]} color="#6b5238" />
      ))}
    </group>
  );
}

// A cottage that waits to be placed: surveyor's pegs and a line on its plot, no house, path or
// villager. Its tag, or the pegs, start placing it.
export function CottageSite({ agent, selected, tags }: { agent: AgentView; selected: boolean; tags: boolean }) {
  const s = plotSpot(agent.plot);
  const placeIt = () => {
    useStore.getState().select(agent.id);
    send(PLACE_COTTAGE, { agentId: agent.id });
  };
  const corners: Array<[number, number]> = [[-1.6, -1.4], [1.6, -1.4], [1.6, 1.4], [-1.6, 1.4]];
  return (
    <group position={[s.x, 0, s.z]} rotation={[0, s.rot, 0]}>
      <group {...picked(placeIt)}>
        {corners.map(([x, z]) => (
          <Box key={`${x},${z}`} at={[x, 0.45, z]} size={[0.12, 0.9, 0.12]} color="#d8c9a3" />
        ))}
        {[-1.4, 1.4].map((z) => (
          <Box key={`x${z}`} at={[0, 0.7, z]} size={[3.2, 0.03, 0.03]} color="#efe6cf" />
        ))}
        {[-1.6, 1.6].map((x) => (
          <Box key={`z${x}`} at={[x, 0.7, 0]} size={[0.03, 0.03, 2.8]} color="#efe6cf" />
        ))}
        <Box at={[-1.35, 0.78, -1.4]} size={[0.45, 0.28, 0.02]} color="#c0462f" />
      </group>
      {selected && <SelectionRing r={2.4} />}
      {tags && (
        <Html position={[0, 2.6, 0]} center className="nametag-host">
          <div className={selected ? 'nametag site sel' : 'nametag site'} data-site={agent.id} onClick={placeIt}>
            {tagLines(agent).name}
            <div className="act">Place it</div>
          </div>
        </Html>
      )}
    </group>
  );
}

const place = new Object3D();

function Instances({ items, geometry, colour }: { items: Array<{ at: [number, number, number]; scale: [number, number, number]; turn: number; colour?: string }>; geometry: ReactNode; colour: string }) {
  const ref = useRef<InstancedMesh>(null);
  useLayoutEffect(() => {
    const m = ref.current;
    if (!m) return;
    const c = new Color();
    items.forEach((it, i) => {
      place.position.set(...it.at);
      place.rotation.set(0, it.turn, 0);
      place.scale.set(...it.scale);
      place.updateMatrix();
      m.setMatrixAt(i, place.matrix);
      if (it.colour) m.setColorAt(i, c.set(it.colour));
    });
    m.instanceMatrix.needsUpdate = true;
    if (m.instanceColor) m.instanceColor.needsUpdate = true;
  }, [items]);
  return (
    <instancedMesh ref={ref} args={[undefined, undefined, items.length]} castShadow raycast={() => null}>
      {geometry}
      <meshStandardMaterial color={items.some((i) => i.colour) ? '#ffffff' : colour} roughness={0.9} flatShading />
    </instancedMesh>
  );
}

export function FlowerBorder({ seed, w, d }: { seed: number; w: number; d: number }) {
  const { flowers, tufts } = useMemo(() => flowerBorder(seed, w, d), [seed, w, d]);
  const heads = useMemo(() => flowers.map((f) => ({ at: [f.x, f.size, f.z] as [number, number, number], scale: [0.07, 0.07, 0.07] as [number, number, number], turn: 0, colour: FLOWER_COLOURS[f.colour] })), [flowers]);
  const stems = useMemo(() => flowers.map((f) => ({ at: [f.x, f.size / 2, f.z] as [number, number, number], scale: [0.015, f.size, 0.015] as [number, number, number], turn: 0 })), [flowers]);
  const grass = useMemo(() => tufts.map((t) => ({ at: [t.x, 0.08 * t.size, t.z] as [number, number, number], scale: [0.14 * t.size, 0.16 * t.size, 0.14 * t.size] as [number, number, number], turn: t.turn })), [tufts]);
  return (
    <>
      <Instances items={heads} geometry={<icosahedronGeometry args={[1, 0]} />} colour="#ffffff" />
      <Instances items={stems} geometry={<boxGeometry args={[1, 1, 1]} />} colour="#4f7a34" />
      <Instances items={grass} geometry={<coneGeometry args={[1, 1, 4]} />} colour="#4f7a34" />
    </>
  );
}

export function DoorStones({ seed }: { seed: number }) {
  const stones = useMemo(() => doorStones(seed), [seed]);
  return (
    <>
      {stones.map((s, k) => (
        <mesh key={k} position={[s.x, 0.04, s.z]} rotation={[0, s.turn, 0]} receiveShadow raycast={() => null}>
          <boxGeometry args={[s.width, 0.06, 0.44]} />
          <meshStandardMaterial color="#c2b597" roughness={0.9} flatShading />
        </mesh>
      ))}
    </>
  );
}
