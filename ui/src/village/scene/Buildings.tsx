// The building model of every built kind, each in its own small group facing +z. Moving parts change
// transforms or material values every frame; nothing is rebuilt while it moves.

import { useFrame } from '@react-three/fiber';
import { useMemo, useRef } from 'react';
import { DoubleSide, Shape, type Group } from 'three';
import { coalGlow, ovenGlow, orchardFruit, orchardTrees, shellSpots, type BuildingKind } from '../world/buildings';
import { skyState } from '../world/sky';
import { crownGeometry } from './trees';
import { Awning, Ball, Barrel, Box, Bunting, C, CartWheel, Chimney, Cone, Crate, Cyl, Door, Glow, Hoist, House, LanternPost, Loaf, Mat, PicketFence, PlankStack, Roof, Sack, Smoke, Spin, windowGlow } from './parts';
import { BoatBody, Lighthouse } from './Waterside';
import { RoundTower } from './Castle';
import { windClock } from './wind';

export interface BuildingProps {
  halted: boolean;
  finds: number;
  festival: boolean;
}

const busyUnlessHalted = () => true;

function Quarry({ halted }: BuildingProps) {
  void halted;
  return (
    <group>
      <group position={[-1.2, 0, -0.6]}>
        <Box at={[0, 1.15, 0]} size={[2.8, 2.3, 2.2]} color="#9a9284" surf="stone" />
        <Box at={[0, 2.45, 0]} rot={[0.18, 0, 0]} size={[3.1, 0.14, 2.6]} color={C.slate} surf="roof" />
        <Door at={[0.5, 0, 1.12]} />
        <Box at={[-0.7, 1.3, 1.12]} size={[0.5, 0.45, 0.05]} color="#1c1a17" />
      </group>
      <Box at={[1.6, 0.35, 1.2]} size={[1, 0.7, 0.8]} color="#b6af9f" surf="stone" />
      <Cyl at={[1.6, 0.8, 1.2]} rot={[0, 0, 1.2]} r={0.05} h={0.6} seg={5} color={C.plank} />
      <group position={[1.8, 0, -1.2]}>
        <Box at={[0, 0.06, 0]} size={[2.2, 0.12, 1.2]} color={C.plank} surf="wood" />
        {Array.from({ length: 8 }, (_, k) => (
          <Box key={k} at={[-0.76 + (k % 3) * 0.76, 0.32 + Math.floor(k / 3) * 0.42, 0]} size={[0.74, 0.4, 0.48]} color={k % 2 ? '#b6af9f' : '#c4bdae'} surf="stone" />
        ))}
      </group>
      <Hoist h={3.6} at={[-0.2, 0, 2.2]} />
      {Array.from({ length: 14 }, (_, k) => (
        <Box key={k} at={[Math.cos(k * 2.4) * (1 + (k % 4) * 0.5) + 0.6, 0.05, Math.sin(k * 2.4) * (1 + (k % 4) * 0.5) + 0.8]} rot={[0, k, 0]} size={[0.18, 0.1, 0.14]} color="#b6af9f" />
      ))}
    </group>
  );
}

function CarpentersBench({ halted }: BuildingProps) {
  return (
    <group>
      {[-2.1, 0, 2.1].map((x) =>
        [-1.2, 1.2].map((z) => <Cyl key={`${x}${z}`} at={[x, 1.3, z]} r={0.09} h={2.6} seg={6} color={C.timber} surf="wood" />),
      )}
      <Roof w={2.9} d={4.6} h={1} base={2.6} color="#6a5a48" rot={[0, Math.PI / 2, 0]} />
      <Box at={[-0.8, 0.45, 0]} size={[1.8, 0.9, 0.7]} color={C.plank} surf="wood" />
      <Cyl at={[-0.8, 1.05, 0]} rot={[0, 0, Math.PI / 2]} r={0.22} h={1.6} seg={10} color="#7a5636" />
      <Spin rate={14} still={halted} at={[-0.2, 1.0, 0]}>
        <Cyl rot={[Math.PI / 2, 0, 0]} r={0.45} h={0.03} seg={20} color="#d4d7da" metal={0.8} rough={0.35} />
      </Spin>
      <mesh position={[-0.3, 0.12, 0.8]} castShadow>
        <coneGeometry args={[0.5, 0.3, 10]} />
        <Mat color="#d8c08a" />
      </mesh>
      <PlankStack count={5} length={2.2} at={[0.3, 0, -1.6]} />
      <group position={[1.4, 0, 0.3]}>
        <Cyl at={[0, 0.7, 0]} rot={[Math.PI / 2, 0, 0]} r={0.38} h={1.2} seg={14} color="#3d4a3e" metal={0.3} rough={0.5} />
        {[-0.35, 0.35].map((z) => (
          <Cyl key={z} at={[0, 0.7, z]} rot={[Math.PI / 2, 0, 0]} r={0.4} h={0.06} seg={14} color="#b08a3c" metal={0.6} rough={0.4} />
        ))}
        <Cyl at={[0, 1.5, -0.45]} r={0.08} h={1} seg={8} color={C.iron} />
        <Spin rate={3} still={halted} at={[0.5, 0.6, 0.7]}>
          <CartWheel r={0.4} />
        </Spin>
        <Smoke at={[0, 2.1, -0.45]} busy={busyUnlessHalted} halted={halted} />
      </group>
      <Box at={[0.6, 0.85, 0.45]} rot={[0, 0, 0.12]} size={[1.2, 0.03, 0.08]} color="#2e2a24" />
      {Array.from({ length: 6 }, (_, k) => (
        <Cyl key={k} at={[2.6, 0.2 + Math.floor(k / 3) * 0.34, -0.7 + (k % 3) * 0.36 + Math.floor(k / 3) * 0.18]} rot={[Math.PI / 2, 0, 0]} r={0.17} h={1.6} seg={8} color="#7a5636" />
      ))}
    </group>
  );
}

