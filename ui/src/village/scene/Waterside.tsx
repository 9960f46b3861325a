// Boats, ships, the lighthouse, the settlement's dock and an island's harbour pier.

import { useFrame } from '@react-three/fiber';
import { useMemo, useRef } from 'react';
import { AdditiveBlending, BufferGeometry, DoubleSide, Float32BufferAttribute, type Group, type MeshBasicMaterial } from 'three';
import { boatBob, hullPoints, lighthouseLight, reedClumps } from '../world/buildings';
import { skyState } from '../world/sky';
import { WATER_LEVEL } from '../world/river';
import { Barrel, Box, C, Cone, Crate, Cyl, Glow, Mat, Roof, surfaceDefines, type V3 } from './parts';
import { frameStep, windClock } from './wind';

const hulls = new Map<string, BufferGeometry>();

// The hull grid as a surface: quads between neighbouring stations and section steps.
function hullGeometry(length: number, width: number, depth: number, scale: V3 = [1, 1, 1]): BufferGeometry {
  const key = `${length},${width},${depth},${scale.join(',')}`;
  const hit = hulls.get(key);
  if (hit) return hit;
  const pts = hullPoints(length, width, depth);
  const pos: number[] = [];
  for (const p of pts) pos.push(p[0] * scale[0], p[1] * scale[1], p[2] * scale[2]);
  const index: number[] = [];
  for (let i = 0; i < 24; i++) {
    for (let j = 0; j < 12; j++) {
      const a = i * 13 + j, b = a + 13;
      index.push(a, b, a + 1, b, b + 1, a + 1);
    }
  }
  const g = new BufferGeometry();
  g.setAttribute('position', new Float32BufferAttribute(pos, 3));
  g.setIndex(index);
  g.computeVertexNormals();
  hulls.set(key, g);
  return g;
}

function Hull({ length, width, depth, colour }: { length: number; width: number; depth: number; colour: string }) {
  const outer = hullGeometry(length, width, depth);
  const inner = hullGeometry(length, width, depth, [0.985, 0.97, 0.94]);
  return (
    <group>
      <mesh geometry={outer} castShadow receiveShadow>
        <meshStandardMaterial color={colour} roughness={0.7} side={DoubleSide} />
      </mesh>
      <mesh geometry={inner} position={[0, 0.01, 0]}>
        <meshStandardMaterial color="#a8834f" roughness={0.9} side={DoubleSide} defines={surfaceDefines('wood')} />
      </mesh>
    </group>
  );
}

// Bobs its children on the water: rise, roll and pitch.
function Bobbing({ phase, ship, at, rot, children }: { phase: number; ship?: boolean; at?: V3; rot?: number; children: React.ReactNode }) {
  const g = useRef<Group>(null);
  useFrame(() => {
    if (!g.current) return;
    const b = boatBob(windClock.time, phase, ship);
    g.current.position.y = (at?.[1] ?? 0) + b.rise;
    g.current.rotation.set(b.roll, rot ?? 0, b.pitch);
  });
  return (
    <group ref={g} position={at} rotation={[0, rot ?? 0, 0]}>
      {children}
    </group>
  );
}

// A rowing boat: hull, lining, two thwarts, a transom and two oars.
export function BoatBody({ colour }: { colour: string }) {
  return (
    <group>
      <Hull length={3} width={1.15} depth={0.5} colour={colour} />
      {[-0.45, 0.4].map((x) => (
        <Box key={x} at={[x, -0.12, 0]} size={[0.18, 0.05, 1.0]} color="#a8834f" surf="wood" />
      ))}
      <Box at={[-1.48, -0.15, 0]} size={[0.05, 0.4, 0.9]} color={colour} />
      {[1, -1].map((s) => (
        <Box key={s} at={[0, 0.02, s * 0.45]} rot={[0, s * 0.2, 0]} size={[2.4, 0.04, 0.07]} color="#c9a978" />
      ))}
    </group>
  );
}

export function Boat({ colour, phase, at, rot }: { colour: string; phase: number; at?: V3; rot?: number }) {
  return (
    <Bobbing phase={phase} at={at} rot={rot}>
      <BoatBody colour={colour} />
    </Bobbing>
  );
}

