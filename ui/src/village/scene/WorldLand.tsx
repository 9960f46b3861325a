// The land under every settlement: ground, river, sea, forest and the roads between settlements.

import { useFrame } from '@react-three/fiber';
import { useLayoutEffect, useMemo, useRef } from 'react';
import {
  BufferAttribute,
  BufferGeometry,
  Color,
  CylinderGeometry,
  IcosahedronGeometry,
  InstancedMesh,
  Mesh,
  MeshStandardMaterial,
  Object3D,
  Vector3,
} from 'three';
import { curveThrough } from '../world/curve';
import { forestItems, isPine } from '../world/forest';
import { gridIndex, GROUND_SEGMENTS, groundData, seaCells } from '../world/ground';
import { bridgesOf, roadLift, roadLook } from '../world/roads';
import { riverX, WATER_LEVEL } from '../world/river';
import { skyState } from '../world/sky';
import { groundStrip } from '../world/strip';
import { nearestLand, roadCurve, roadNetwork, terrainHeight, type Land } from '../world/world';
import { PLAIN_LAND } from '../world/land';
import { crownGeometry, pineGeometry, addSway } from './trees';
import { windClock } from './wind';

export function WorldLand({ land }: { land: Land }) {
  const network = useMemo(() => roadNetwork(land.settlements, land.roads), [land]);
  const byId = useMemo(() => new Map(land.settlements.map((s) => [s.id, s])), [land]);
  return (
    <group>
      <TerrainMesh land={land} />
      <RiverMesh />
      <SeaMesh land={land} />
      <Forest land={land} />
      {network.map((r) => {
        const A = byId.get(r.a), B = byId.get(r.b);
        if (!A || !B) return null;
        return <RoadBetween key={`${r.a}-${r.b}`} a={A} b={B} level={r.level} />;
      })}
    </group>
  );
}

function TerrainMesh({ land }: { land: Land }) {
  const geometry = useMemo(() => {
    const { positions, colors } = groundData(land);
    const g = new BufferGeometry();
    g.setAttribute('position', new BufferAttribute(positions, 3));
    g.setAttribute('color', new BufferAttribute(colors, 3));
    g.setIndex(new BufferAttribute(gridIndex(GROUND_SEGMENTS), 1));
    g.computeVertexNormals();
    return g;
  }, [land]);
  useLayoutEffect(() => () => geometry.dispose(), [geometry]);
  return (
    <mesh geometry={geometry} receiveShadow>
      <meshStandardMaterial vertexColors roughness={1} />
    </mesh>
  );
}

function RiverMesh() {
  const geometry = useMemo(() => {
    const pts: Vector3[] = [];
    for (let z = -450; z <= 450; z += 12) pts.push(new Vector3(riverX(z), 0, z));
    return groundStrip(curveThrough(pts), 10, 220, WATER_LEVEL);
  }, []);
  const mat = useRef<MeshStandardMaterial>(null);
  useFrame(() => {
    if (!mat.current) return;
    mat.current.color.setHSL(0.56, 0.35, 0.18 + 0.2 * skyState.day);
    mat.current.emissive.setHSL(0.6, 0.5, 0.06 * skyState.night);
  });
  return (
    <mesh geometry={geometry} receiveShadow>
      <meshStandardMaterial ref={mat} roughness={0.15} metalness={0.3} transparent opacity={0.92} />
    </mesh>
  );
}

function SeaMesh({ land }: { land: Land }) {
  const geometry = useMemo(() => {
    const cells = seaCells(land);
    if (!cells.length) return null;
    const pos = new Float32Array((cells.length / 2) * 3);
    for (let i = 0; i < cells.length / 2; i++) pos.set([cells[2 * i], 0, cells[2 * i + 1]], i * 3);
    const g = new BufferGeometry();
    g.setAttribute('position', new BufferAttribute(pos, 3));
    g.computeVertexNormals();
    return g;
  }, [land]);
  const mesh = useRef<Mesh>(null);
  const mat = useRef<MeshStandardMaterial>(null);
  useFrame(() => {
    if (mesh.current) mesh.current.position.y = WATER_LEVEL - 0.04 + 0.05 * Math.sin(0.4 * windClock.time);
    if (!mat.current) return;
    mat.current.color.setHSL(0.54, 0.4, 0.16 + 0.22 * skyState.day);
    mat.current.emissive.setHSL(0.6, 0.5, 0.05 * skyState.night);
  });
  if (!geometry) return null;
  return (
    <mesh ref={mesh} geometry={geometry}>
      <meshStandardMaterial ref={mat} roughness={0.12} metalness={0.35} transparent opacity={0.9} />
    </mesh>
  );
}