function Sail({ length }: { length: number }) {
  return (
    <group>
      <Box at={[0, length / 2, 0]} size={[0.1, length, 0.08]} color={C.timber} surf="wood" />
      {Array.from({ length: 6 }, (_, k) => (
        <Box key={k} at={[0.28, 0.35 + (k * (length - 0.5)) / 5, 0]} size={[0.56, 0.04, 0.05]} color={C.timber} />
      ))}
      <Box at={[0.55, length / 2 + 0.15, 0]} size={[0.04, length - 0.3, 0.05]} color={C.timber} />
      <mesh position={[0.28, length / 2 + 0.15, -0.02]}>
        <planeGeometry args={[0.52, length - 0.4]} />
        <meshStandardMaterial color="#e1d6bd" side={DoubleSide} roughness={0.9} />
      </mesh>
    </group>
  );
}
export { Sail as SailFrame };

function FlourMill(_: BuildingProps) {
  return (
    <group>
      <Cyl at={[0, 0.25, 0]} r={2.2} h={0.5} seg={16} color={C.greyStone} surf="stone" />
      <Cyl at={[0, 3.1, 0]} r={1.2} r2={1.85} h={5.2} seg={16} color={C.plaster} surf="plaster" />
      <Cyl at={[0, 5.8, 0]} r={1.35} h={0.25} seg={16} color={C.timber} surf="wood" />
      <mesh position={[0, 5.9, 0]} castShadow>
        <sphereGeometry args={[1.3, 16, 8, 0, Math.PI * 2, 0, Math.PI / 2]} />
        <Mat color="#5a4632" surf="wood" />
      </mesh>
      <Spin rate={0.55} at={[0, 5.9, 1.55]}>
        {[0, 1, 2, 3].map((k) => (
          <group key={k} rotation={[0, 0, (k * Math.PI) / 2]}>
            <Sail length={3.5} />
          </group>
        ))}
      </Spin>
      <Door at={[0, 0.5, 1.78]} h={1.6} />
      <Box at={[0.5, 2.8, 1.6]} rot={[-0.12, 0, 0]} size={[0.4, 0.45, 0.05]} color="#1c1a17" />
      <Box at={[-0.4, 4.1, 1.42]} rot={[-0.12, 0, 0]} size={[0.35, 0.4, 0.05]} color="#1c1a17" />
    </group>
  );
}

function MeetingHall(_: BuildingProps) {
  const body = useMemo(() => {
    // The gambrel end wall: walls 2.6 high, a kink 1.3 in at 3.9, ridge at 4.6.
    return [[-2.2, 0], [2.2, 0], [2.2, 2.6], [0.9, 3.9], [0, 4.6], [-0.9, 3.9], [-2.2, 2.6]] as Array<[number, number]>;
  }, []);
  return (
    <group>
      <Box at={[0, 0.15, 0]} size={[4.6, 0.3, 5.8]} color={C.greyStone} surf="stone" />
      <mesh position={[0, 0.3, -2.8]} castShadow receiveShadow>
        <extrudeGeometry args={[shapeOf(body), { depth: 5.6, bevelEnabled: false }]} />
        <Mat color="#8a3527" surf="wood" flat />
      </mesh>
      {[[-1.55, 3.25, 0.79], [1.55, 3.25, -0.79], [-0.45, 4.25, 0.66], [0.45, 4.25, -0.66]].map(([x, y, a], k) => (
        <Box key={k} at={[x, y + 0.3, 0]} rot={[0, 0, a]} size={[k < 2 ? 1.95 : 1.2, 0.1, 5.8]} color={C.slate} surf="roof" />
      ))}
      <Box at={[0, 4.95, 0]} size={[0.2, 0.14, 5.9]} color="#3c4348" />
      {[-1, 1].map((s) => (
        <Box key={s} at={[s * 2.2, 1.6, 2.82]} size={[0.16, 2.6, 0.06]} color="#efe8d8" />
      ))}
      <Box at={[0, 1.2, 2.84]} size={[1.9, 2, 0.06]} color="#efe8d8" />
      <Box at={[0, 1.2, 2.86]} size={[1.7, 1.8, 0.06]} color="#7a2e22" surf="wood" />
      {[1, -1].map((s) => (
        <Box key={s} at={[0, 1.2, 2.9]} rot={[0, 0, s * 0.81]} size={[2.4, 0.08, 0.03]} color="#efe8d8" />
      ))}
      <Box at={[0, 3.4, 2.84]} size={[0.9, 0.9, 0.06]} color="#7a2e22" />
      <Box at={[0, 4.0, 2.88]} size={[0.8, 0.22, 0.05]} color="#c9902c" metal={0.4} />
      <Box at={[0, 4.3, 3.2]} size={[0.14, 0.14, 0.8]} color={C.timber} />
      <group position={[-3.3, 0, 0]}>
        <Box at={[0, 2, 0]} rot={[0, 0, 0.35]} size={[2.4, 0.1, 4]} color={C.slate} surf="roof" />
        {[-1.5, 1.5].map((z) => (
          <Cyl key={z} at={[-0.9, 0.8, z]} r={0.07} h={1.6} seg={6} color={C.timber} />
        ))}
        <Box at={[0, 0.55, 0]} size={[1.2, 0.3, 2]} color={C.plank} surf="wood" />
        {[-0.7, 0.7].map((z) => (
          <CartWheel key={z} r={0.35} at={[-0.62, 0.35, z]} rot={[0, Math.PI / 2, 0]} />
        ))}
        <Crate at={[0.3, 0, 1.5]} s={0.5} />
      </group>
      <group position={[3.5, 0, -1]}>
        <Cyl at={[0, 3.5, 0]} r={1.15} h={7} seg={16} color="#9a8f80" surf="wood" />
        {[1, 2.4, 3.8, 5.2, 6.6].map((y) => (
          <Cyl key={y} at={[0, y, 0]} r={1.17} h={0.08} seg={16} color={C.iron} />
        ))}
        <mesh position={[0, 7, 0]} castShadow>
          <sphereGeometry args={[1.15, 16, 8, 0, Math.PI * 2, 0, Math.PI / 2]} />
          <Mat color={C.slate} surf="roof" />
        </mesh>
      </group>
    </group>
  );
}

