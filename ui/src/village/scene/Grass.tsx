// The wind-blown grass round each village and its meadow of tufts and flowers.

import { useFrame } from '@react-three/fiber';
import { useLayoutEffect, useMemo, useRef } from 'react';
import {
  BufferAttribute,
  BufferGeometry,
  Color,
  ConeGeometry,
  DoubleSide,
  IcosahedronGeometry,
  InstancedMesh,
  MeshStandardMaterial,
  Object3D,
} from 'three';
import { mergeGeometries } from 'three/examples/jsm/utils/BufferGeometryUtils.js';
import { grassTufts, meadowItems, tuftColour, type Footprint } from '../world/grass';
import type { HouseSite } from '../world/layout';
import { landStyle } from '../world/land';
import { SOFTWARE_RENDERER, SOFTWARE_TUFTS } from './quality';
import { windClock } from './wind';

const dummy = new Object3D();
const colour = new Color();
const BASE = new Color('#6c9045');
const TIP = new Color('#a4c066');

let tuft: BufferGeometry | null = null;

// Five blades, lit like the ground: every normal points straight up.
export function tuftGeometry(): BufferGeometry {
  if (tuft) return tuft;
  const mid = BASE.clone().lerp(TIP, 0.5);
  const blades = [0, 1, 2, 3, 4].map((i) => {
    const h = 0.16 + ((37 * i) % 10) / 70;
    const pts = [
      [-0.03, 0, 0],
      [0.03, 0, 0],
      [0.015, h / 2, 0.02],
      [-0.015, h / 2, 0.02],
      [0, h, 0.06],
    ];
    const cols = [BASE, BASE, mid, mid, TIP];
    const g = new BufferGeometry();
    g.setAttribute('position', new BufferAttribute(new Float32Array(pts.flat()), 3));
    g.setAttribute('color', new BufferAttribute(new Float32Array(cols.flatMap((c) => [c.r, c.g, c.b])), 3));
    g.setIndex([0, 1, 2, 0, 2, 3, 3, 2, 4]);
    g.rotateX(0.12 * Math.sin(2.3 * i));
    g.rotateY((i / 5) * 2 * Math.PI + 0.4 * i);
    return g;
  });
  tuft = mergeGeometries(blades)!;
  const n = tuft.getAttribute('position').count;
  const normals = new Float32Array(n * 3);
  for (let i = 0; i < n; i++) normals[i * 3 + 1] = 1;
  tuft.setAttribute('normal', new BufferAttribute(normals, 3));
  return tuft;
}

const grassTime = { value: 0 };

function grassMaterial(): MeshStandardMaterial {
  const m = new MeshStandardMaterial({ vertexColors: true, roughness: 0.9, side: DoubleSide });
  m.onBeforeCompile = (shader) => {
    shader.uniforms.uGrass = grassTime;
    shader.vertexShader = shader.vertexShader
      .replace('#include <common>', '#include <common>\nuniform float uGrass;')
      .replace(
        '#include <begin_vertex>',
        `#include <begin_vertex>
#ifdef USE_INSTANCING
{
  float ix = instanceMatrix[3].x; float iz = instanceMatrix[3].z;
  float sway = sin(1.6 * uGrass + 0.35 * ix + 0.27 * iz) + 0.4 * sin(3.1 * uGrass + 0.9 * iz);
  transformed.x += 0.06 * sway * position.y;
  transformed.z += 0.03 * sway * position.y;
}
#endif`,
      );
  };
  m.customProgramCacheKey = () => 'grass-tuft';
  return m;
}

export function GrassClock() {
  useFrame(() => {
    grassTime.value = windClock.time;
  });
  return null;
}

