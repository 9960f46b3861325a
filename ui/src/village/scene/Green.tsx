// The green at a settlement's centre: cobbles, the budget meter, the well, the library board, four
// lamps, and the ring of decorations bought for the settlement.

import { Html } from '@react-three/drei';
import { useFrame } from '@react-three/fiber';
import { useLayoutEffect, useMemo, useRef } from 'react';
import { Color, InstancedMesh, Mesh, MeshStandardMaterial, Object3D, PointLight } from 'three';
import { useStore } from '../../store/store';
import { budgetMeter, decorations, libraryNotes, libraryTag, meterGlow, PENNANTS, tagClearance } from '../world/green';
import { seededRandom } from '../world/random';
import { skyState } from '../world/sky';
import { windClock } from './wind';
import { DRAW_SMALL } from './quality';

const dummy = new Object3D();

// The meter's words as drawn, for the LIBRARY tag to keep clear of them.
const meterWords: { current: HTMLDivElement | null } = { current: null };

function Cobbles() {
  const stones = useMemo(() => {
    const rand = seededRandom(11);
    const out: Array<{ x: number; z: number; a: number; size: number; shade: number }> = [];
    for (let r = 1.4; r < 7; r += 0.62) {
      const count = Math.floor((2 * Math.PI * r) / 0.62);
      for (let k = 0; k < count; k++) {
        const a = (k / count) * 2 * Math.PI + r;
        const size = 0.22 + rand() * 0.08;
        const shade = rand();
        out.push({ x: Math.sin(a) * r, z: Math.cos(a) * r, a, size, shade });
      }
    }
    return out;
  }, []);
  const ref = useRef<InstancedMesh>(null);
  useLayoutEffect(() => {
    const m = ref.current;
    if (!m) return;
    const c = new Color();
    stones.forEach((s, i) => {
      dummy.position.set(s.x, 0.1, s.z);
      dummy.rotation.set(0, s.a, 0);
      dummy.scale.set(1.25 * s.size, 0.3, s.size);
      dummy.updateMatrix();
      m.setMatrixAt(i, dummy.matrix);
      m.setColorAt(i, c.setHSL(0.09, 0.08, 0.42 + 0.14 * s.shade));
    });
    m.instanceMatrix.needsUpdate = true;
    if (m.instanceColor) m.instanceColor.needsUpdate = true;
  }, [stones]);
  return (
    <>
      <mesh position={[0, 0.05, 0]} receiveShadow>
        <cylinderGeometry args={[7, 7.2, 0.1, 48]} />
        <meshStandardMaterial color="#6f675a" roughness={0.9} />
      </mesh>
      <instancedMesh ref={ref} args={[undefined, undefined, stones.length]} receiveShadow>
        <boxGeometry args={[1, 0.25, 1]} />
        <meshStandardMaterial roughness={0.9} flatShading />
      </instancedMesh>
      <mesh position={[0, 0.12, 0]} rotation={[-Math.PI / 2, 0, 0]}>
        <ringGeometry args={[6.95, 7.35, 64]} />
        <meshStandardMaterial color="#5f584c" roughness={0.9} />
      </mesh>
    </>
  );
}