function shapeOf(points: Array<[number, number]>): Shape {
  const s = new Shape();
  points.forEach(([x, y], k) => (k ? s.lineTo(x, y) : s.moveTo(x, y)));
  s.closePath();
  return s;
}

function Ropewalk(_: BuildingProps) {
  return (
    <group>
      {Array.from({ length: 6 }, (_, k) =>
        [-1, 1].map((s) => <Cyl key={`${k}${s}`} at={[-4 + k * 1.6, 1.1, s * 1]} r={0.08} h={2.2} seg={6} color={C.timber} surf="wood" />),
      )}
      <Box at={[0, 2.25, 0]} size={[8.6, 0.12, 2.4]} color={C.thatch} surf="roof" />
      {[-0.3, 0, 0.3].map((z) => (
        <Cyl key={z} at={[0, 0.9, z]} rot={[0, 0, Math.PI / 2]} r={0.03} h={7.6} seg={5} color="#c9a96a" />
      ))}
      <CartWheel r={0.5} at={[-4.3, 0.9, 0]} rot={[0, Math.PI / 2, 0]} />
      {[-0.5, 0, 0.5].map((z) => (
        <mesh key={z} position={[4.4, 0.12, z * 1.4]} rotation={[Math.PI / 2, 0, 0]} castShadow>
          <torusGeometry args={[0.32, 0.1, 6, 14]} />
          <Mat color="#bf9f5e" />
        </mesh>
      ))}
    </group>
  );
}

function Henhouse(_: BuildingProps) {
  return (
    <group>
      {Array.from({ length: 9 }, (_, k) => (
        <group key={k} position={[-1 + (k % 3), 0, -1 + Math.floor(k / 3)]}>
          <Cyl at={[0, 0.25, 0]} r={0.08} h={0.5} seg={6} color={C.greyStone} />
          <Cyl at={[0, 0.52, 0]} r={0.2} r2={0.14} h={0.08} seg={8} color={C.greyStone} surf="stone" />
        </group>
      ))}
      <Box at={[0, 1.5, 0]} size={[2.5, 1.9, 2.5]} color="#7b5a3a" surf="wood" />
      {[0.9, 1.5, 2.1].map((y) => (
        <Box key={y} at={[0, y, 1.27]} size={[2.5, 0.05, 0.04]} color={C.darkWood} />
      ))}
      <Cone at={[0, 3.05, 0]} rot={[0, Math.PI / 4, 0]} r={2.1} h={1.2} seg={4} color={C.redRoof} surf="roof" />
      <Ball at={[0, 3.75, 0]} r={0.09} color={C.darkWood} />
      <Door at={[0.5, 0.6, 1.27]} w={0.5} h={0.8} />
      <Box at={[0.5, 0.35, 1.8]} rot={[0.55, 0, 0]} size={[0.45, 0.04, 1.2]} color={C.plank} surf="wood" />
      <Sack at={[-1.7, 0, 1]} />
    </group>
  );
}

function Sheepfold(_: BuildingProps) {
  const wall = (at: [number, number, number], size: [number, number, number]) => <Box at={at} size={size} color="#9a9284" surf="stone" />;
  return (
    <group>
      {wall([0, 0.35, -2.4], [6, 0.7, 0.4])}
      {wall([-3, 0.35, 0], [0.4, 0.7, 4.8])}
      {wall([3, 0.35, 0], [0.4, 0.7, 4.8])}
      {wall([-1.75, 0.35, 2.4], [2.5, 0.7, 0.4])}
      {wall([1.75, 0.35, 2.4], [2.5, 0.7, 0.4])}
      <group position={[-1.5, 0, -1.4]}>
        {[-1, 1].map((x) => (
          <Cyl key={x} at={[x, 0.9, 0.8]} r={0.07} h={1.8} seg={6} color={C.timber} />
        ))}
        <Box at={[0, 1.9, 0]} rot={[0.25, 0, 0]} size={[2.6, 0.1, 2]} color={C.thatch} surf="roof" />
        <Box at={[0, 1, -0.9]} size={[2.4, 2, 0.08]} color={C.plank} surf="wood" />
      </group>
      <group position={[1.6, 0, -1.6]}>
        <Box at={[0, 0.8, 0]} rot={[0.3, 0, 0]} size={[1.2, 0.8, 0.08]} color={C.timber} />
        <Box at={[0, 0.75, 0.1]} size={[1.1, 0.4, 0.3]} color={C.thatch} />
      </group>
    </group>
  );
}