export function GrassField({ works, sx, sz, seed }: { works: Footprint[]; sx: number; sz: number; seed: number }) {
  const mesh = useRef<InstancedMesh>(null);
  const material = useMemo(grassMaterial, []);
  const worksKey = works.map((w) => `${w.x},${w.z},${w.r}`).join(';');
  // eslint-disable-next-line react-hooks/exhaustive-deps
  const tufts = useMemo(() => {
    const all = grassTufts(works, sx, sz);
    return SOFTWARE_RENDERER ? all.slice(0, SOFTWARE_TUFTS) : all;
  }, [worksKey, sx, sz]);
  useLayoutEffect(() => {
    const m = mesh.current;
    if (!m) return;
    tufts.forEach((t, i) => {
      dummy.position.set(t.x, 0, t.z);
      dummy.rotation.set(0, t.turn, 0);
      dummy.scale.set(t.size, t.size * (0.8 + ((7 * i) % 5) / 10), t.size);
      dummy.updateMatrix();
      m.setMatrixAt(i, dummy.matrix);
    });
    m.count = tufts.length;
    m.instanceMatrix.needsUpdate = true;
    m.computeBoundingSphere();
  }, [tufts]);
  useLayoutEffect(() => {
    const m = mesh.current;
    if (!m) return;
    const tint = landStyle(seed).tuft;
    tufts.forEach((_, i) => {
      const [r, g, b] = tuftColour(i, tint);
      m.setColorAt(i, colour.setRGB(r, g, b));
    });
    if (m.instanceColor) m.instanceColor.needsUpdate = true;
  }, [tufts, seed]);
  return <instancedMesh ref={mesh} args={[tuftGeometry(), material, 14000]} receiveShadow />;
}

const FLOWERS = ['#f1ece0', '#c9b6e4', '#f2d27a', '#e9a8a0'].map((c) => new Color(c));

// `plots` are the houses where they stand and the empty plots by number: the meadow keeps off both
// and off the paths to the houses.
export function Meadow({ id, sx, sz, works, plots }: { id: number; sx: number; sz: number; works: Footprint[]; plots: Array<number | HouseSite> }) {
  const tuftsRef = useRef<InstancedMesh>(null);
  const flowersRef = useRef<InstancedMesh>(null);
  const key = `${works.map((w) => `${w.x},${w.z},${w.r}`).join(';')}|${plots.map((p) => (typeof p === 'number' ? p : `${p.x},${p.z},${p.rot},${p.clear}`)).join(';')}`;
  // eslint-disable-next-line react-hooks/exhaustive-deps
  const items = useMemo(() => meadowItems(id, sx, sz, works, plots), [id, sx, sz, key]);
  const geo = useMemo(() => ({ tuft: new ConeGeometry(0.14, 0.38, 4), flower: new IcosahedronGeometry(0.1, 0) }), []);
  useLayoutEffect(() => {
    const t = tuftsRef.current, f = flowersRef.current;
    if (!t || !f) return;
    items.tufts.forEach((it, i) => {
      dummy.position.set(it.x, 0.17 * it.size, it.z);
      dummy.rotation.set(0, it.turn, 0);
      dummy.scale.setScalar(it.size);
      dummy.updateMatrix();
      t.setMatrixAt(i, dummy.matrix);
    });
    items.flowers.forEach((it, i) => {
      dummy.position.set(it.x, 0.22, it.z);
      dummy.rotation.set(0, it.turn, 0);
      dummy.scale.setScalar(it.size);
      dummy.updateMatrix();
      f.setMatrixAt(i, dummy.matrix);
      f.setColorAt(i, FLOWERS[it.colour]);
    });
    t.instanceMatrix.needsUpdate = true;
    f.instanceMatrix.needsUpdate = true;
    if (f.instanceColor) f.instanceColor.needsUpdate = true;
    t.computeBoundingSphere();
    f.computeBoundingSphere();
  }, [items]);
  return (
    <group>
      <instancedMesh key={`t${items.tufts.length}`} ref={tuftsRef} args={[geo.tuft, undefined, Math.max(1, items.tufts.length)]} castShadow>
        <meshStandardMaterial color="#4c7a31" flatShading />
      </instancedMesh>
      <instancedMesh key={`f${items.flowers.length}`} ref={flowersRef} args={[geo.flower, undefined, Math.max(1, items.flowers.length)]}>
        <meshStandardMaterial flatShading />
      </instancedMesh>
    </group>
  );
}

