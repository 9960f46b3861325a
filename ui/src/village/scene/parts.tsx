// Small shapes the building models are made of: boxes, cylinders and cones with standard materials
// and their surface patterns, a roof prism, a plastered house, an awning, a hoist, stacks, crates,
// bunting and glowing panes whose glow is worked out every frame.

import { useFrame } from '@react-three/fiber';
import { useMemo, useRef, type ReactNode } from 'react';
import { BufferGeometry, CanvasTexture, Float32BufferAttribute, type Group, type Mesh, type MeshStandardMaterial, RepeatWrapping, SRGBColorSpace, type Texture } from 'three';
import { skyState } from '../world/sky';
import { smokePuff } from '../world/green';
import { DRAW_SMALL } from './quality';
import { surface } from './grain';
import { frameStep, windClock } from './wind';

export type V3 = [number, number, number];
export type Surface = keyof typeof surface | undefined;

const SHADOW = !DRAW_SMALL;
// On a software renderer every shader variant costs seconds to compile before the first frame: the
// surface patterns (one variant each) are left out there; the grain and the grade stay.
export const surfaceDefines = (surf: Surface) => (surf && !DRAW_SMALL ? surface[surf] : undefined);

export const C = {
  darkWood: '#3e2c1d',
  timber: '#5a4330',
  plank: '#8b6a44',
  greyStone: '#8a8478',
  plaster: '#e3d7bd',
  redRoof: '#8a4a32',
  slate: '#4f565c',
  thatch: '#b8984f',
  iron: '#3a3836',
} as const;

interface MatProps {
  color: string;
  surf?: Surface;
  rough?: number;
  metal?: number;
  flat?: boolean;
  opacity?: number;
  map?: Texture | null;
}

export function Mat({ color, surf, rough = 0.9, metal = 0, flat, opacity, map }: MatProps) {
  return (
    <meshStandardMaterial
      color={color}
      roughness={rough}
      metalness={metal}
      flatShading={flat}
      defines={surfaceDefines(surf)}
      transparent={opacity != null && opacity < 1}
      opacity={opacity ?? 1}
      map={map ?? null}
    />
  );
}

interface Placed {
  at?: V3;
  rot?: V3;
  color: string;
  surf?: Surface;
  rough?: number;
  metal?: number;
}

export function Box({ at = [0, 0, 0], size, rot, color, surf, rough, metal }: Placed & { size: V3 }) {
  return (
    <mesh position={at} rotation={rot} castShadow={SHADOW} receiveShadow>
      <boxGeometry args={size} />
      <Mat color={color} surf={surf} rough={rough} metal={metal} />
    </mesh>
  );
}

// A cylinder standing on its middle: radii at top and bottom, height.
export function Cyl({ at = [0, 0, 0], r, r2, h, seg = 12, rot, color, surf, rough, metal, open }: Placed & { r: number; r2?: number; h: number; seg?: number; open?: boolean }) {
  return (
    <mesh position={at} rotation={rot} castShadow={SHADOW} receiveShadow>
      <cylinderGeometry args={[r, r2 ?? r, h, seg, 1, open]} />
      <Mat color={color} surf={surf} rough={rough} metal={metal} />
    </mesh>
  );
}

export function Cone({ at = [0, 0, 0], r, h, seg = 12, rot, color, surf, rough }: Placed & { r: number; h: number; seg?: number }) {
  return (
    <mesh position={at} rotation={rot} castShadow={SHADOW} receiveShadow>
      <coneGeometry args={[r, h, seg]} />
      <Mat color={color} surf={surf} rough={rough} flat={seg <= 8} />
    </mesh>
  );
}

export function Ball({ at = [0, 0, 0], r, scale, color, rough }: Placed & { r: number; scale?: V3 }) {
  return (
    <mesh position={at} scale={scale} castShadow={SHADOW}>
      <sphereGeometry args={[r, 10, 8]} />
      <Mat color={color} rough={rough} />
    </mesh>
  );
}