function BudgetMeter({ showLabel }: { showLabel: boolean }) {
  const budget = useStore((s) => s.snap?.budget ?? 0);
  const today = useStore((s) => s.snap?.today ?? 0);
  const halted = useStore((s) => !!s.snap?.halted);
  const meter = budgetMeter(budget, today, halted);
  const liquid = useRef<Mesh>(null);
  const light = useRef<PointLight>(null);
  const shown = useRef(meter.fraction);
  useFrame(() => {
    shown.current += (meter.fraction - shown.current) * 0.06;
    const t = windClock.time;
    const flash = useStore.getState().spendFlash;
    const since = flash ? (Date.now() - flash) / 1000 : -1;
    const glow = meterGlow(meter.fraction, halted, t, since);
    const m = liquid.current;
    if (m) {
      m.scale.y = Math.max(0.0001, shown.current);
      const mat = m.material as MeshStandardMaterial;
      mat.emissiveIntensity = glow;
    }
    if (light.current) light.current.intensity = glow * (2 + 6 * skyState.night);
  });
  const base = new Color(meter.colour).multiplyScalar(halted ? 0.15 : 0.6);
  return (
    <group>
      <mesh position={[0, 0.3, 0]} castShadow={!DRAW_SMALL} receiveShadow>
        <cylinderGeometry args={[0.9, 1, 0.6, 8]} />
        <meshStandardMaterial color="#8a8376" roughness={0.9} flatShading />
      </mesh>
      <group position={[0, 0.6, 0]}>
        <mesh ref={liquid} position={[0, 0, 0]}>
          <cylinderGeometry args={[0.36, 0.36, 4.2, 16]} />
          <meshStandardMaterial color={base} emissive={meter.colour} emissiveIntensity={0} toneMapped={false} />
        </mesh>
      </group>
      <mesh position={[0, 2.7, 0]}>
        <cylinderGeometry args={[0.5, 0.5, 4.2, 16, 1, true]} />
        <meshStandardMaterial color="#c9d6d0" transparent opacity={0.16} depthWrite={false} />
      </mesh>
      <mesh position={[0, 4.9, 0]} castShadow={!DRAW_SMALL}>
        <cylinderGeometry args={[0.62, 0.62, 0.22, 8]} />
        <meshStandardMaterial color="#6d665b" roughness={0.9} flatShading />
      </mesh>
      {!DRAW_SMALL && <pointLight ref={light} position={[0, 2.6, 0]} color={meter.colour} distance={14} decay={1.6} intensity={0} />}
      {showLabel && (
        <Html position={[0, 5.7, 0]} center className="meter-label-host">
          <div ref={(el) => void (meterWords.current = el)} className="meter-label" style={{ color: meter.labelColour }}>
            {meter.label}
          </div>
        </Html>
      )}
    </group>
  );
}

function Well() {
  return (
    <group position={[-3.6, 0, 2.4]}>
      <mesh position={[0, 0.45, 0]} castShadow={!DRAW_SMALL} receiveShadow>
        <cylinderGeometry args={[0.9, 0.95, 0.9, 10, 1, true]} />
        <meshStandardMaterial color="#8d8679" roughness={0.9} flatShading side={2} />
      </mesh>
      <mesh position={[0, 0.92, 0]} rotation={[-Math.PI / 2, 0, 0]}>
        <ringGeometry args={[0.75, 1, 10]} />
        <meshStandardMaterial color="#7b7468" roughness={0.9} />
      </mesh>
      <mesh position={[0, 0.6, 0]} rotation={[-Math.PI / 2, 0, 0]}>
        <circleGeometry args={[0.8, 10]} />
        <meshStandardMaterial color="#1d2a33" roughness={0.1} />
      </mesh>
      {[-0.85, 0.85].map((x) => (
        <mesh key={x} position={[x, 1.2, 0]} castShadow={!DRAW_SMALL}>
          <boxGeometry args={[0.12, 1.9, 0.12]} />
          <meshStandardMaterial color="#5a4330" roughness={0.9} />
        </mesh>
      ))}
      <mesh position={[0, 1.75, 0]} rotation={[0, 0, Math.PI / 2]}>
        <cylinderGeometry args={[0.07, 0.07, 1.7, 8]} />
        <meshStandardMaterial color="#5a4330" roughness={0.9} />
      </mesh>
      <mesh position={[0.2, 1.3, 0]}>
        <cylinderGeometry args={[0.14, 0.11, 0.22, 8]} />
        <meshStandardMaterial color="#6b5238" roughness={0.9} />
      </mesh>
      <mesh position={[0, 2.5, 0]} rotation={[0, Math.PI / 4, 0]} castShadow={!DRAW_SMALL}>
        <coneGeometry args={[1.35, 0.8, 4]} />
        <meshStandardMaterial color="#7b3f31" roughness={0.9} flatShading />
      </mesh>
    </group>
  );
}

// The board itself: two posts, the board, its top rail and the notes pinned on it.
export function LibraryBoardBody({ notes }: { notes: ReadonlyArray<{ x: number; y: number; tilt: number }> }) {
  return (
    <>
      {[-1.05, 1.05].map((x) => (
        <mesh key={x} position={[x, 1.1, 0]} castShadow={!DRAW_SMALL}>
          <boxGeometry args={[0.14, 2.2, 0.14]} />
          <meshStandardMaterial color="#5a4330" roughness={0.9} />
        </mesh>
      ))}
      <mesh position={[0, 1.4, 0]} castShadow={!DRAW_SMALL}>
        <boxGeometry args={[2.3, 1.35, 0.08]} />
        <meshStandardMaterial color="#7a5c3e" roughness={0.9} />
      </mesh>
      <mesh position={[0, 2.2, 0]} castShadow={!DRAW_SMALL}>
        <boxGeometry args={[2.5, 0.14, 0.2]} />
        <meshStandardMaterial color="#5a4330" roughness={0.9} />
      </mesh>
      {notes.map((n, k) => (
        <mesh key={k} position={[n.x, n.y - 0.35, 0.05]} rotation={[0, 0, n.tilt]}>
          <planeGeometry args={[0.5, 0.36]} />
          <meshStandardMaterial color="#e9dfc4" emissive="#e9dfc4" emissiveIntensity={0.08} />
        </mesh>
      ))}
    </>
  );
}

