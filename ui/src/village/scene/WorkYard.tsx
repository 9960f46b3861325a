// The settlement's work yard: the woodlot and its woodcutter, the log pile, the quarry rocks and the
// stone pile, two straw fields with hay bales on the first and the crops on the second.

import { useFrame } from '@react-three/fiber';
import { useEffect, useLayoutEffect, useMemo, useRef } from 'react';
import { CanvasTexture, Color, CylinderGeometry, type Group, IcosahedronGeometry, type InstancedMesh, MeshStandardMaterial, Object3D, RepeatWrapping, SRGBColorSpace } from 'three';
import { useStore } from '../../store/store';
import { villageOf } from '../world/buildings';
import { FIELDS, ROCKS } from '../world/layout';
import { parkMiller } from '../world/random';
import {
  baleSpots,
  cropKind,
  cropsOf,
  felledTree,
  felledTreePose,
  FellingWatch,
  firstBale,
  hasHeads,
  logSpots,
  patchCorner,
  patchStalks,
  type Planting,
  ripeMix,
  ripeness,
  stockOf,
  stoneBlocks,
  treeSize,
  woodcutterPose,
  woodlotSpots,
  yardCounts,
} from '../world/yard';
import { Box, Cyl, Mat } from './parts';
import { addSway, crownGeometry } from './trees';
import { DRAW_SMALL } from './quality';
import { frameStep } from './wind';

export const LEAF_GREENS = ['#5c7f3a', '#6a8a40', '#557535'];
const leafMaterials: MeshStandardMaterial[] = [];
// On a software renderer the woodlot does not sway and the fields and bales are plain colours: each
// shader variant (sway, texture) costs seconds to compile before the first frame there.
export function leafMaterial(w: number): MeshStandardMaterial {
  const k = w % 3;
  if (!leafMaterials[k]) {
    const m = new MeshStandardMaterial({ color: LEAF_GREENS[k], roughness: 0.9 });
    leafMaterials[k] = DRAW_SMALL ? m : addSway(m, -1.3, 3, 0.22);
  }
  return leafMaterials[k];
}

// A woodlot tree above its stump: trunk and broadleaf crown (scaled by s outside).
export function TreeTop({ w }: { w: number }) {
  return (
    <group>
      <Cyl at={[0, 0.8, 0]} r={0.1} r2={0.17} h={1.6} seg={7} color="#6b4a2e" surf="wood" />
      <mesh geometry={crownGeometry()} material={leafMaterial(w)} position={[0, 2.2, 0]} scale={0.62} castShadow />
    </group>
  );
}

export function Stump({ s }: { s: number }) {
  return <Cyl at={[0, 0.2, 0]} r={0.2 * s} r2={0.26 * s} h={0.4} seg={8} color="#6b4a2e" surf="wood" />;
}

function Woodlot({ felled, coppice }: { felled: number; coppice: number }) {
  const spots = useMemo(() => woodlotSpots(), []);
  const watch = useRef(new FellingWatch());
  const clock = useRef(0);
  const tops = useRef<Array<Group | null>>([]);
  const cutter = useRef<Group>(null);
  useEffect(() => {
    watch.current.see(felled, clock.current);
  }, [felled]);
  useFrame((_, dt) => {
    clock.current += frameStep(dt);
    const w = watch.current;
    const e = w.elapsed(clock.current);
    const tree = w.job ? w.job.tree : felledTree(felled);
    spots.forEach((_, k) => {
      const g = tops.current[k];
      if (!g) return;
      const s = treeSize(k);
      if (k === tree) {
        const p = felledTreePose(w.job?.tree === k ? e : null, coppice);
        g.scale.setScalar(s * p.scale);
        g.rotation.z = p.tilt;
      } else {
        g.scale.setScalar(s);
        g.rotation.z = 0;
      }
    });
    if (cutter.current) {
      const spot = w.job ? spots[w.job.tree] : null;
      const pose = woodcutterPose(e, spot ?? null, clock.current);
      cutter.current.position.set(pose.x, pose.bob, pose.z);
      cutter.current.rotation.y = pose.facing;
      const [legL, legR, arm, logs] = cutter.current.children as Group[];
      legL.rotation.x = pose.legs;
      legR.rotation.x = -pose.legs;
      arm.rotation.x = pose.arm;
      logs.visible = pose.carrying;
    }
  });
  return (
    <group>
      {spots.map((p, k) => (
        <group key={k} position={[p.x, 0, p.z]}>
          <Stump s={treeSize(k)} />
          <group position={[0, 0.4, 0]} ref={(g) => (tops.current[k] = g)} scale={treeSize(k)}>
            <TreeTop w={k} />
          </group>
        </group>
      ))}
      <group ref={cutter}>
        <Woodcutter />
      </group>
    </group>
  );
}

