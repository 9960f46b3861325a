// The castle on its mound near the first settlement, its round towers and waving banners.

import { useFrame } from '@react-three/fiber';
import { useMemo, useRef } from 'react';
import { DoubleSide, PlaneGeometry, type BufferAttribute } from 'three';
import { bannerOffset, castleGlow, merlons } from '../world/buildings';
import { Box, C, Cone, Cyl, Glow, type V3 } from './parts';
import { windClock } from './wind';

const STONE = '#9a948a';
const DARK = '#6f6a62';
const WOOD = '#6b4f34';

const slitGlow = (x: number) => (night: number, t: number) => castleGlow(night, t, x);

export function RoundTower({ h, r }: { h: number; r: number }) {
  return (
    <group>
      <Cyl at={[0, h / 2, 0]} r={r} r2={r * 1.08} h={h} seg={16} color={STONE} surf="stone" />
      <Cyl at={[0, h + 0.2, 0]} r={r + 0.25} h={0.4} seg={16} color={DARK} />
      <Cone at={[0, h + 0.4 + 0.9 * r, 0]} r={r + 0.45} h={1.8 * r} seg={16} color={C.slate} surf="roof" />
      {[0, 1, 2, 3].map((k) => {
        const a = (k * Math.PI) / 2 + 0.4;
        return (
          <group key={k} position={[Math.sin(a) * (r + 0.02), 0.62 * h, Math.cos(a) * (r + 0.02)]} rotation={[0, a, 0]}>
            <Glow at={[0, 0, 0]} size={[0.16, 0.7, 0.08]} color="#ffb35a" glow={slitGlow(Math.sin(a) * r)} />
          </group>
        );
      })}
    </group>
  );
}

// A cloth of length n on a pole 2.6 high; every frame its vertices wave out of plane.
export function Banner({ n, colour, at = [0, 0, 0] }: { n: number; colour: string; at?: V3 }) {
  const geometry = useMemo(() => {
    const g = new PlaneGeometry(n, 0.62 * n, 12, 4);
    g.translate(n / 2, 0, 0);
    return g;
  }, [n]);
  const base = useMemo(() => Float32Array.from(geometry.getAttribute('position').array as Float32Array), [geometry]);
  const frame = useRef(0);
  useFrame(() => {
    const p = geometry.getAttribute('position') as BufferAttribute;
    const w = windClock.time;
    for (let i = 0; i < p.count; i++) {
      const x = base[i * 3];
      p.setZ(i, bannerOffset(x, n, w));
    }
    p.needsUpdate = true;
    frame.current++;
  });
  return (
    <group position={at}>
      <Cyl at={[0, 1.3, 0]} r={0.05} h={2.6} seg={6} color={WOOD} />
      <mesh geometry={geometry} position={[0.05, 2.6 - 0.31 * n, 0]}>
        <meshStandardMaterial color={colour} side={DoubleSide} roughness={0.9} />
      </mesh>
    </group>
  );
}

function Merlons({ length, y, z = 0, size = 0.55 }: { length: number; y: number; z?: number; size?: number }) {
  return (
    <>
      {merlons(length).map((x) => (
        <Box key={x} at={[x, y + size / 2, z]} size={[1.1, size, 0.6]} color={STONE} surf="stone" />
      ))}
    </>
  );
}

function Wall({ length, at, turn, gate }: { length: number; at: V3; turn: number; gate?: boolean }) {
  const piece = gate ? (length - 2.8) / 2 : length;
  return (
    <group position={at} rotation={[0, turn, 0]}>
      {gate ? (
        [-1, 1].map((s) => <Box key={s} at={[s * (1.4 + piece / 2), 2.3, 0]} size={[piece, 4.6, 1.2]} color={STONE} surf="stone" />)
      ) : (
        <Box at={[0, 2.3, 0]} size={[length, 4.6, 1.2]} color={STONE} surf="stone" />
      )}
      <Merlons length={length} y={4.6} z={0.3} />
    </group>
  );
}

export function Castle() {
  const half = 9;
  return (
    <group>
      <Box at={[0, 0.08, 0]} size={[17, 0.16, 17]} color={STONE} surf="stone" />
      <Wall length={18} at={[0, 0, half]} turn={0} gate />
      <Wall length={18} at={[0, 0, -half]} turn={Math.PI} />
      <Wall length={18} at={[half, 0, 0]} turn={Math.PI / 2} />
      <Wall length={18} at={[-half, 0, 0]} turn={-Math.PI / 2} />
      <group position={[0, 0, half]}>
        {[-1, 1].map((s) => (
          <group key={s} position={[s * 2.6, 0, 0]}>
            <Box at={[0, 3.4, 0]} size={[2.4, 6.8, 2.6]} color={STONE} surf="stone" />
            <Merlons length={2.4} y={6.8} z={1} size={0.5} />
            <Banner n={1.2} colour="#2f4f7a" at={[0, 6.8, 0]} />
          </group>
        ))}
        <Box at={[0, 4.3, 0]} size={[2.8, 1, 1.4]} color={DARK} surf="stone" />
        <Box at={[0, 1.9, 0.62]} size={[2.8, 3.8, 0.05]} color="#1a1714" />
        {Array.from({ length: 6 }, (_, k) => (
          <Box key={k} at={[-1.15 + k * 0.46, 2.4, 0.68]} size={[0.08, 2.9, 0.08]} color={C.iron} metal={0.5} />
        ))}
      </group>
      {[[-1, -1], [1, -1], [1, 1], [-1, 1]].map(([x, z]) => (
        <group key={`${x}${z}`} position={[x * half, 0, z * half]}>
          <RoundTower h={7} r={2} />
        </group>
      ))}
      <group position={[0, 0, -2]}>
        <Box at={[0, 5.8, 0]} size={[7, 11.6, 7]} color={STONE} surf="stone" />
        {[0, 1, 2, 3].map((k) => (
          <group key={k} rotation={[0, (k * Math.PI) / 2, 0]}>
            <Merlons length={7} y={11.6} z={3.2} />
            <Glow at={[0, 7.5, 3.52]} size={[0.6, 1.1, 0.06]} color="#ffb35a" glow={slitGlow(k)} />
          </group>
        ))}
        <Box at={[0, 1.1, 3.52]} size={[1.2, 2.2, 0.06]} color={WOOD} surf="wood" />
        <group position={[2, 11.6, -2]}>
          <Cyl at={[0, 1.2, 0]} r={0.8} h={2.4} seg={12} color={STONE} surf="stone" />
          <Cone at={[0, 3.2, 0]} r={1.05} h={1.6} seg={12} color={C.slate} surf="roof" />
        </group>
        <Banner n={2.2} colour="#8a2f2a" at={[-1.5, 12.2, 0]} />
      </group>
    </group>
  );
}