function LibraryBoard({ showTag }: { showTag: boolean }) {
  const count = useStore((s) => Number(s.snap?.library_count ?? 0) || 0);
  const selected = useStore((s) => s.selected === 'library');
  const notes = useMemo(() => libraryNotes(count), [count]);
  const pick = (e: { stopPropagation: () => void }) => {
    e.stopPropagation();
    useStore.getState().select('library');
  };
  const pointer = (on: boolean) => () => {
    document.body.style.cursor = on ? 'pointer' : '';
  };
  // Seen from beyond the board, its tag would stand over the meter's words: it moves down clear of
  // them, whatever the camera.
  const tag = useRef<HTMLDivElement>(null);
  const moved = useRef(0);
  useFrame(() => {
    const el = tag.current;
    if (!el) return;
    const words = meterWords.current;
    let shift = 0;
    if (words?.isConnected) {
      const r = el.getBoundingClientRect();
      shift = tagClearance(words.getBoundingClientRect(), { left: r.left, right: r.right, top: r.top - moved.current, bottom: r.bottom - moved.current });
    }
    if (shift !== moved.current) {
      moved.current = shift;
      el.style.transform = shift ? `translateY(${shift}px)` : '';
    }
  });
  return (
    <group position={[3.8, 0, 2.6]} rotation={[0, -0.5, 0]}>
      <group onClick={pick} onPointerOver={pointer(true)} onPointerOut={pointer(false)}>
        <LibraryBoardBody notes={notes} />
      </group>
      {selected && (
        <mesh position={[0, 0.08, 0]} rotation={[-Math.PI / 2, 0, 0]}>
          <ringGeometry args={[1.7, 1.95, 48]} />
          <meshBasicMaterial color={[0.6, 2.2, 0.7]} toneMapped={false} transparent opacity={0.8} />
        </mesh>
      )}
      {showTag && (
        <Html position={[0, 3.1, 0]} center className="nametag-host">
          <div ref={tag} className={selected ? 'nametag sel' : 'nametag'} style={{ fontSize: 11 }} onClick={() => useStore.getState().select('library')}>
            {libraryTag(count)}
          </div>
        </Html>
      )}
    </group>
  );
}

function Lamp({ angle }: { angle: number }) {
  const box = useRef<MeshStandardMaterial>(null);
  const light = useRef<PointLight>(null);
  useFrame(() => {
    const night = skyState.night;
    if (box.current) box.current.emissiveIntensity = 0.2 + 5 * night;
    if (light.current) light.current.intensity = 9 * night;
  });
  const x = Math.sin(angle) * 6.4;
  const z = Math.cos(angle) * 6.4;
  return (
    <group position={[x, 0, z]}>
      <mesh position={[0, 1.4, 0]} castShadow={!DRAW_SMALL}>
        <cylinderGeometry args={[0.06, 0.08, 2.8, 6]} />
        <meshStandardMaterial color="#2b2824" roughness={0.9} />
      </mesh>
      <mesh position={[0, 2.9, 0]}>
        <boxGeometry args={[0.3, 0.36, 0.3]} />
        <meshStandardMaterial ref={box} color="#3a2f22" emissive="#ffbf6a" emissiveIntensity={0.2} toneMapped={false} />
      </mesh>
      {!DRAW_SMALL && <pointLight ref={light} position={[0, 2.9, 0]} color="#ffb862" distance={13} decay={1.5} intensity={0} />}
    </group>
  );
}

const LAMP_ANGLES = [45, 135, 225, 315].map((d) => (d * Math.PI) / 180);