// The woodcutter's parts in a fixed order: left leg, right leg, axe arm, logs; then body and head.
function Woodcutter() {
  return (
    <>
      <group position={[-0.1, 0.5, 0]}>
        <Box at={[0, -0.25, 0]} size={[0.12, 0.5, 0.12]} color="#5b4632" />
      </group>
      <group position={[0.1, 0.5, 0]}>
        <Box at={[0, -0.25, 0]} size={[0.12, 0.5, 0.12]} color="#5b4632" />
      </group>
      <group position={[0.25, 0.95, 0]}>
        <Box at={[0, -0.2, 0]} size={[0.1, 0.4, 0.1]} color="#4f6b3a" />
        <Cyl at={[0, -0.4, 0.25]} rot={[Math.PI / 2, 0, 0]} r={0.025} h={0.7} seg={5} color="#8b6a44" />
        <Box at={[0, -0.4, 0.58]} size={[0.04, 0.18, 0.14]} color="#9aa0a6" metal={0.7} rough={0.4} />
      </group>
      <group position={[-0.1, 1.05, 0.2]}>
        {[0, 1, 2].map((k) => (
          <Cyl key={k} at={[0, k * 0.1, 0]} rot={[0, 0, Math.PI / 2]} r={0.06} h={0.7} seg={6} color="#7a5636" />
        ))}
      </group>
      <Box at={[0, 0.75, 0]} size={[0.36, 0.5, 0.24]} color="#4f6b3a" />
      <mesh position={[0, 1.15, 0]} castShadow>
        <sphereGeometry args={[0.15, 10, 8]} />
        <Mat color="#e0b08a" />
      </mesh>
      <mesh position={[0, 1.33, -0.02]} castShadow>
        <coneGeometry args={[0.16, 0.3, 8]} />
        <Mat color="#7a3a2a" />
      </mesh>
    </>
  );
}

function LogPile({ count }: { count: number }) {
  return (
    <group>
      {logSpots(count).map((l, k) => (
        <Cyl key={k} at={[l.x, l.y, l.z]} rot={[Math.PI / 2, 0, 0]} r={0.32} h={1.9} seg={10} color="#8b6a44" surf="wood" />
      ))}
    </group>
  );
}

const ROCK_COLOURS = ['#8a8680', '#7d7a74', '#999389'];
const boulders = new Map<number, IcosahedronGeometry>();
export function boulderGeometry(k: number): IcosahedronGeometry {
  const hit = boulders.get(k);
  if (hit) return hit;
  const g = new IcosahedronGeometry(0.6, 1);
  const p = g.getAttribute('position');
  const scaleOf = new Map<string, number>();
  for (let i = 0; i < p.count; i++) {
    const x = p.getX(i), y = p.getY(i), z = p.getZ(i);
    const key = `${x.toFixed(3)},${y.toFixed(3)},${z.toFixed(3)}`;
    let s = scaleOf.get(key);
    if (s == null) scaleOf.set(key, (s = 0.78 + 0.38 * Math.abs(Math.sin(12.9 * x + 78.2 * y + 37.7 * z + 3.1 * k))));
    const squash = y < 0 ? 0.55 : 1;
    p.setXYZ(i, x * s, y * s * squash * 0.8, z * s);
  }
  g.computeVertexNormals();
  boulders.set(k, g);
  return g;
}

function Rocks() {
  return (
    <group>
      {ROCKS.slice(0, 4).map((r, k) => {
        const s = (r.r / 1.15) * 1.6;
        return (
          <mesh key={k} geometry={boulderGeometry(k)} position={[r.x, 0.32 * s, r.z]} rotation={[0, 1.7 * k, 0]} scale={s} castShadow receiveShadow>
            <Mat color={ROCK_COLOURS[k % 3]} surf="stone" flat />
          </mesh>
        );
      })}
    </group>
  );
}