function WeaversCottage({ halted }: BuildingProps) {
  return (
    <group>
      <House w={4} d={3.2} h={2.4} roof={C.thatch} halted={halted} />
      <Awning w={2.4} colour="#3e5f8a" at={[0, 2.3, 1.65]} />
      <group position={[2.9, 0, 1.2]}>
        {[-0.6, 0.6].map((x) => (
          <Box key={x} at={[x, 0.8, 0]} size={[0.08, 1.6, 0.08]} color={C.timber} />
        ))}
        <Box at={[0, 1.55, 0]} size={[1.3, 0.08, 0.08]} color={C.timber} />
        <Box at={[0, 1.0, 0]} size={[1.1, 0.9, 0.03]} color="#c94f3a" />
      </group>
      <Cyl at={[-0.6, 1.7, 2.9]} rot={[0, 0, Math.PI / 2]} r={0.015} h={3.4} seg={4} color="#c9a96a" />
      {['#c9902c', '#e6dcc3', '#6f8a4a'].map((c, k) => (
        <Box key={c} at={[-1.6 + k * 1, 1.35, 2.9]} size={[0.7, 0.7, 0.02]} color={c} />
      ))}
      {[-2.3, 1.1].map((x) => (
        <Cyl key={x} at={[x, 0.85, 2.9]} r={0.04} h={1.7} seg={5} color={C.timber} />
      ))}
    </group>
  );
}

function CommunalOven({ halted }: BuildingProps) {
  return (
    <group>
      <Box at={[0, 0.5, 0]} size={[3.3, 1, 2.7]} color={C.greyStone} surf="stone" />
      <Box at={[0, 1.55, 0]} size={[3.3, 1.1, 2.7]} color={C.plaster} surf="plaster" />
      <Roof w={3.8} d={3.2} h={1.3} base={2.1} color={C.redRoof} />
      <Chimney at={[1, 2.6, -0.6]} h={1.3} />
      <Smoke at={[1, 4.0, -0.6]} busy={busyUnlessHalted} halted={halted} />
      <Door at={[-0.8, 0, 1.37]} />
      <Box at={[0.7, 1.3, 1.37]} size={[0.7, 0.6, 0.05]} color="#1c1a17" />
      <Awning w={1.2} colour="#b5532f" depth={0.6} at={[0.7, 1.75, 1.4]} />
      <group position={[-1.9, 2.2, 1.2]}>
        <Box size={[0.6, 0.4, 0.05]} color={C.darkWood} />
        <Loaf at={[0, 0, 0.05]} />
      </group>
      <group position={[0, 0, 2.4]}>
        <Box at={[0, 0.75, 0]} size={[1.6, 0.06, 0.7]} color={C.plank} surf="wood" />
        {[-0.6, 0.6].map((x) => (
          <Box key={x} at={[x, 0.37, 0]} size={[0.08, 0.74, 0.6]} color={C.timber} />
        ))}
        {[-0.5, -0.17, 0.17, 0.5].map((x) => (
          <Loaf key={x} at={[x, 0.85, 0]} />
        ))}
      </group>
      {[-1, 1].map((s) => (
        <group key={s} position={[2.6, 0, s * 0.9]}>
          <Box at={[0, 0.35, 0]} size={[1.1, 0.7, 1.1]} color={C.greyStone} surf="stone" />
          <mesh position={[0, 0.7, 0]} castShadow>
            <sphereGeometry args={[0.55, 12, 6, 0, Math.PI * 2, 0, Math.PI / 2]} />
            <Mat color="#a65a3c" />
          </mesh>
          <Glow at={[0.5, 0.85, 0]} size={[0.05, 0.25, 0.3]} color="#ff7a2a" glow={(_, t) => (halted ? 0 : ovenGlow(t))} />
        </group>
      ))}
      <PlankStack count={0} length={1} at={[-2.4, 0, -0.6]} />
      {[0, 1, 2].map((k) => (
        <Cyl key={k} at={[-2.4, 0.2 + (k === 2 ? 0.3 : 0), -0.9 + (k % 2) * 0.4 + (k === 2 ? 0.2 : 0)]} rot={[0, 0, Math.PI / 2]} r={0.15} h={1} seg={8} color="#7a5636" />
      ))}
    </group>
  );
}