function prismGeometry(w: number, h: number, d: number): BufferGeometry {
  const x = w / 2, z = d / 2;
  const v = [
    [-x, 0, z], [x, 0, z], [0, h, z],
    [x, 0, -z], [-x, 0, -z], [0, h, -z],
    [-x, 0, z], [0, h, z], [0, h, -z], [-x, 0, z], [0, h, -z], [-x, 0, -z],
    [x, 0, z], [x, 0, -z], [0, h, -z], [x, 0, z], [0, h, -z], [0, h, z],
  ].flat();
  const g = new BufferGeometry();
  g.setAttribute('position', new Float32BufferAttribute(v, 3));
  g.computeVertexNormals();
  return g;
}

const prisms = new Map<string, BufferGeometry>();
// The geometry of a gabled prism of this size, made once and shared by every model.
export function prism(w: number, h: number, d: number): BufferGeometry {
  const key = `${w},${h},${d}`;
  let g = prisms.get(key);
  if (!g) prisms.set(key, (g = prismGeometry(w, h, d)));
  return g;
}

// A pitched roof: a prism whose ridge runs along z, with bargeboards and a ridge beam.
export function Roof({ w, d, h, base, color, at = [0, 0, 0], rot }: { w: number; d: number; h: number; base: number; color: string; at?: V3; rot?: V3 }) {
  const slope = Math.atan2(h, w / 2);
  const len = Math.hypot(w / 2, h);
  return (
    <group position={[at[0], at[1] + base, at[2]]} rotation={rot}>
      <mesh geometry={prism(w, h, d)} castShadow={SHADOW} receiveShadow>
        <meshStandardMaterial color={color} roughness={0.9} flatShading side={2} defines={surfaceDefines('roof')} />
      </mesh>
      {[1, -1].map((s) => (
        <group key={s}>
          <Box at={[-w / 4, h / 2, (s * d) / 2 + s * 0.03]} rot={[0, 0, slope]} size={[len, 0.12, 0.06]} color={C.darkWood} />
          <Box at={[w / 4, h / 2, (s * d) / 2 + s * 0.03]} rot={[0, 0, -slope]} size={[len, 0.12, 0.06]} color={C.darkWood} />
        </group>
      ))}
      <Box at={[0, h + 0.04, 0]} size={[0.14, 0.1, d + 0.1]} color={C.darkWood} />
    </group>
  );
}

// A pane or opening that glows; its strength is worked out every frame (night weight, time).
export function Glow({ at, size, color, glow, shape = 'box' }: { at: V3; size: V3; color: string; glow: (night: number, t: number) => number; shape?: 'box' | 'disc' }) {
  const mat = useRef<MeshStandardMaterial>(null);
  useFrame(() => {
    if (mat.current) mat.current.emissiveIntensity = glow(skyState.night, windClock.time);
  });
  return (
    <mesh position={at}>
      {shape === 'box' ? <boxGeometry args={size} /> : <circleGeometry args={[size[0], 12]} />}
      <meshStandardMaterial ref={mat} color="#2a2218" emissive={color} emissiveIntensity={0} toneMapped={false} />
    </mesh>
  );
}

// A lit window: warm after dusk unless the village is halted.
export const windowGlow = (halted: boolean) => (night: number) => (halted ? 0 : night > 0.3 ? 0.4 + 2.4 * night : 0.05);

export function Door({ at, w = 0.8, h = 1.5, color = C.darkWood }: { at: V3; w?: number; h?: number; color?: string }) {
  return <Box at={[at[0], at[1] + h / 2, at[2]]} size={[w, h, 0.08]} color={color} surf="wood" />;
}