function StonePile({ count }: { count: number }) {
  if (count <= 0) return null;
  const at = ROCKS[4];
  return (
    <group position={[at.x, 0, at.z]} rotation={[0, 0.3, 0]}>
      <Box at={[0, 0.06, 0]} size={[2.2, 0.12, 1.3]} color="#8b6a44" surf="wood" />
      {stoneBlocks(count).map((b, k) => (
        <Box key={k} at={[b.x, b.y, b.z]} rot={[0, b.turn, 0]} size={[0.48, 0.4, 0.56]} color={b.colour} surf="stone" />
      ))}
    </group>
  );
}

const straws = new Map<string, CanvasTexture>();
// The straw texture: the colour with 1400 light and dark strokes from Park–Miller seed 7.
export function strawTexture(colour: string, strength: number): CanvasTexture | null {
  if (DRAW_SMALL) return null;
  const key = `${colour}|${strength}`;
  const hit = straws.get(key);
  if (hit) return hit;
  if (typeof document === 'undefined') return null;
  const c = document.createElement('canvas');
  c.width = c.height = 256;
  const g = c.getContext('2d');
  if (!g) return null;
  g.fillStyle = colour;
  g.fillRect(0, 0, 256, 256);
  const rand = parkMiller(7);
  for (let i = 0; i < 1400; i++) {
    const light = rand() > 0.5;
    g.strokeStyle = light ? `rgba(240, 214, 130, ${0.25 * strength})` : `rgba(96, 72, 36, ${0.3 * strength})`;
    g.lineWidth = 0.6 + rand() * 1.2;
    const x = rand() * 256, y = rand() * 256;
    const a = rand() * Math.PI;
    const l = 4 + rand() * 9;
    g.beginPath();
    g.moveTo(x, y);
    g.lineTo(x + Math.cos(a) * l, y + Math.sin(a) * l);
    g.stroke();
  }
  const t = new CanvasTexture(c);
  t.wrapS = t.wrapT = RepeatWrapping;
  t.colorSpace = SRGBColorSpace;
  straws.set(key, t);
  return t;
}

function Field({ x, z, w, d }: { x: number; z: number; w: number; d: number }) {
  const map = useMemo(() => {
    const t = strawTexture('#b5a64a', 0.6)?.clone() ?? null;
    if (t) {
      t.repeat.set(w / 6, d / 6);
      t.needsUpdate = true;
    }
    return t;
  }, [w, d]);
  const furrows = Math.floor(d / 1.2);
  return (
    <group position={[x, 0, z]}>
      <mesh position={[0, 0.06, 0]} rotation={[-Math.PI / 2, 0, 0]} receiveShadow>
        <planeGeometry args={[w, d]} />
        <Mat color={map ? '#ffffff' : '#b5a64a'} map={map} />
      </mesh>
      {Array.from({ length: furrows }, (_, k) => (
        <mesh key={k} position={[0, 0.065, -d / 2 + 0.6 + 1.2 * k]} rotation={[-Math.PI / 2, 0, 0]} receiveShadow>
          <planeGeometry args={[0.92 * w, 0.22]} />
          <Mat color="#9c8f3c" />
        </mesh>
      ))}
    </group>
  );
}

function HayBales({ count }: { count: number }) {
  const map = useMemo(() => strawTexture('#d9b45a', 1), []);
  const start = firstBale();
  return (
    <group>
      {baleSpots(count, start.x, start.z).map((b, k) => (
        <group key={k} position={[b.x, b.y, b.z]} rotation={[0, 0, Math.PI / 2]}>
          <mesh castShadow receiveShadow>
            <cylinderGeometry args={[0.6, 0.6, 1.2, 16, 1, true]} />
            <Mat color={map ? '#ffffff' : '#d9b45a'} map={map} />
          </mesh>
          {[-1, 1].map((s) => (
            <mesh key={s} position={[0, s * 0.6, 0]} rotation={[(s * -Math.PI) / 2, 0, 0]}>
              <circleGeometry args={[0.6, 16]} />
              <Mat color="#c4a04a" />
            </mesh>
          ))}
          {[-0.35, 0, 0.35].map((y) => (
            <Cyl key={y} at={[0, y, 0]} r={0.605} h={0.04} seg={16} color="#5b4a2e" />
          ))}
        </group>
      ))}
    </group>
  );
}