export function DecorationItem({ kind, copy, cushioned }: { kind: string; copy: number; cushioned: boolean }) {
  const wood = <meshStandardMaterial color="#8b6a44" roughness={0.9} />;
  switch (kind) {
    case 'bench':
      return (
        <group>
          <mesh position={[0, 0.45, 0]} castShadow={!DRAW_SMALL}>
            <boxGeometry args={[1.4, 0.08, 0.42]} />
            {wood}
          </mesh>
          <mesh position={[0, 0.75, -0.2]} castShadow={!DRAW_SMALL}>
            <boxGeometry args={[1.4, 0.5, 0.06]} />
            {wood}
          </mesh>
          {cushioned && (
            <mesh position={[0, 0.53, 0]}>
              <boxGeometry args={[1.2, 0.08, 0.36]} />
              <meshStandardMaterial color={PENNANTS[copy % 4]} roughness={0.9} />
            </mesh>
          )}
        </group>
      );
    case 'lantern_post':
      return (
        <mesh position={[0, 0.7, 0]} castShadow={!DRAW_SMALL}>
          <cylinderGeometry args={[0.05, 0.06, 1.4, 6]} />
          <meshStandardMaterial color="#2e2a24" roughness={0.9} />
        </mesh>
      );
    case 'stone_path':
      return (
        <mesh position={[0, 0.04, 0]}>
          <boxGeometry args={[0.7, 0.08, 0.5]} />
          <meshStandardMaterial color="#b6af9f" roughness={0.9} flatShading />
        </mesh>
      );
    case 'village_banner':
      return (
        <group>
          <mesh position={[0, 1.7, 0]}>
            <cylinderGeometry args={[0.04, 0.05, 3.4, 6]} />
            <meshStandardMaterial color="#6b5238" roughness={0.9} />
          </mesh>
          <mesh position={[0.5, 3, 0]}>
            <planeGeometry args={[1, 0.6]} />
            <meshStandardMaterial color="#8a3527" side={2} roughness={0.9} />
          </mesh>
        </group>
      );
    default:
      return (
        <mesh position={[0, 0.35, 0]} castShadow={!DRAW_SMALL}>
          <boxGeometry args={[0.9, 0.5, 0.6]} />
          <meshStandardMaterial color={kind === 'grain_border' ? '#c9a24e' : kind === 'rope_fence' ? '#c9a96a' : '#7a5636'} roughness={0.9} />
        </mesh>
      );
  }
}

function DecorationRing({ tolvetId }: { tolvetId: number }) {
  const built = useStore((s) => s.snap?.built);
  const items = useMemo(() => {
    const levels: Record<string, number> = {};
    for (const b of built ?? []) if (b.tolvet_id === tolvetId) levels[b.kind] = b.level;
    return { list: decorations(levels), bunting: Math.min(levels.bunting ?? 0, 12), l: levels.bunting ?? 0 };
  }, [built, tolvetId]);
  return (
    <>
      {items.list.map((d, i) => (
        <group key={i} position={[d.x, 0, d.z]} rotation={[0, d.rot, 0]}>
          <DecorationItem kind={d.kind} copy={d.copy} cushioned={d.cushioned} />
        </group>
      ))}
      {Array.from({ length: items.bunting }, (_, d) => {
        const f = (d / Math.max(1, items.l)) * Math.PI;
        const ax = Math.sin(f) * 7.5;
        const az = Math.cos(f) * 7.5;
        return (
          <group key={`b${d}`}>
            {[1, -1].map((s) => (
              <mesh key={s} position={[s * ax, 1.6, s * az]}>
                <cylinderGeometry args={[0.05, 0.06, 3.2, 6]} />
                <meshStandardMaterial color="#3e2c1d" roughness={0.9} />
              </mesh>
            ))}
            {Array.from({ length: 12 }, (_, k) => {
              const p = (k + 0.5) / 12;
              return (
                <mesh key={k} position={[ax * (1 - 2 * p), 3 - 0.7 * Math.sin(p * Math.PI), az * (1 - 2 * p)]} rotation={[0, f, Math.PI]}>
                  <coneGeometry args={[0.18, 0.35, 3]} />
                  <meshStandardMaterial color={PENNANTS[(d + k) % 4]} roughness={0.9} />
                </mesh>
              );
            })}
          </group>
        );
      })}
    </>
  );
}

export function VillageGreen({ tolvetId, tags }: { tolvetId: number; tags: boolean }) {
  return (
    <group>
      <Cobbles />
      <BudgetMeter showLabel={tags} />
      <Well />
      <LibraryBoard showTag={tags} />
      {LAMP_ANGLES.map((a) => (
        <Lamp key={a} angle={a} />
      ))}
      <DecorationRing tolvetId={tolvetId} />
    </group>
  );
}