// A plastered house: plinth, walls, two front corner posts, roof, door and two lit windows.
export function House({ w, d, h, roof, wall = C.plaster, halted }: { w: number; d: number; h: number; roof: string; wall?: string; halted: boolean }) {
  return (
    <group>
      <Box at={[0, 0.15, 0]} size={[w + 0.2, 0.3, d + 0.2]} color={C.greyStone} surf="stone" />
      <Box at={[0, 0.3 + h / 2, 0]} size={[w, h, d]} color={wall} surf="plaster" />
      {[-1, 1].map((s) => (
        <Box key={s} at={[(s * w) / 2, 0.3 + h / 2, d / 2]} size={[0.16, h, 0.16]} color={C.timber} surf="wood" />
      ))}
      <Roof w={w + 0.5} d={d + 0.5} h={0.42 * w} base={0.3 + h} color={roof} />
      <Door at={[0, 0.3, d / 2 + 0.03]} />
      {[-1, 1].map((s) => (
        <Glow key={s} at={[(s * w) / 3.2, 0.3 + 0.62 * h, d / 2 + 0.03]} size={[0.5, 0.5, 0.06]} color="#ffb35a" glow={windowGlow(halted)} />
      ))}
    </group>
  );
}

const stripes = new Map<string, CanvasTexture>();
// Eight stripes alternating the colour and cream, made once per colour.
export function stripeTexture(colour: string): CanvasTexture | null {
  if (typeof document === 'undefined' || DRAW_SMALL) return null;
  let t = stripes.get(colour);
  if (t) return t;
  const c = document.createElement('canvas');
  c.width = 64;
  c.height = 8;
  const g = c.getContext('2d');
  if (!g) return null;
  for (let k = 0; k < 8; k++) {
    g.fillStyle = k % 2 ? '#e6dcc3' : colour;
    g.fillRect(k * 8, 0, 8, 8);
  }
  t = new CanvasTexture(c);
  t.colorSpace = SRGBColorSpace;
  t.wrapS = t.wrapT = RepeatWrapping;
  stripes.set(colour, t);
  return t;
}

// A sloping striped cloth with a scalloped edge.
export function Awning({ w, colour, depth = 1, at = [0, 0, 0] }: { w: number; colour: string; depth?: number; at?: V3 }) {
  const map = useMemo(() => stripeTexture(colour), [colour]);
  const scallops = Math.max(1, Math.round(w / 0.3));
  return (
    <group position={at}>
      <mesh position={[0, 0, depth / 2]} rotation={[0.45, 0, 0]} castShadow={SHADOW}>
        <boxGeometry args={[w, 0.04, depth]} />
        <Mat color={map ? '#ffffff' : colour} map={map} />
      </mesh>
      {Array.from({ length: scallops }, (_, k) => (
        <mesh key={k} position={[-w / 2 + (k + 0.5) * (w / scallops), -0.45 * depth - 0.02, depth * 0.9]}>
          <circleGeometry args={[w / scallops / 2, 8, Math.PI, Math.PI]} />
          <meshStandardMaterial color={k % 2 ? '#e6dcc3' : colour} side={2} roughness={0.9} />
        </mesh>
      ))}
    </group>
  );
}

// An A-frame hoist with a rope and a swinging stone block.
export function Hoist({ h, at = [0, 0, 0] }: { h: number; at?: V3 }) {
  const block = useRef<Group>(null);
  useFrame(() => {
    if (block.current) block.current.rotation.z = 0.05 * Math.sin(1.3 * windClock.time);
  });
  return (
    <group position={at}>
      {[-1, 1].map((s) => (
        <Cyl key={s} at={[s * 0.5, h / 2, 0]} rot={[0, 0, s * 0.15]} r={0.07} h={h} seg={6} color={C.timber} surf="wood" />
      ))}
      <Cyl at={[0, h / 2, -0.6]} rot={[0.3, 0, 0]} r={0.06} h={h} seg={6} color={C.timber} />
      <Box at={[0, h, 0]} size={[1.3, 0.12, 0.12]} color={C.timber} />
      <group ref={block} position={[0, h, 0]}>
        <Cyl at={[0, -0.6, 0]} r={0.015} h={1.2} seg={4} color="#c9a96a" />
        <Box at={[0, -1.5, 0]} size={[0.9, 0.5, 0.55]} color="#c4bdae" surf="stone" />
      </group>
    </group>
  );
}

