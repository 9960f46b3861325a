// A flat ribbon along a curve: the river, roads, rails and paths are drawn with it.

import { BufferAttribute, BufferGeometry, type Curve, type Vector3 } from 'three';

export type HeightFn = (x: number, z: number) => number;

export function groundStrip(curve: Curve<Vector3>, width: number, segments = 64, height: number | HeightFn = 0.03): BufferGeometry {
  const n = segments;
  const pos = new Float32Array((n + 1) * 6);
  const uv = new Float32Array((n + 1) * 4);
  const index: number[] = [];
  for (let k = 0; k <= n; k++) {
    const u = k / n;
    const P = curve.getPointAt(u);
    const T = curve.getTangentAt(u);
    let sx = -T.z, sz = T.x;
    const len = Math.hypot(sx, sz) || 1;
    sx = (sx / len) * (width / 2);
    sz = (sz / len) * (width / 2);
    const ax = P.x + sx, az = P.z + sz, bx = P.x - sx, bz = P.z - sz;
    const ha = typeof height === 'number' ? height : height(ax, az);
    const hb = typeof height === 'number' ? height : height(bx, bz);
    pos.set([ax, ha, az, bx, hb, bz], k * 6);
    uv.set([0, u, 1, u], k * 4);
    if (k < n) index.push(2 * k, 2 * k + 2, 2 * k + 1, 2 * k + 1, 2 * k + 2, 2 * k + 3);
  }
  const g = new BufferGeometry();
  g.setAttribute('position', new BufferAttribute(pos, 3));
  g.setAttribute('uv', new BufferAttribute(uv, 2));
  g.setIndex(index);
  g.computeVertexNormals();
  return g;
}