const dummy = new Object3D();
const tint = new Color();

function Forest({ land }: { land: Land }) {
  const crowns = useRef<InstancedMesh>(null);
  const pines = useRef<InstancedMesh>(null);
  const trunks = useRef<InstancedMesh>(null);
  const boulders = useRef<InstancedMesh>(null);
  const geo = useMemo(
    () => ({
      crown: crownGeometry(),
      pine: pineGeometry(),
      trunk: new CylinderGeometry(0.13, 0.22, 1.2, 7),
      boulder: new IcosahedronGeometry(1, 2),
    }),
    [],
  );
  const mats = useMemo(
    () => ({
      crown: addSway(new MeshStandardMaterial({ roughness: 0.85 }), -1.3, 3, 0.32),
      pine: addSway(new MeshStandardMaterial({ roughness: 0.9, side: 2 }), 0, 4, 0.22),
      trunk: new MeshStandardMaterial({ color: '#4e3a2a' }),
      boulder: new MeshStandardMaterial({ color: '#8a877d', roughness: 0.95, flatShading: true }),
    }),
    [],
  );
  useLayoutEffect(() => {
    const items = forestItems(land);
    let nc = 0, np = 0, nt = 0, nb = 0, tree = 0;
    for (const it of items) {
      const g = terrainHeight(it.x, it.z, land);
      if (it.boulder) {
        if (nb >= 120 || !boulders.current) continue;
        dummy.position.set(it.x, g + 0.2, it.z);
        dummy.rotation.set(it.x, it.z, 0);
        dummy.scale.set(0.9 * it.s, 0.6 * it.s, 0.8 * it.s);
        dummy.updateMatrix();
        boulders.current.setMatrixAt(nb++, dummy.matrix);
        continue;
      }
      const i = tree++;
      const b = 1 + ((7 * i) % 5) / 10;
      const { land: style, weight } = nearestLand(it.x, it.z, land.settlements);
      dummy.rotation.set(0, 3.1 * it.x, 0);
      if (isPine(i, style.pines, weight)) {
        dummy.position.set(it.x, g + 0.9 * it.s, it.z);
        dummy.scale.set(it.s, it.s * b, it.s);
        dummy.updateMatrix();
        pines.current?.setMatrixAt(np, dummy.matrix);
        pines.current?.setColorAt(np++, tint.setHSL(0.31 + ((13 * i) % 10) / 300, 0.38, 0.16 + ((7 * i) % 10) / 120));
      } else {
        dummy.position.set(it.x, g + 2.5 * it.s, it.z);
        dummy.scale.set(it.s, it.s * b, it.s);
        dummy.updateMatrix();
        const [h, s, l] = (weight > 0.5 ? style : PLAIN_LAND).crown(i);
        crowns.current?.setMatrixAt(nc, dummy.matrix);
        crowns.current?.setColorAt(nc++, tint.setHSL(h, s, l));
      }
      dummy.position.set(it.x, g + 0.6 * it.s, it.z);
      dummy.scale.set(it.s, 1.3 * it.s, it.s);
      dummy.updateMatrix();
      trunks.current?.setMatrixAt(nt++, dummy.matrix);
    }
    for (const [m, n] of [[crowns, nc], [pines, np], [trunks, nt], [boulders, nb]] as const) {
      if (!m.current) continue;
      m.current.count = n;
      m.current.instanceMatrix.needsUpdate = true;
      if (m.current.instanceColor) m.current.instanceColor.needsUpdate = true;
      m.current.computeBoundingSphere();
    }
  }, [land]);
  return (
    <group>
      <instancedMesh ref={crowns} args={[geo.crown, mats.crown, 600]} castShadow receiveShadow />
      <instancedMesh ref={pines} args={[geo.pine, mats.pine, 600]} castShadow receiveShadow />
      <instancedMesh ref={trunks} args={[geo.trunk, mats.trunk, 600]} castShadow receiveShadow />
      <instancedMesh ref={boulders} args={[geo.boulder, mats.boulder, 120]} castShadow receiveShadow />
    </group>
  );
}