export function PlankStack({ count, length, at = [0, 0, 0], rot }: { count: number; length: number; at?: V3; rot?: V3 }) {
  return (
    <group position={at} rotation={rot}>
      {[-1, 1].map((s) => (
        <Box key={s} at={[(s * length) / 3, 0.06, 0]} size={[0.12, 0.12, 0.9]} color={C.darkWood} />
      ))}
      {Array.from({ length: count }, (_, k) => (
        <Box key={k} at={[0, 0.17 + k * 0.1, 0]} size={[length, 0.09, 0.7]} color={k % 2 ? '#a37f52' : '#b08a5a'} surf="wood" />
      ))}
    </group>
  );
}

export function StoneStack({ rows, at = [0, 0, 0] }: { rows: number; at?: V3 }) {
  return (
    <group position={at}>
      <Box at={[0, 0.06, 0]} size={[2.2, 0.12, 1.2]} color={C.plank} surf="wood" />
      {Array.from({ length: rows * 4 }, (_, k) => (
        <Box key={k} at={[-0.78 + (k % 4) * 0.52, 0.32 + Math.floor(k / 4) * 0.42, 0]} size={[0.48, 0.4, 0.56]} color={k % 2 ? '#b6af9f' : '#c4bdae'} surf="stone" />
      ))}
    </group>
  );
}

export function Crate({ s = 0.6, at = [0, 0, 0] }: { s?: number; at?: V3 }) {
  return (
    <group position={[at[0], at[1] + s / 2, at[2]]}>
      <Box size={[s, s, s]} color="#9a7a50" surf="wood" />
      {[-1, 1].map((k) => (
        <Box key={k} at={[0, (k * s) / 4, 0]} size={[s + 0.02, 0.05, s + 0.02]} color={C.darkWood} />
      ))}
    </group>
  );
}

export function Barrel({ at = [0, 0, 0] }: { at?: V3 }) {
  return (
    <group position={at}>
      <Cyl at={[0, 0.45, 0]} r={0.32} r2={0.3} h={0.9} color="#7a5636" surf="wood" />
      {[0.15, 0.75].map((y) => (
        <Cyl key={y} at={[0, y, 0]} r={0.335} h={0.05} color={C.iron} metal={0.4} />
      ))}
    </group>
  );
}

export function Sack({ at = [0, 0, 0] }: { at?: V3 }) {
  return (
    <group position={at}>
      <Ball at={[0, 0.3, 0]} r={0.35} scale={[1, 0.85, 0.9]} color="#c8b58a" />
      <Cyl at={[0, 0.62, 0]} r={0.06} r2={0.1} h={0.14} color="#b09c70" />
    </group>
  );
}

export function Loaf({ at = [0, 0, 0] }: { at?: V3 }) {
  return <Ball at={at} r={0.12} scale={[1.6, 0.8, 1]} color="#b77a3a" />;
}

export function PicketFence({ from, to }: { from: [number, number]; to: [number, number] }) {
  const len = Math.hypot(to[0] - from[0], to[1] - from[1]);
  const turn = -Math.atan2(to[1] - from[1], to[0] - from[0]);
  const n = Math.max(1, Math.round(len / 0.32));
  return (
    <group position={[from[0], 0, from[1]]} rotation={[0, turn, 0]}>
      {[0.3, 0.65].map((y) => (
        <Box key={y} at={[len / 2, y, 0]} size={[len, 0.06, 0.04]} color="#d9cfb6" />
      ))}
      {Array.from({ length: n + 1 }, (_, k) => (
        <Box key={k} at={[(k * len) / n, 0.4, 0.03]} size={[0.08, 0.8, 0.03]} color="#e4dac2" />
      ))}
    </group>
  );
}

const BUNTING = ['#b5532f', '#e6dcc3', '#3e5f8a', '#c9902c'];

