// The settlement's hens and sheep wandering their pens, and the egg basket by the chicken pen.

import { useFrame } from '@react-three/fiber';
import { useMemo, useRef } from 'react';
import { Group } from 'three';
import { useStore } from '../../store/store';
import { PENS } from '../world/layout';
import { startAnimal, stepAnimal, wanderRandom, type Pen } from '../world/movers';
import { frameStep, windClock } from './wind';
import { DRAW_SMALL } from './quality';

function Wanderer({ seed, kind, pen }: { seed: number; kind: 'sheep' | 'hen'; pen: Pen }) {
  const g = useRef<Group>(null);
  const head = useRef<Group>(null);
  const legs = useRef<Array<Group | null>>([]);
  const state = useMemo(() => {
    const rand = wanderRandom(seed);
    return { rand, animal: startAnimal(rand, pen) };
  }, [seed, pen]);
  useFrame((_, dt) => {
    state.animal = stepAnimal(state.animal, frameStep(dt), kind, state.rand, pen);
    const a = state.animal;
    const t = windClock.time;
    if (!g.current) return;
    const rate = kind === 'sheep' ? 7 : 22;
    g.current.position.set(a.x, a.moving ? Math.abs(Math.sin(rate * a.stride)) * (kind === 'sheep' ? 0.03 : 0.015) : 0, a.z);
    g.current.rotation.y = a.heading;
    legs.current.forEach((leg, i) => {
      if (!leg) return;
      const phase = i === 0 || i === 3 ? 0 : Math.PI;
      leg.rotation.z = a.moving ? (kind === 'sheep' ? 0.5 : 0.6) * Math.sin(rate * a.stride + phase) : 0;
    });
    if (head.current) {
      if (kind === 'sheep') {
        const s = t + seed;
        const want = a.moving ? 0 : -(0.55 + 0.25 * Math.sin(0.8 * s) * Math.sin(0.23 * s));
        head.current.rotation.z += (want - head.current.rotation.z) * Math.min(1, 4 * frameStep(dt));
      } else {
        const w = 1.3 * t + 1.7 * seed;
        head.current.rotation.z = !a.moving && Math.sin(0.7 * w) > 0 ? -1.1 * Math.max(0, Math.sin(2.4 * w)) ** 10 : 0;
      }
    }
  });
  if (kind === 'sheep') {
    return (
      <group ref={g}>
        <mesh position={[0, 0.7, 0]} scale={[0.62, 0.3, 0.32]} castShadow={!DRAW_SMALL}>
          <icosahedronGeometry args={[1, 1]} />
          <meshStandardMaterial color="#ece6d6" roughness={1} flatShading />
        </mesh>
        <group ref={head} position={[0.6, 0.78, 0]}>
          <mesh position={[0.12, 0, 0]}>
            <boxGeometry args={[0.26, 0.2, 0.18]} />
            <meshStandardMaterial color="#2f2822" roughness={0.9} />
          </mesh>
        </group>
        {[[0.35, 0.15], [0.35, -0.15], [-0.35, 0.15], [-0.35, -0.15]].map(([x, z], i) => (
          <group key={i} ref={(l) => (legs.current[i] = l)} position={[x, 0.45, z]}>
            <mesh position={[0, -0.22, 0]}>
              <boxGeometry args={[0.06, 0.45, 0.06]} />
              <meshStandardMaterial color="#2a241e" roughness={0.9} />
            </mesh>
          </group>
        ))}
      </group>
    );
  }
  const colour = seed % 2 ? '#a8622f' : '#efe9dc';
  return (
    <group ref={g}>
      <mesh position={[0, 0.32, 0]} scale={[0.22, 0.17, 0.15]} castShadow={!DRAW_SMALL}>
        <sphereGeometry args={[1, 10, 8]} />
        <meshStandardMaterial color={colour} roughness={0.9} />
      </mesh>
      <group ref={head} position={[0.2, 0.45, 0]}>
        <mesh position={[0.04, 0.04, 0]}>
          <sphereGeometry args={[0.07, 8, 6]} />
          <meshStandardMaterial color={colour} roughness={0.9} />
        </mesh>
        <mesh position={[0.04, 0.12, 0]}>
          <boxGeometry args={[0.08, 0.05, 0.02]} />
          <meshStandardMaterial color="#c4302a" roughness={0.9} />
        </mesh>
        <mesh position={[0.12, 0.04, 0]} rotation={[0, 0, -Math.PI / 2]}>
          <coneGeometry args={[0.025, 0.06, 4]} />
          <meshStandardMaterial color="#e2a03a" roughness={0.9} />
        </mesh>
      </group>
      {[0.05, -0.05].map((z, i) => (
        <group key={i} ref={(l) => (legs.current[i] = l)} position={[0, 0.18, z]}>
          <mesh position={[0, -0.09, 0]}>
            <boxGeometry args={[0.02, 0.18, 0.02]} />
            <meshStandardMaterial color="#d9a13a" roughness={0.9} />
          </mesh>
        </group>
      ))}
    </group>
  );
}

function EggBasket() {
  const pen = PENS.chicken;
  const eggs = Array.from({ length: 4 }, (_, k) => ({
    x: 0.16 * Math.sqrt(k / 12 + 0.1) * Math.cos(2.4 * k),
    y: 0.2 + Math.floor(k / 6) * 0.06,
    z: 0.16 * Math.sqrt(k / 12 + 0.1) * Math.sin(2.4 * k),
    brown: k % 3 === 2,
  }));
  return (
    <group position={[pen.x + pen.r + 0.6, 0, pen.z]}>
      <mesh position={[0, 0.1, 0]}>
        <cylinderGeometry args={[0.28, 0.22, 0.2, 12, 1, true]} />
        <meshStandardMaterial color="#a47a42" roughness={1} side={2} />
      </mesh>
      <mesh position={[0, 0.15, 0]}>
        <cylinderGeometry args={[0.26, 0.26, 0.04, 12]} />
        <meshStandardMaterial color="#d9b45a" roughness={1} />
      </mesh>
      {eggs.map((e, k) => (
        <mesh key={k} position={[e.x, e.y, e.z]} scale={[0.05, 0.065, 0.05]}>
          <sphereGeometry args={[1, 8, 6]} />
          <meshStandardMaterial color={e.brown ? '#c99b6a' : '#f1e6cf'} roughness={0.8} />
        </mesh>
      ))}
    </group>
  );
}

export function Flocks({ tolvetId }: { tolvetId: number }) {
  const flocks = useStore((s) => {
    const v = (s.snap?.villages as Array<Record<string, unknown>> | undefined)?.find((x) => x.tolvet_id === tolvetId);
    return Array.isArray(v?.flocks) ? (v!.flocks as Array<{ id?: unknown }>).map((f) => f.id).join(',') : '';
  });
  const ids = new Set(flocks.split(','));
  return (
    <>
      {ids.has('hens') && (
        <>
          <Wanderer seed={tolvetId * 31 + 1} kind="hen" pen={PENS.chicken} />
          <Wanderer seed={tolvetId * 31 + 2} kind="hen" pen={PENS.chicken} />
          <EggBasket />
        </>
      )}
      {ids.has('sheep') && (
        <>
          <Wanderer seed={tolvetId * 53 + 100} kind="sheep" pen={PENS.sheep} />
          <Wanderer seed={tolvetId * 53 + 101} kind="sheep" pen={PENS.sheep} />
        </>
      )}
    </>
  );
}