function StonemasonsShed({ halted }: BuildingProps) {
  return (
    <group>
      <Box at={[0, 1.15, -1.2]} size={[3.4, 2.3, 0.3]} color="#9a9284" surf="stone" />
      {[-1, 1].map((s) => (
        <Box key={s} at={[s * 1.55, 1.15, 0]} size={[0.3, 2.3, 2.4]} color="#9a9284" surf="stone" />
      ))}
      <Box at={[0, 2.45, 0]} rot={[0.15, 0, 0]} size={[3.8, 0.14, 2.9]} color={C.slate} surf="roof" />
      <Chimney at={[-1, 2.4, -1.1]} h={1.2} />
      <Smoke at={[-1, 3.7, -1.1]} busy={busyUnlessHalted} halted={halted} />
      <Box at={[-1, 0.4, -0.7]} size={[1, 0.8, 0.8]} color={C.greyStone} surf="stone" />
      <Glow at={[-1, 0.82, -0.7]} size={[0.7, 0.05, 0.5]} color="#ff5a1a" glow={(_, t) => (halted ? 0 : coalGlow(t))} />
      <Cone at={[-1, 1.6, -0.8]} r={0.6} h={0.8} seg={4} color={C.iron} />
      <Cyl at={[0.4, 0.3, 0.2]} r={0.25} h={0.6} seg={8} color="#6b4a2e" surf="wood" />
      <Box at={[0.4, 0.7, 0.2]} size={[0.5, 0.2, 0.2]} color={C.iron} metal={0.6} rough={0.4} />
      <Cyl at={[1, 0.25, 0.6]} r={0.3} h={0.5} seg={10} color="#7a5636" surf="wood" />
      {[0, 1, 2, 3].map((k) => (
        <Box key={k} at={[0.1 + k * 0.3, 1.4, -1.03]} size={[0.05, 0.7, 0.04]} color={C.iron} metal={0.5} />
      ))}
      {[0, 1].map((k) => (
        <CartWheel key={k} r={0.45} at={[1.8, 0.45, -0.5 + k * 0.6]} rot={[0, Math.PI / 2, 0.2]} />
      ))}
      <LanternPost at={[1.3, 0, 1.6]} halted={halted} />
      <group position={[-2.6, 0, 0]}>
        <Box at={[0, 1.6, 0]} rot={[0, 0, 0.35]} size={[1.6, 0.1, 2]} color={C.slate} surf="roof" />
        {[-0.8, 0.8].map((z) => (
          <Cyl key={z} at={[-0.6, 0.7, z]} r={0.06} h={1.4} seg={6} color={C.timber} />
        ))}
        <PlankStack count={4} length={1.6} rot={[0, Math.PI / 2, 0]} />
      </group>
    </group>
  );
}

const STALLS = [
  { canopy: '#b5532f', goods: '#b8322a' },
  { canopy: '#3e5f8a', goods: '#b77a3a' },
  { canopy: '#5f7f3a', goods: '#6f9a3e' },
  { canopy: '#8a5a8a', goods: '#a8b0b4' },
  { canopy: '#c9902c', goods: '#c94f3a' },
];

function Canopy({ colour, x }: { colour: string; x: number }) {
  const g = useRef<Group>(null);
  useFrame(() => {
    if (g.current) g.current.rotation.x = -Math.PI / 2 + 0.3 + 0.025 * Math.sin(1.7 * windClock.time + x);
  });
  return (
    <group ref={g} position={[0, 1.9, -0.4]}>
      <mesh position={[0, 0.5, 0]}>
        <planeGeometry args={[1.5, 1.1]} />
        <meshStandardMaterial color={colour} side={DoubleSide} roughness={0.9} />
      </mesh>
    </group>
  );
}

function MarketSquare(_: BuildingProps) {
  return (
    <group>
      <mesh position={[0, 0.03, 0]} rotation={[-Math.PI / 2, 0, 0]} receiveShadow>
        <circleGeometry args={[4.9, 32]} />
        <Mat color="#8d7d60" surf="stone" />
      </mesh>
      {STALLS.map((s, k) => {
        const a = Math.PI + (k - 2) * 0.95;
        const x = Math.sin(a) * 3.4, z = Math.cos(a) * 3.4;
        return (
          <group key={k} position={[x, 0, z]} rotation={[0, a + Math.PI, 0]}>
            <Box at={[0, 0.45, 0]} size={[1.4, 0.9, 0.6]} color={C.plank} surf="wood" />
            {[-1, 1].map((sx) => (
              <Cyl key={sx} at={[sx * 0.65, 1, -0.45]} r={0.04} h={2} seg={5} color={C.timber} />
            ))}
            {[-0.4, 0, 0.4].map((gx) => (
              <Ball key={gx} at={[gx, 0.98, 0]} r={0.14} color={s.goods} />
            ))}
            <Canopy colour={s.canopy} x={x} />
          </group>
        );
      })}
      {[1.6, 1.1, 0.6].map((w, k) => (
        <Box key={w} at={[0, 0.1 + k * 0.2, 0]} size={[w, 0.2, w]} color={C.greyStone} surf="stone" />
      ))}
      <Box at={[0, 1.8, 0]} size={[0.22, 2.6, 0.22]} color={C.greyStone} surf="stone" />
      <Box at={[0, 2.6, 0]} size={[0.9, 0.2, 0.22]} color={C.greyStone} surf="stone" />
      {STALLS.map((_, k) => {
        const a = Math.PI + (k - 2) * 0.95;
        return <Bunting key={k} from={[0, 3, 0]} to={[Math.sin(a) * 3.4, 2, Math.cos(a) * 3.4]} seed={k} count={5} />;
      })}
      <Barrel at={[2.2, 0, 1.8]} />
      <Crate at={[-2.3, 0, 1.6]} s={0.5} />
      <Crate at={[-2.0, 0, 2.2]} s={0.4} />
    </group>
  );
}

function Inn({ halted }: BuildingProps) {
  const busy = () => skyState.night > 0.3;
  return (
    <group>
      <Box at={[0, 0.15, 0]} size={[5.4, 0.3, 4.2]} color={C.greyStone} surf="stone" />
      <Box at={[0, 0.3 + 2.1, 0]} size={[5.2, 4.2, 4]} color={C.plaster} surf="plaster" />
      <Roof w={5.7} d={4.5} h={2} base={4.5} color={C.slate} />
      <Chimney at={[1.6, 5.2, -0.8]} h={1.5} />
      <Smoke at={[1.6, 6.8, -0.8]} busy={busy} halted={halted} />
      {[[-1.6, 1.5], [1.6, 1.5], [-1.6, 3.3], [1.6, 3.3]].map(([x, y], k) => (
        <Glow key={k} at={[x, y, 2.03]} size={[0.7, 0.7, 0.06]} color="#ffb35a" glow={windowGlow(halted)} />
      ))}
      <Door at={[0, 0.3, 2.03]} h={1.8} w={1} />
      <group position={[2.9, 2.4, 2.1]}>
        <Box at={[-0.3, 0.3, 0]} size={[0.7, 0.06, 0.06]} color={C.iron} />
        <Box at={[0, -0.2, 0]} size={[0.7, 0.7, 0.06]} color={C.darkWood} />
        <Box at={[0, -0.2, 0.04]} size={[0.5, 0.5, 0.03]} color="#c9902c" />
      </group>
      {[-1.6, 1.6].map((x) => (
        <Box key={x} at={[x, 0.4, 3]} size={[1.4, 0.1, 0.4]} color={C.plank} surf="wood" />
      ))}
      <LanternPost at={[0, 0, 3.4]} halted={halted} />
    </group>
  );
}

