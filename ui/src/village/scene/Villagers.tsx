// Each agent's villager: a small robot by its cottage door, wherever the cottage stands, that walks
// the path to the green while its agent works, thinks under a spinning halo, waits with a "!" and
// slumps when halted.

import { Html } from '@react-three/drei';
import { useFrame } from '@react-three/fiber';
import { useMemo, useRef } from 'react';
import { Group, MeshStandardMaterial, Vector3 } from 'three';
import type { AgentView } from '../../store/types';
import { sitePath, type HouseSite } from '../world/layout';
import { antennaGlow, eyeGlow, hatOf, homePose, homeSpot, isOut, stepWalk, walkPlace } from '../world/movers';
import { cottagePalette } from '../world/random';
import { frameStep, heldStill, windClock } from './wind';
import { DRAW_SMALL } from './quality';

const at = new Vector3();
const ahead = new Vector3();

function wrap(a: number): number {
  return Math.atan2(Math.sin(a), Math.cos(a));
}

function Hat({ hat, roof }: { hat: string; roof: string }) {
  switch (hat) {
    case 'mayor':
      return (
        <group position={[0, 0.36, 0]}>
          <mesh>
            <cylinderGeometry args={[0.2, 0.2, 0.12, 5]} />
            <meshStandardMaterial color="#d4a83a" metalness={0.6} roughness={0.4} flatShading />
          </mesh>
          <mesh position={[0, -0.55, -0.26]}>
            <boxGeometry args={[0.6, 0.7, 0.04]} />
            <meshStandardMaterial color="#6a4a8a" roughness={0.9} />
          </mesh>
        </group>
      );
    case 'chef':
      return (
        <mesh position={[0, 0.45, 0]}>
          <cylinderGeometry args={[0.2, 0.16, 0.3, 10]} />
          <meshStandardMaterial color="#f2eee4" roughness={0.9} />
        </mesh>
      );
    case 'knight':
      return (
        <mesh position={[0, 0.28, 0]}>
          <sphereGeometry args={[0.25, 10, 6, 0, Math.PI * 2, 0, Math.PI / 2]} />
          <meshStandardMaterial color="#b9bec4" metalness={0.7} roughness={0.3} />
        </mesh>
      );
    case 'straw':
      return (
        <mesh position={[0, 0.32, 0]}>
          <cylinderGeometry args={[0.36, 0.36, 0.04, 12]} />
          <meshStandardMaterial color="#d6b36a" roughness={0.9} />
        </mesh>
      );
    default:
      return (
        <mesh position={[0.03, 0.3, 0]} rotation={[0, 0, 0.2]}>
          <cylinderGeometry args={[0.22, 0.22, 0.06, 12]} />
          <meshStandardMaterial color={roof} roughness={0.9} />
        </mesh>
      );
  }
}

