// Shapes of trees and the wind sway shared by every swaying material.

import { BufferGeometry, ConeGeometry, IcosahedronGeometry, type Material, type MeshStandardMaterial } from 'three';
import { mergeGeometries, mergeVertices } from 'three/examples/jsm/utils/BufferGeometryUtils.js';
import { windClock } from './wind';

const BLOBS: Array<[number, number, number, number]> = [
  [0, 0, 0, 1.25],
  [0.75, -0.2, 0.3, 0.9],
  [-0.7, -0.1, -0.35, 0.95],
  [0.2, 0.55, -0.55, 0.85],
  [-0.25, 0.45, 0.6, 0.8],
  [0.1, 0.95, 0.05, 0.7],
];

let crown: BufferGeometry | null = null;

export function crownGeometry(): BufferGeometry {
  if (crown) return crown;
  const parts = BLOBS.map(([ox, oy, oz, r], k) => {
    const g = mergeVertices(new IcosahedronGeometry(r, 3).deleteAttribute('normal').deleteAttribute('uv'));
    const p = g.getAttribute('position');
    for (let i = 0; i < p.count; i++) {
      const x = p.getX(i), y = p.getY(i), z = p.getZ(i);
      const l = Math.hypot(x, y, z) || 1;
      const nx = x / l, ny = y / l, nz = z / l;
      const push = 1 + 0.12 * Math.sin(7 * nx + k) * Math.sin(6 * ny - k) * Math.sin(8 * nz + 2 * k);
      p.setXYZ(i, x * push + ox, y * push * 0.85 + oy, z * push + oz);
    }
    g.computeVertexNormals();
    return g;
  });
  crown = mergeGeometries(parts)!;
  return crown;
}

let pine: BufferGeometry | null = null;

export function pineGeometry(): BufferGeometry {
  if (pine) return pine;
  const parts = [0, 1, 2, 3].map((n) => {
    const g = new ConeGeometry(1.3 - 0.28 * n, 1.5 - 0.15 * n, 9, 1, true);
    g.translate(0, 0.75 + 0.85 * n, 0);
    return g;
  });
  pine = mergeGeometries(parts)!;
  return pine;
}

// Bends a standard material's vertices with the wind: gusts roll across the world and each tree
// answers a little after its neighbour. The numbers go into the program's key.
export function addSway<M extends MeshStandardMaterial>(material: M, base: number, height: number, amount: number): M {
  material.onBeforeCompile = (shader) => {
    shader.uniforms.uWind = { get value() { return windClock.time; } } as { value: number };
    shader.vertexShader = shader.vertexShader
      .replace('#include <common>', '#include <common>\nuniform float uWind;')
      .replace(
        '#include <begin_vertex>',
        `#include <begin_vertex>
{
  vec3 wp = vec3(0.0);
#ifdef USE_INSTANCING
  wp = instanceMatrix[3].xyz;
#endif
  wp += modelMatrix[3].xyz;
  float gust = 0.55 + 0.45 * sin(uWind * 0.23 + wp.x * 0.012 - wp.z * 0.008);
  float phase = uWind * 1.3 + wp.x * 0.21 + wp.z * 0.17;
  float bend = clamp((position.y - float(${base.toFixed(3)})) / float(${height.toFixed(3)}), 0.0, 1.0);
  bend *= bend;
  float sway = (sin(phase) + 0.35 * sin(2.3 * phase + 1.7)) * gust * float(${amount.toFixed(3)}) * bend;
  transformed.x += sway;
  transformed.z += 0.45 * sway + 0.15 * float(${amount.toFixed(3)}) * bend * sin(1.7 * phase);
}`,
      );
  };
  (material as Material).customProgramCacheKey = () => `sway:${base}:${height}:${amount}`;
  return material;
}
