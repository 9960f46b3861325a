import { createRoot, extend } from '@react-three/fiber';
import { act, type ReactElement } from 'react';
import * as THREE from 'three';
import { Mesh, Vector3, type Object3D } from 'three';
import { it } from 'vitest';
import { MayorsHouse, Cottage } from '../../../../src/village/scene/Cottages';
(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;
extend(THREE as never);
const renderer = () => ({ render() {}, setPixelRatio() {}, setSize() {}, dispose() {}, shadowMap: {}, xr: { addEventListener() {}, removeEventListener() {}, setAnimationLoop() {} } });
function drawnRadius(model: Object3D): number {
  model.updateMatrixWorld(true);
  const v = new Vector3(); let r = 0;
  model.traverse((o) => {
    if (!(o instanceof Mesh) || (o.material as { depthWrite?: boolean }).depthWrite === false) return;
    const pos = o.geometry.attributes.position;
    for (let i = 0; i < pos.count; i++) { v.fromBufferAttribute(pos, i).applyMatrix4(o.matrixWorld); r = Math.max(r, Math.hypot(v.x, v.z)); }
  });
  return r;
}
async function measure(element: ReactElement): Promise<number> {
  const root = createRoot(document.createElement('canvas'));
  root.configure({ gl: renderer() as never, frameloop: 'never', size: { width: 8, height: 8, top: 0, left: 0 } });
  let model: Object3D | null = null;
  await act(async () => { root.render(<group ref={(g) => void (g && (model = g))}>{element}</group>); });
  const r = model ? drawnRadius(model) : 0;
  await act(async () => root.unmount());
  return r;
}
it('m', async () => {
  const out: string[] = [];
  for (const slug of ['mayor', 'a', 'b', 'c', 'x1', 'x2']) out.push(`mayor ${slug} ${await measure(<MayorsHouse slug={slug} state="working" halted={false} />)}`);
  for (let k = 0; k < 24; k++) {
    const agent = { id: 5, slug: `agent${k}`, is_mayor: false, state: 'idle', merged: [`m${k}`, `n${k}`], tolvet_id: 1, plot: 2 } as never;
    out.push(`annex ${k} ${await measure(<Cottage agent={agent} spot={{ x: 0, z: 0, rot: 0 }} selected={false} riseStart={null} tags={false} halted={false} />)}`);
  }
  console.log(out.join('\n'));
});