// A ship with a deck, a mast, a boom and a furled sail, floating above the water level.
export function Ship({ colour, phase, at = [0, 0, 0], rot }: { colour: string; phase: number; at?: V3; rot?: number }) {
  return (
    <Bobbing phase={phase} ship at={[at[0], at[1] + WATER_LEVEL + 0.35, at[2]]} rot={rot}>
      <Hull length={5.2} width={1.9} depth={0.9} colour={colour} />
      <Box at={[0, -0.05, 0]} size={[4.2, 0.06, 1.5]} color="#a8834f" surf="wood" />
      <Cyl at={[0.3, 2.7, 0]} r={0.08} r2={0.1} h={5.4} seg={8} color={C.timber} />
      <Cyl at={[-0.9, 1.1, 0]} rot={[0, 0, Math.PI / 2]} r={0.06} h={2.6} seg={6} color={C.timber} />
      <Cyl at={[-0.9, 1.25, 0]} rot={[0, 0, Math.PI / 2]} r={0.16} h={2.4} seg={8} color="#e6dcc3" />
    </Bobbing>
  );
}

export function Lighthouse() {
  const beams = useRef<Group>(null);
  const mats = useRef<Array<MeshBasicMaterial | null>>([]);
  useFrame((_, dt) => {
    const l = lighthouseLight(skyState.night);
    if (beams.current) {
      beams.current.rotation.y += 0.9 * frameStep(dt);
      beams.current.visible = l.beams;
    }
    for (const m of mats.current) if (m) m.opacity = l.beam;
  });
  return (
    <group>
      {Array.from({ length: 6 }, (_, k) => {
        const a = (k / 6) * 2 * Math.PI + 0.4;
        return (
          <mesh key={k} position={[Math.cos(a) * 2.9, 0.3, Math.sin(a) * 2.9]} scale={[1, 0.6, 0.9]} castShadow>
            <dodecahedronGeometry args={[0.7, 0]} />
            <Mat color="#77736b" flat />
          </mesh>
        );
      })}
      <Cyl at={[0, 0.4, 0]} r={2.7} h={0.8} seg={16} color={C.greyStone} surf="stone" />
      <Cyl at={[0, 5.3, 0]} r={1.1} r2={1.6} h={9} seg={16} color="#ece6da" surf="plaster" />
      {[3.2, 6.6].map((y) => (
        <Cyl key={y} at={[0, y, 0]} r={1.6 - (0.5 * (y - 0.8)) / 9 + 0.02} h={0.7} seg={16} color="#a8362c" />
      ))}
      <Cyl at={[0, 9.9, 0]} r={1.45} h={0.2} seg={16} color={C.iron} />
      <mesh position={[0, 10.75, 0]}>
        <cylinderGeometry args={[0.95, 0.95, 1.5, 12]} />
        <meshStandardMaterial color="#fff2c4" transparent opacity={0.85} />
      </mesh>
      <LanternGlow />
      <Cone at={[0, 12.1, 0]} r={1.2} h={1.2} color="#a8362c" />
      <group ref={beams} position={[0, 10.75, 0]}>
        {[1, -1].map((s, i) => (
          <mesh key={s} position={[s * 14, 0, 0]} rotation={[0, 0, (s * Math.PI) / 2]}>
            <coneGeometry args={[2.6, 28, 16, 1, true]} />
            <meshBasicMaterial ref={(m) => (mats.current[i] = m)} color="#ffe6a8" transparent opacity={0} blending={AdditiveBlending} side={DoubleSide} depthWrite={false} />
          </mesh>
        ))}
      </group>
    </group>
  );
}

function LanternGlow() {
  return <Glow at={[0, 10.75, 0]} size={[1.2, 0.9, 1.2]} color="#ffd27a" glow={(n) => lighthouseLight(n).glow} />;
}