export function Villager({ agent, site, budgetHalted = false }: { agent: AgentView; site: HouseSite; budgetHalted?: boolean }) {
  const root = useRef<Group>(null);
  const body = useRef<Group>(null);
  const halo = useRef<Group>(null);
  const armL = useRef<Group>(null);
  const armR = useRef<Group>(null);
  const bulb = useRef<MeshStandardMaterial>(null);
  const chest = useRef<MeshStandardMaterial>(null);
  const walk = useRef(0);
  const turn = useRef<number | null>(null);
  // Where it waits and the path it walks change only when its house moves.
  const { home, path } = useMemo(() => ({ home: homeSpot(site), path: sitePath(site) }), [site]);
  const palette = cottagePalette(agent.slug);
  const hat = hatOf(agent.slug, agent.is_mayor);
  const halted = budgetHalted || agent.state === 'halted';
  const working = agent.state === 'working';

  useFrame((_, delta) => {
    const t = windClock.time;
    const dt = frameStep(delta);
    // Held still, it faces where it would end up turning to.
    const still = heldStill();
    const ease = still ? 1 : 0.15;
    walk.current = stepWalk(walk.current, working, dt);
    const u = walk.current;
    const g = root.current;
    if (!g) return;
    if (turn.current == null) turn.current = home.rot;
    if (isOut(u)) {
      const { k, blend } = walkPlace(u, working, t);
      path.getPointAt(Math.min(1, Math.max(0, k)), at);
      g.position.set(home.x + (at.x - home.x) * blend, 0.02 + Math.abs(Math.sin(9 * t)) * 0.07, home.z + (at.z - home.z) * blend);
      path.getTangentAt(Math.min(1, Math.max(0, k)), ahead);
      // The path runs from the green to the door: towards the green is against its tangent.
      const toGreen = Math.sin(0.45 * t) > 0;
      const want = Math.atan2(toGreen ? -ahead.x : ahead.x, toGreen ? -ahead.z : ahead.z);
      turn.current += wrap(want - turn.current) * ease;
      const swing = 0.6 * Math.sin(9 * t);
      if (armL.current) armL.current.rotation.x = swing;
      if (armR.current) armR.current.rotation.x = -swing;
    } else {
      g.position.set(home.x, 0.02, home.z);
      turn.current += wrap(home.rot - turn.current) * (still ? 1 : 0.1);
      if (armL.current) armL.current.rotation.x = 0;
      if (armR.current) armR.current.rotation.x = 0;
    }
    g.rotation.y = turn.current;
    const pose = homePose(u, halted, t, agent.id);
    if (body.current) {
      body.current.position.y = pose.sink;
      body.current.rotation.x = pose.tip;
    }
    if (halo.current) {
      halo.current.visible = agent.state === 'thinking';
      halo.current.rotation.y = 3 * t;
      halo.current.position.y = 1.85 + 0.05 * Math.sin(2 * t);
    }
    if (bulb.current) bulb.current.emissiveIntensity = antennaGlow(halted ? 'halted' : agent.state, t);
    if (chest.current) chest.current.emissiveIntensity = working ? 2 : 0.4;
  });

  const antenna = hat === 'chef' ? 0.38 : hat === 'knight' ? 0.2 : 0;
  return (
    <group ref={root} position={[home.x, 0.02, home.z]} rotation={[0, home.rot, 0]} scale={1.25}>
      {[-0.13, 0.13].map((x) => (
        <mesh key={x} position={[x, 0.2, 0]}>
          <boxGeometry args={[0.12, 0.4, 0.14]} />
          <meshStandardMaterial color="#4a4640" roughness={0.9} />
        </mesh>
      ))}
      <group ref={body}>
        <mesh position={[0, 0.7, 0]} castShadow={!DRAW_SMALL}>
          <boxGeometry args={[0.6, 0.58, 0.44]} />
          <meshStandardMaterial color={palette.body} metalness={0.3} roughness={0.6} />
        </mesh>
        <mesh position={[0, 0.72, 0.23]}>
          <boxGeometry args={[0.3, 0.2, 0.02]} />
          <meshStandardMaterial ref={chest} color="#1d2420" emissive="#8fcf7e" emissiveIntensity={0.4} toneMapped={false} />
        </mesh>
        <group ref={armL} position={[-0.38, 0.92, 0]}>
          <mesh position={[0, -0.22, 0]}>
            <boxGeometry args={[0.12, 0.44, 0.12]} />
            <meshStandardMaterial color={palette.body} metalness={0.3} roughness={0.6} />
          </mesh>
        </group>
        <group ref={armR} position={[0.38, 0.92, 0]}>
          <mesh position={[0, -0.22, 0]}>
            <boxGeometry args={[0.12, 0.44, 0.12]} />
            <meshStandardMaterial color={palette.body} metalness={0.3} roughness={0.6} />
          </mesh>
        </group>
        <group position={[0, 1.22, 0]}>
          <mesh castShadow={!DRAW_SMALL}>
            <boxGeometry args={[0.46, 0.4, 0.4]} />
            <meshStandardMaterial color="#d9d2c2" roughness={0.8} />
          </mesh>
          {[-0.11, 0.11].map((x) => (
            <mesh key={x} position={[x, 0.03, 0.205]}>
              <circleGeometry args={[0.06, 12]} />
              <meshStandardMaterial color="#112233" emissive="#7fe0ff" emissiveIntensity={eyeGlow(halted)} toneMapped={false} />
            </mesh>
          ))}
          <Hat hat={hat} roof={palette.roof} />
          <mesh position={[0, 0.38 + antenna, 0]}>
            <cylinderGeometry args={[0.015, 0.015, 0.3, 4]} />
            <meshStandardMaterial color="#3d3a34" />
          </mesh>
          <mesh position={[0, 0.56 + antenna, 0]}>
            <sphereGeometry args={[0.06, 8, 6]} />
            <meshStandardMaterial ref={bulb} color="#3d3a34" emissive="#ffc65c" emissiveIntensity={1.6} toneMapped={false} />
          </mesh>
        </group>
      </group>
      <group ref={halo} visible={false}>
        {[0, 1, 2].map((k) => (
          <mesh key={k} position={[0.36 * Math.cos((k * 2 * Math.PI) / 3), 0, 0.36 * Math.sin((k * 2 * Math.PI) / 3)]}>
            <sphereGeometry args={[0.05, 8, 6]} />
            <meshBasicMaterial color={[2, 1.8, 0.8]} toneMapped={false} />
          </mesh>
        ))}
        <mesh rotation={[-Math.PI / 2, 0, 0]}>
          <ringGeometry args={[0.34, 0.38, 32]} />
          <meshBasicMaterial color="#ffe6a0" transparent opacity={0.25} />
        </mesh>
      </group>
      {agent.state === 'waiting_on_you' && (
        <Html position={[0, 2.3, 0]} center className="bubble-host">
          <div className="bubble">!</div>
        </Html>
      )}
    </group>
  );
}