function Smokehouse({ halted }: BuildingProps) {
  return (
    <group>
      <Box at={[0, 1.1, 0]} size={[2.6, 2.2, 2.4]} color={C.greyStone} surf="stone" />
      <Roof w={3} d={2.8} h={1} base={2.2} color={C.slate} />
      <Chimney at={[0.6, 2.8, 0]} h={0.7} />
      <Smoke at={[0.6, 3.6, 0]} busy={busyUnlessHalted} halted={halted} />
      <Door at={[0, 0, 1.23]} />
      <group position={[2.1, 0, 0.6]}>
        {[-0.6, 0.6].map((z) => (
          <Cyl key={z} at={[0, 0.8, z]} r={0.04} h={1.6} seg={5} color={C.timber} />
        ))}
        <Cyl at={[0, 1.55, 0]} rot={[Math.PI / 2, 0, 0]} r={0.03} h={1.3} seg={5} color={C.timber} />
        {[0, 1, 2, 3].map((k) => (
          <mesh key={k} position={[0, 1.3, -0.45 + k * 0.3]} castShadow>
            <capsuleGeometry args={[0.06, 0.3, 2, 6]} />
            <Mat color="#a8743c" />
          </mesh>
        ))}
      </group>
    </group>
  );
}

function Boatyard(_: BuildingProps) {
  return (
    <group>
      {[-1, 1].map((x) =>
        [-1, 1].map((z) => <Cyl key={`${x}${z}`} at={[x * 2.8, 1.6, z * 1.8]} r={0.1} h={3.2} seg={6} color={C.timber} surf="wood" />),
      )}
      <Roof w={4.2} d={6.2} h={1.2} base={3.2} color={C.redRoof} rot={[0, Math.PI / 2, 0]} />
      {[-1, 0, 1].map((x) => (
        <Box key={x} at={[x * 0.9, 0.15, 0]} size={[0.3, 0.3, 0.9]} color={C.darkWood} />
      ))}
      <group position={[0, 0.85, 0]}>
        <BoatBody colour="#7a5636" />
      </group>
      <PlankStack count={6} length={2.4} at={[0, 0, 2.6]} />
    </group>
  );
}

function MarshGarden(_: BuildingProps) {
  const pools: Array<[number, number]> = [[-2, -0.5], [0.6, 1.2], [2.3, -0.8]];
  return (
    <group>
      {pools.map(([x, z]) => (
        <mesh key={x} position={[x, 0.03, z]} rotation={[-Math.PI / 2, 0, 0]}>
          <circleGeometry args={[1.4, 20]} />
          <meshStandardMaterial color="#3f6c82" roughness={0.15} metalness={0.3} />
        </mesh>
      ))}
      {Array.from({ length: 10 }, (_, k) => (
        <Box key={k} at={[-3 + k * 0.6, 0.15, 0.3]} size={[0.55, 0.06, 0.9]} color={C.plank} surf="wood" />
      ))}
      {Array.from({ length: 30 }, (_, k) => {
        const [px, pz] = pools[k % 3];
        const a = k * 2.1;
        return <Cyl key={k} at={[px + Math.cos(a) * 1.45, 0.4, pz + Math.sin(a) * 1.45]} r={0.015} r2={0.03} h={0.8 + (k % 4) * 0.1} seg={4} color="#7f8f48" />;
      })}
    </group>
  );
}

function Footbridge(_: BuildingProps) {
  return (
    <group>
      <mesh position={[0, 0.02, 0]} rotation={[-Math.PI / 2, 0, 0]}>
        <planeGeometry args={[2.6, 8]} />
        <meshStandardMaterial color="#3f6c82" roughness={0.15} metalness={0.3} />
      </mesh>
      {Array.from({ length: 9 }, (_, k) => {
        const u = (k - 4) / 4;
        return <Box key={k} at={[u * 2.2, 0.9 * (1 - u * u) + 0.1, 0]} rot={[0, 0, -u * 0.7]} size={[0.5, 0.08, 1.2]} color={C.plank} surf="wood" />;
      })}
      {[-0.6, 0.6].map((z) =>
        Array.from({ length: 5 }, (_, k) => {
          const u = (k - 2) / 2;
          return <Cyl key={`${z}${k}`} at={[u * 2, 0.9 * (1 - u * u * 0.8) + 0.5, z]} r={0.04} h={0.8} seg={5} color={C.timber} />;
        }),
      )}
      {[-0.6, 0.6].map((z) => (
        <mesh key={z} position={[0, 1.35, z]} rotation={[Math.PI / 2, 0, 0]}>
          <torusGeometry args={[2.4, 0.04, 4, 16, Math.PI]} />
          <Mat color={C.timber} />
        </mesh>
      ))}
    </group>
  );
}