function NetRack({ at = [0, 0, 0], rot }: { at?: V3; rot?: number }) {
  return (
    <group position={at} rotation={[0, rot ?? 0, 0]}>
      {[-1.1, 1.1].map((x) => (
        <Cyl key={x} at={[x, 0.9, 0]} r={0.05} h={1.8} seg={6} color={C.timber} />
      ))}
      <Cyl at={[0, 1.75, 0]} rot={[0, 0, Math.PI / 2]} r={0.04} h={2.3} seg={6} color={C.timber} />
      <mesh position={[0, 1.1, 0]}>
        <planeGeometry args={[2.1, 1.2, 10, 6]} />
        <meshStandardMaterial color="#3a3a30" wireframe side={DoubleSide} />
      </mesh>
      {Array.from({ length: 8 }, (_, k) => (
        <mesh key={k} position={[-0.95 + (k * 1.9) / 7, 0.52, 0.02]}>
          <sphereGeometry args={[0.06, 6, 4]} />
          <Mat color="#c47a3a" />
        </mesh>
      ))}
    </group>
  );
}
export { NetRack as FishingNetRack };

// A pier along +x from the origin: boards every 0.3 (every third darker), side beams, pairs of piles
// every 1.4 down past the water, two end posts.
export function Pier({ length, deck, water, width = 1.6, head }: { length: number; deck: number; water: number; width?: number; head?: boolean }) {
  const boards = Math.floor(length / 0.3);
  const piles = Math.floor(length / 1.4) + 1;
  const pileH = deck - water + 1.2;
  return (
    <group>
      {Array.from({ length: boards }, (_, k) => (
        <Box key={k} at={[0.15 + k * 0.3, deck, 0]} size={[0.27, 0.06, width]} color={k % 3 === 2 ? '#6f5536' : C.plank} surf="wood" />
      ))}
      {[1, -1].map((s) => (
        <Box key={s} at={[length / 2, deck - 0.1, (s * width) / 2]} size={[length, 0.12, 0.1]} color={C.timber} />
      ))}
      {Array.from({ length: piles }, (_, k) =>
        [1, -1].map((s) => <Cyl key={`${k}${s}`} at={[0.2 + k * 1.4, deck - pileH / 2, (s * width) / 2]} r={0.09} h={pileH} seg={6} color={C.darkWood} />),
      )}
      {[1, -1].map((s) => (
        <Cyl key={s} at={[length - 0.1, deck + 0.4, (s * width) / 2]} r={0.08} h={0.8} seg={6} color={C.darkWood} />
      ))}
      {head && (
        <group position={[length + 0.8, 0, 0]}>
          <Box at={[0, deck, 0]} size={[1.6, 0.06, 4]} color={C.plank} surf="wood" />
          {[-1.8, 0, 1.8].map((z) =>
            [-0.6, 0.6].map((x) => <Cyl key={`${x}${z}`} at={[x, deck - pileH / 2, z]} r={0.09} h={pileH} seg={6} color={C.darkWood} />),
          )}
        </group>
      )}
    </group>
  );
}