const dummy = new Object3D();
// A stalk stands from its foot: the unit cylinder is moved up by half its height.
const STALK = new CylinderGeometry(0.012, 0.02, 1, 4, 1).translate(0, 0.5, 0);
const colour = new Color();

// Stalks and heads of up to twelve patches as two instanced meshes of 528, rebuilt only when the
// crops change. `corner` places patch f (the work yard's grid, or the portrait's row).
export function Crops({ plantings, corner = patchCorner }: { plantings: Planting[]; corner?: (f: number) => { x: number; z: number } }) {
  const stalks = useRef<InstancedMesh>(null);
  const heads = useRef<InstancedMesh>(null);
  const key = plantings.map((p) => `${p.id}:${p.kind}:${p.growth}:${p.ripe}`).join(',');
  useLayoutEffect(() => {
    const sm = stalks.current, hm = heads.current;
    if (!sm || !hm) return;
    let ns = 0, nh = 0;
    plantings.slice(0, 12).forEach((p, f) => {
      const kind = cropKind(p.kind);
      const m = ripeness(p.growth, p.ripe);
      const c = corner(f);
      const turn = ripeMix(m);
      for (const s of patchStalks(p.id, m, kind, c.x, c.z)) {
        dummy.position.set(s.x, 0.06, s.z);
        dummy.rotation.set(s.lean[0], s.lean[1], s.lean[2]);
        dummy.scale.set(1, s.height, 1);
        dummy.updateMatrix();
        sm.setMatrixAt(ns, dummy.matrix);
        sm.setColorAt(ns, colour.set(kind.stalk[0]).lerp(new Color(kind.stalk[1]), turn));
        ns++;
        if (hasHeads(m)) {
          const u = 0.6 + 0.4 * m;
          dummy.scale.set(1, 1, 1);
          dummy.translateY(s.height + 0.08 * u * kind.size[1]);
          dummy.scale.set(u * kind.size[0], u * kind.size[1] * 3.4, u * kind.size[2]);
          dummy.updateMatrix();
          hm.setMatrixAt(nh, dummy.matrix);
          hm.setColorAt(nh, colour.set(kind.head[0]).lerp(new Color(kind.head[1]), turn));
          nh++;
        }
      }
    });
    sm.count = ns;
    hm.count = nh;
    sm.instanceMatrix.needsUpdate = true;
    hm.instanceMatrix.needsUpdate = true;
    if (sm.instanceColor) sm.instanceColor.needsUpdate = true;
    if (hm.instanceColor) hm.instanceColor.needsUpdate = true;
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [key, corner]);
  return (
    <group>
      <instancedMesh ref={stalks} args={[undefined, undefined, 528]} castShadow>
        <primitive object={STALK} attach="geometry" />
        <meshStandardMaterial roughness={0.9} />
      </instancedMesh>
      <instancedMesh ref={heads} args={[undefined, undefined, 528]} castShadow>
        <sphereGeometry args={[0.035, 6, 4]} />
        <meshStandardMaterial roughness={0.9} />
      </instancedMesh>
    </group>
  );
}

// One settlement's work yard, from its stock, its village entry and its plantings.
export function WorkYard({ tolvetId }: { tolvetId: number }) {
  const stockRows = useStore((s) => s.snap?.stock);
  const villages = useStore((s) => s.snap?.villages);
  const plantingRows = useStore((s) => s.snap?.plantings);
  const counts = useMemo(() => yardCounts(stockOf(stockRows, tolvetId)), [stockRows, tolvetId]);
  const v = useMemo(() => villageOf(villages, tolvetId), [villages, tolvetId]);
  const crops = useMemo(() => cropsOf(plantingRows, tolvetId), [plantingRows, tolvetId]);
  return (
    <group>
      <Woodlot felled={v.felled} coppice={v.coppice} />
      <LogPile count={counts.logs} />
      <Rocks />
      <StonePile count={counts.stones} />
      <Field x={FIELDS[0][0]} z={FIELDS[0][1]} w={FIELDS[0][2]} d={FIELDS[0][3]} />
      <HayBales count={counts.bales} />
      <Field x={FIELDS[1][0]} z={FIELDS[1][1]} w={FIELDS[1][2]} d={FIELDS[1][3]} />
      <Crops plantings={crops} />
    </group>
  );
}