function RoadBetween({ a, b, level }: { a: { x: number; z: number }; b: { x: number; z: number }; level: number }) {
  const look = roadLook(level);
  const built = useMemo(() => {
    const curve = roadCurve(a, b);
    const surface = groundStrip(curve, look.width, 220, roadLift);
    const pieces: Array<{ x: number; y: number; z: number; rot: number }> = [];
    if (look.piece) {
      const count = Math.floor(curve.getLength() / look.piece.step);
      for (let k = 0; k < count; k++) {
        const p = curve.getPointAt(k / count);
        const t = curve.getTangentAt(k / count);
        pieces.push({ x: p.x, y: roadLift(p.x, p.z) + 0.04, z: p.z, rot: Math.atan2(t.x, t.z) });
      }
    }
    const rails = look.rails
      ? [-0.55, 0.55].map((off) => {
          const pts = curve.getSpacedPoints(80).map((p, k) => {
            const t = curve.getTangentAt(k / 80);
            return new Vector3(p.x - t.z * off, 0, p.z + t.x * off);
          });
          return groundStrip(curveThrough(pts), 0.12, 220, (x, z) => roadLift(x, z) + 0.12);
        })
      : [];
    return { surface, pieces, rails, bridges: bridgesOf(curve) };
  }, [a.x, a.z, b.x, b.z, look]);
  const piecesRef = useRef<InstancedMesh>(null);
  useLayoutEffect(() => {
    const m = piecesRef.current;
    if (!m) return;
    built.pieces.forEach((p, k) => {
      dummy.position.set(p.x, p.y, p.z);
      dummy.rotation.set(0, p.rot, 0);
      dummy.scale.set(1, 1, 1);
      dummy.updateMatrix();
      m.setMatrixAt(k, dummy.matrix);
    });
    m.instanceMatrix.needsUpdate = true;
    m.computeBoundingSphere();
  }, [built]);
  return (
    <group>
      <mesh geometry={built.surface} receiveShadow>
        <meshStandardMaterial color={look.colour} roughness={1} />
      </mesh>
      {look.piece && built.pieces.length > 0 && (
        <instancedMesh ref={piecesRef} args={[undefined, undefined, built.pieces.length]} castShadow receiveShadow>
          <boxGeometry args={look.piece.size as [number, number, number]} />
          <meshStandardMaterial color={look.piece.colour} />
        </instancedMesh>
      )}
      {built.rails.map((g, i) => (
        <mesh key={i} geometry={g}>
          <meshStandardMaterial color="#9aa0a6" metalness={0.8} roughness={0.3} />
        </mesh>
      ))}
      {built.bridges.map((br, i) => (
        <RoadBridge key={i} x={br.x} z={br.z} rot={br.rot} width={look.width} />
      ))}
    </group>
  );
}

function RoadBridge({ x, z, rot, width }: { x: number; z: number; rot: number; width: number }) {
  const w = width + 1.2;
  return (
    <group position={[x, 0, z]} rotation-y={rot} name="bridge">
      <mesh position={[0, 0.66, 0]} castShadow receiveShadow>
        <boxGeometry args={[w, 0.35, 16]} />
        <meshStandardMaterial color="#9b958a" flatShading />
      </mesh>
      {[-w / 2, w / 2].map((px) => (
        <mesh key={px} position={[px, 1.05, 0]} castShadow>
          <boxGeometry args={[0.35, 0.5, 16]} />
          <meshStandardMaterial color="#8a847a" flatShading />
        </mesh>
      ))}
      {[-3.6, 3.6].map((pz) => (
        <group key={pz} position={[0, -0.4, pz]}>
          <mesh castShadow>
            <boxGeometry args={[0.7 * w, 2, 1.1]} />
            <meshStandardMaterial color="#8a847a" flatShading />
          </mesh>
          {[-0.35 * w, 0.35 * w].map((cx) => (
            <mesh key={cx} position={[cx, 0, 0]} rotation-y={Math.PI / 4}>
              <boxGeometry args={[0.78, 2, 0.78]} />
              <meshStandardMaterial color="#817b71" flatShading />
            </mesh>
          ))}
        </group>
      ))}
    </group>
  );
}