// The settlement's dock: a river dock on the bank, or a pond dock with its own pond.
export function Dock({ level, river }: { level: number; river: boolean }) {
  const length = river ? 7 : 3.6;
  const water = river ? WATER_LEVEL : 0.02;
  const deck = 0.25;
  const reeds = useMemo(() => (river ? [] : reedClumps()), [river]);
  const head = river && level >= 2;
  const pondX = length + 1.2;
  return (
    <group>
      {!river && (
        <group position={[pondX, 0, 0]}>
          <mesh position={[0, 0.01, 0]} rotation={[-Math.PI / 2, 0, 0]} receiveShadow>
            <circleGeometry args={[5.4, 32]} />
            <Mat color="#5a4a32" />
          </mesh>
          <mesh position={[0, water, 0]} rotation={[-Math.PI / 2, 0, 0]}>
            <circleGeometry args={[4.8, 32]} />
            <meshStandardMaterial color="#2d4a54" roughness={0.12} metalness={0.3} transparent opacity={0.94} />
          </mesh>
          {reeds.map(({ a, r }, k) => (
            <group key={k} position={[Math.cos(a) * r, 0, Math.sin(a) * r]}>
              {[-0.08, 0, 0.08].map((o, i) => (
                <Cyl key={o} at={[o, 0.45 + i * 0.08, o * 0.6]} r={0.015} r2={0.03} h={0.9 + i * 0.16} seg={4} color="#6f8a3e" />
              ))}
            </group>
          ))}
        </group>
      )}
      <Pier length={length} deck={deck} water={water} head={head} />
      <Boat colour="#3e5f8a" phase={0} at={[length + (head ? 2.4 : 0.8), water + 0.2, head ? 0 : 1.6]} rot={Math.PI / 2} />
      {level >= 2 && <Boat colour="#8a3a2c" phase={1.3} at={river ? [length + 0.8, water + 0.2, 2.8] : [length * 0.5, water + 0.2, -1.9]} />}
      <NetRack at={[1.2, 0, -1.8]} />
      <group position={[length * 0.6, deck + 0.03, 0.35]}>
        <Cyl at={[0, 0.18, 0]} r={0.3} r2={0.25} h={0.36} color="#7a5636" />
        {[0, 1, 2].map((k) => (
          <mesh key={k} position={[-0.1 + k * 0.1, 0.38, 0]} rotation={[0, k, Math.PI / 2]}>
            <capsuleGeometry args={[0.04, 0.18, 2, 6]} />
            <Mat color="#a8743c" />
          </mesh>
        ))}
      </group>
      <Barrel at={[length * 0.35, deck + 0.03, -0.4]} />
      <Crate at={[0.6, 0, 1.4]} s={0.55} />
      {level >= 3 && (
        <group position={[-2.2, 0, 0]}>
          {[-1, 1].map((x) =>
            [-1, 1].map((z) => <Cyl key={`${x}${z}`} at={[x * 1.2, 1, z * 1.1]} r={0.08} h={2} seg={6} color={C.timber} />),
          )}
          <Box at={[0, 1, -1.1]} size={[2.5, 2, 0.08]} color={C.plank} surf="wood" />
          <Roof w={3} d={2.8} h={0.9} base={2} color={C.slate} />
          {[0, 1, 2].map((k) => (
            <Cyl key={k} at={[0, 0.2 + k * 0.32, -0.3 + (k % 2) * 0.15]} rot={[0, 0, Math.PI / 2]} r={0.16} h={1.6} seg={8} color="#7a5636" />
          ))}
        </group>
      )}
    </group>
  );
}

// An island settlement's harbour: quay, harbour master's house, a long pier with two ships and a
// rowing boat, and the lighthouse at its end. The pier runs out along the spot's front (+z).
export function HarbourPier({ ground }: { ground: number }) {
  const d = WATER_LEVEL + 0.85;
  const top = Math.max(ground, d) + 0.1;
  return (
    <group>
      <Box at={[0, top - 0.7, 0]} size={[14, 1.4, 7]} color={C.greyStone} surf="stone" />
      <group position={[-3.5, top, -1]}>
        <Box at={[0, 1.2, 0]} size={[3.6, 2.4, 3]} color="#ddd2bd" surf="plaster" />
        <Roof w={4} d={3.4} h={1.4} base={2.4} color="#9a4b38" />
        <Glow at={[0.9, 1.4, 1.53]} size={[0.5, 0.5, 0.05]} color="#ffb35a" glow={(n) => 0.2 + 2.4 * n} />
        <Box at={[-0.6, 0.75, 1.53]} size={[0.8, 1.5, 0.06]} color={C.darkWood} />
      </group>
      <group position={[2.5, top, -2]}>
        <NetRack />
      </group>
      <Barrel at={[4.5, top, 1.5]} />
      <Barrel at={[5.2, top, 1.0]} />
      <group position={[0, 0, 3.5]} rotation={[0, -Math.PI / 2, 0]}>
        <Pier length={24} deck={d} water={WATER_LEVEL - 1} width={2.6} />
        {[6, 18].map((x) => (
          <Cyl key={x} at={[x, d + 0.25, 1.2]} r={0.14} h={0.5} seg={8} color={C.iron} />
        ))}
        <Ship colour="#2f4f7a" phase={0} at={[9, 0, 3]} />
        <Ship colour="#7a3a2f" phase={1.7} at={[17, 0, 3]} />
        <Boat colour="#3e6a4a" phase={0.6} at={[12, WATER_LEVEL + 0.2, -2.6]} />
        <group position={[26.5, WATER_LEVEL - 0.5, 0]}>
          <Lighthouse />
        </group>
      </group>
    </group>
  );
}