// Nine pennants on a sagging string between two points (x, y, z).
export function Bunting({ from, to, seed, count = 9, sag = 0.35, colours = BUNTING, size = [0.22, 0.34] }: { from: V3; to: V3; seed: number; count?: number; sag?: number; colours?: readonly string[]; size?: [number, number] }) {
  const items = Array.from({ length: count }, (_, k) => {
    const u = (k + 0.5) / count;
    return {
      x: from[0] + (to[0] - from[0]) * u,
      y: from[1] + (to[1] - from[1]) * u - sag * 4 * u * (1 - u),
      z: from[2] + (to[2] - from[2]) * u,
      colour: colours[(seed + k) % colours.length],
    };
  });
  const turn = -Math.atan2(to[2] - from[2], to[0] - from[0]);
  return (
    <group>
      {items.map((p, k) => (
        <mesh key={k} position={[p.x, p.y - size[1] / 2, p.z]} rotation={[0, turn, Math.PI]}>
          <coneGeometry args={[size[0] / 2, size[1], 3]} />
          <meshStandardMaterial color={p.colour} roughness={0.9} flatShading />
        </mesh>
      ))}
    </group>
  );
}

export function CartWheel({ r, at = [0, 0, 0], rot }: { r: number; at?: V3; rot?: V3 }) {
  return (
    <group position={at} rotation={rot}>
      <mesh castShadow={SHADOW}>
        <torusGeometry args={[r, 0.05, 6, 18]} />
        <Mat color={C.timber} />
      </mesh>
      <Cyl rot={[Math.PI / 2, 0, 0]} r={0.09} h={0.16} color={C.timber} />
      {Array.from({ length: 8 }, (_, k) => (
        <Box key={k} rot={[0, 0, (k * Math.PI) / 8]} size={[2 * r, 0.04, 0.04]} color={C.timber} />
      ))}
    </group>
  );
}

// Four puffs of chimney smoke rising above `at`: quick when busy, slow otherwise, none when halted.
export function Smoke({ at, busy, halted }: { at: V3; busy: () => boolean; halted: boolean }) {
  const puffs = useRef<Array<Mesh | null>>([]);
  useFrame(() => {
    const b = busy();
    for (let k = 0; k < 4; k++) {
      const m = puffs.current[k];
      if (!m) continue;
      const p = smokePuff(k, windClock.time, b, halted);
      m.position.set(p.x, p.y, p.z);
      m.scale.setScalar(p.scale);
      (m.material as MeshStandardMaterial).opacity = p.opacity;
      m.visible = p.opacity > 0;
    }
  });
  return (
    <group position={at}>
      {[0, 1, 2, 3].map((k) => (
        <mesh key={k} ref={(m) => (puffs.current[k] = m)}>
          <icosahedronGeometry args={[1, 0]} />
          <meshStandardMaterial color="#cfc8bb" transparent opacity={0} depthWrite={false} />
        </mesh>
      ))}
    </group>
  );
}

export function Chimney({ at, h = 1.2 }: { at: V3; h?: number }) {
  return (
    <group position={at}>
      <Box at={[0, h / 2, 0]} size={[0.45, h, 0.45]} color="#6e665c" surf="stone" />
      <Box at={[0, h + 0.05, 0]} size={[0.56, 0.1, 0.56]} color="#5a544b" />
    </group>
  );
}

// Something turning about one axis at a fixed rate (rad/s), still while `still` says so.
export function Spin({ rate, axis = 'z', still, at, children }: { rate: number; axis?: 'x' | 'y' | 'z'; still?: boolean; at?: V3; children: ReactNode }) {
  const g = useRef<Group>(null);
  useFrame((_, dt) => {
    if (g.current && !still) g.current.rotation[axis] += rate * frameStep(dt);
  });
  return (
    <group ref={g} position={at}>
      {children}
    </group>
  );
}

export function LanternPost({ at, halted }: { at: V3; halted: boolean }) {
  return (
    <group position={at}>
      <Cyl at={[0, 0.8, 0]} r={0.05} h={1.6} seg={6} color="#2e2a24" />
      <Glow at={[0, 1.7, 0]} size={[0.22, 0.28, 0.22]} color="#ffc46b" glow={(n) => (halted ? 0 : 0.3 + 4 * n)} />
    </group>
  );
}