function ShellGarden({ finds }: BuildingProps) {
  const shells = shellSpots(finds);
  return (
    <group>
      <mesh position={[0, 0.15, 0]} rotation={[-Math.PI / 2, 0, 0]} castShadow>
        <torusGeometry args={[2.4, 0.22, 6, 24]} />
        <Mat color={C.greyStone} surf="stone" flat />
      </mesh>
      <mesh position={[0, 0.04, 0]} rotation={[-Math.PI / 2, 0, 0]} receiveShadow>
        <circleGeometry args={[2.3, 24]} />
        <Mat color="#e6d9b8" />
      </mesh>
      {shells.map((s, k) => (
        <mesh key={k} position={[s.x, 0.1, s.z]} rotation={[0, k, 0]} scale={[1, 0.45, 0.8]} castShadow>
          <sphereGeometry args={[0.16, 8, 6]} />
          <Mat color={s.colour} rough={0.5} />
        </mesh>
      ))}
    </group>
  );
}

function FestivalGreen({ festival }: BuildingProps) {
  return (
    <group>
      <mesh position={[0, 0.03, 0]} rotation={[-Math.PI / 2, 0, 0]} receiveShadow>
        <planeGeometry args={[7, 5]} />
        <Mat color="#6f9a4a" />
      </mesh>
      {[-1.8, 1.8].map((x) => (
        <group key={x} position={[x, 0, 1]}>
          <Box at={[0, 0.75, 0]} size={[1.8, 0.06, 0.8]} color={C.plank} surf="wood" />
          {festival && <Box at={[0, 0.79, 0]} size={[1.85, 0.02, 0.85]} color="#efe6cf" />}
          {[-0.8, 0.8].map((lx) => (
            <Box key={lx} at={[lx, 0.37, 0]} size={[0.08, 0.74, 0.7]} color={C.timber} />
          ))}
          {[-0.65, 0.65].map((z) => (
            <Box key={z} at={[0, 0.4, z]} size={[1.7, 0.06, 0.25]} color={C.plank} />
          ))}
        </group>
      ))}
      <Cyl at={[0, 2.5, -1]} r={0.07} r2={0.1} h={5} seg={8} color="#e6dcc3" />
      {[-3, 3].map((x) => (
        <Cyl key={x} at={[x, 1.3, -1.8]} r={0.05} h={2.6} seg={6} color={C.timber} />
      ))}
      <Bunting from={[-3, 2.6, -1.8]} to={[0, 5, -1]} seed={0} />
      <Bunting from={[3, 2.6, -1.8]} to={[0, 5, -1]} seed={2} />
      {festival && <Bunting from={[-3, 2.6, -1.8]} to={[3, 2.6, -1.8]} seed={1} />}
    </group>
  );
}

function TideObservatory(_: BuildingProps) {
  return (
    <group>
      <Cyl at={[0, 2, 0]} r={1.4} r2={1.6} h={4} seg={16} color={C.greyStone} surf="stone" />
      <mesh position={[0, 4, 0]} castShadow>
        <sphereGeometry args={[1.45, 16, 8, 0, Math.PI * 2, 0, Math.PI / 2]} />
        <Mat color="#6f8fa0" metal={0.6} rough={0.4} />
      </mesh>
      <Cyl at={[0.6, 4.9, 0.9]} rot={[0.9, 0, -0.3]} r={0.12} r2={0.18} h={1.8} seg={10} color="#b08a3c" metal={0.7} rough={0.35} />
      <Door at={[0, 0, 1.58]} h={1.6} />
    </group>
  );
}

function Harbor({ halted }: BuildingProps) {
  void halted;
  return (
    <group>
      {[[-1, -1], [1, -1], [1, 1], [-1, 1]].map(([x, z], k) => (
        <Cyl key={k} at={[x * 0.6, 3.8, z * 0.6]} rot={[z * 0.08, 0, -x * 0.08]} r={0.06} h={7.6} seg={5} color="#8a8e90" metal={0.6} rough={0.5} />
      ))}
      {[1.5, 3, 4.5, 6].map((y) => (
        <Box key={y} at={[0, y, 0]} size={[1.3 - y * 0.08, 0.05, 1.3 - y * 0.08]} color="#8a8e90" metal={0.6} />
      ))}
      <Spin rate={2.2} at={[0, 7.8, 0.5]}>
        <mesh rotation={[0, 0, 0]}>
          <torusGeometry args={[1.25, 0.04, 4, 24]} />
          <Mat color="#c9ccc8" metal={0.5} />
        </mesh>
        {Array.from({ length: 18 }, (_, k) => (
          <Box key={k} at={[Math.cos((k / 18) * Math.PI * 2) * 0.7, Math.sin((k / 18) * Math.PI * 2) * 0.7, 0]} rot={[0.35, 0, (k / 18) * Math.PI * 2]} size={[1.1, 0.16, 0.02]} color="#c9ccc8" metal={0.5} />
        ))}
      </Spin>
      <Box at={[0, 7.8, -1]} size={[0.04, 0.7, 1.4]} color="#a8362c" />
      <Cyl at={[2.2, 0.7, 0]} r={1.3} h={1.4} seg={16} color={C.greyStone} surf="stone" />
      <mesh position={[2.2, 1.38, 0]} rotation={[-Math.PI / 2, 0, 0]}>
        <circleGeometry args={[1.2, 16]} />
        <Mat color="#2f4a52" rough={0.15} />
      </mesh>
      <Cyl at={[1, 0.5, 0]} rot={[0, 0, Math.PI / 2]} r={0.06} h={1.2} seg={6} color={C.iron} />
      {[-1, 1].map((s) => (
        <Box key={s} at={[2.2 + s * 0.8, 0.25, 2]} size={[1.4, 0.5, 0.5]} color={C.plank} surf="wood" />
      ))}
    </group>
  );
}

function CastleKeep(_: BuildingProps) {
  return <RoundTower h={9} r={2.6} />;
}

function OrchardTree({ seed, scale, turn }: { seed: number; scale: number; turn: number }) {
  const crown = crownGeometry();
  const fruit = useMemo(() => orchardFruit(seed), [seed]);
  return (
    <group scale={scale} rotation={[0, turn, 0]}>
      <Cyl at={[0, 0.6, 0]} r={0.08} r2={0.12} h={1.2} seg={6} color="#6b4a2e" surf="wood" />
      {[-1, 1].map((s) => (
        <Cyl key={s} at={[s * 0.2, 1.2, 0]} rot={[0, 0, -s * 0.6]} r={0.04} h={0.6} seg={5} color="#6b4a2e" />
      ))}
      <group position={[0, 1.6, 0]}>
        <mesh geometry={crown} scale={0.5} castShadow>
          <Mat color={seed % 2 ? '#558540' : '#4a7a38'} />
        </mesh>
        {fruit.map((f, k) => (
          <mesh key={k} position={[f.x * 1.4, f.y * 1.4 - 0.35, f.z * 1.4]}>
            <sphereGeometry args={[0.07, 6, 4]} />
            <Mat color={f.gold ? '#d0a030' : '#b8322a'} rough={0.5} />
          </mesh>
        ))}
      </group>
    </group>
  );
}

function CommunalOrchard(_: BuildingProps) {
  const trees = useMemo(() => orchardTrees(), []);
  return (
    <group>
      {trees.map((t) => (
        <group key={t.seed} position={[t.x, 0, t.z]}>
          <OrchardTree seed={t.seed} scale={t.scale} turn={t.turn} />
        </group>
      ))}
      <PicketFence from={[-6.4, -4.4]} to={[6.4, -4.4]} />
      <PicketFence from={[-6.4, -4.4]} to={[-6.4, 4.4]} />
      <PicketFence from={[6.4, -4.4]} to={[6.4, 4.4]} />
      <PicketFence from={[-6.4, 4.4]} to={[-0.6, 4.4]} />
      <PicketFence from={[0.6, 4.4]} to={[6.4, 4.4]} />
      {[-1.6, 1.8].map((x) => (
        <group key={x} position={[x, 0, 3.6]}>
          <Cyl at={[0, 0.18, 0]} r={0.3} r2={0.24} h={0.36} seg={10} color={C.plank} surf="wood" />
          {[0, 1, 2, 3].map((k) => (
            <Ball key={k} at={[Math.cos(k * 1.6) * 0.14, 0.38, Math.sin(k * 1.6) * 0.14]} r={0.08} color="#b8322a" />
          ))}
        </group>
      ))}
      <Box at={[2.2, 1.1, 0.6]} rot={[0, 0, 0.3]} size={[0.08, 2.4, 0.5]} color={C.plank} />
      <group position={[8.3, 0, 0]}>
        <Box at={[0, 1, 0]} size={[2.2, 2, 2]} color={C.plank} surf="wood" />
        <Roof w={2.6} d={2.4} h={0.9} base={2} color={C.redRoof} />
        <Barrel at={[0, 0, 1.5]} />
      </group>
    </group>
  );
}

function StoryPavilion(_: BuildingProps) {
  return (
    <group>
      <Cyl at={[0, 0.2, 0]} r={2.8} h={0.4} seg={8} color={C.greyStone} surf="stone" />
      {Array.from({ length: 8 }, (_, k) => {
        const a = (k / 8) * Math.PI * 2;
        return <Cyl key={k} at={[Math.cos(a) * 2.2, 1.6, Math.sin(a) * 2.2]} r={0.14} h={2.4} seg={8} color={C.plaster} surf="plaster" />;
      })}
      <Cone at={[0, 3.6, 0]} r={3} h={1.8} seg={8} color={C.slate} surf="roof" />
      <Box at={[0, 2.2, 0]} size={[0.9, 1.3, 0.03]} color="#8a3527" />
    </group>
  );
}

function LighthouseBuilding(_: BuildingProps) {
  return <Lighthouse />;
}

export const BUILDING_MODELS: Record<BuildingKind, (p: BuildingProps) => JSX.Element> = {
  quarry: Quarry,
  carpenters_bench: CarpentersBench,
  flour_mill: FlourMill,
  meeting_hall: MeetingHall,
  ropewalk: Ropewalk,
  henhouse: Henhouse,
  sheepfold: Sheepfold,
  weavers_cottage: WeaversCottage,
  communal_oven: CommunalOven,
  stonemasons_shed: StonemasonsShed,
  market_square: MarketSquare,
  inn: Inn,
  smokehouse: Smokehouse,
  boatyard: Boatyard,
  marsh_garden: MarshGarden,
  footbridge: Footbridge,
  lighthouse: LighthouseBuilding,
  shell_garden: ShellGarden,
  festival_green: FestivalGreen,
  tide_observatory: TideObservatory,
  harbor: Harbor,
  castle_keep: CastleKeep,
  communal_orchard: CommunalOrchard,
  story_pavilion: StoryPavilion,
};

export function BuildingModel({ kind, ...props }: BuildingProps & { kind: BuildingKind }) {
  const Model = BUILDING_MODELS[kind];
  return <Model {...props} />;
}

