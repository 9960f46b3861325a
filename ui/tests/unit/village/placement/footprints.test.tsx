// Every model the village draws at a placement stays inside the footprint the spot check keeps
// clear for it. The models are built into a scene without a screen and measured vertex by vertex.
import { createRoot, extend } from '@react-three/fiber';
import { act, type ReactElement } from 'react';
import * as THREE from 'three';
import { Mesh, Vector3, type Object3D } from 'three';
import { describe, expect, it } from 'vitest';
import { BUILDING_KINDS } from '../../../../src/village/world/buildings';
import { cottageStyle } from '../../../../src/village/world/green';
import { placementFootprint } from '../../../../src/village/placement/placement';
import { BuildingModel } from '../../../../src/village/scene/Buildings';
import { CottageHouse } from '../../../../src/village/scene/Cottages';
import { ConstructionSite } from '../../../../src/village/scene/Sites';

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;
extend(THREE as never);

// Just enough of a renderer for the scene to be built; nothing is drawn.
const renderer = () => ({
  render() {},
  setPixelRatio() {},
  setSize() {},
  dispose() {},
  shadowMap: {},
  xr: { addEventListener() {}, removeEventListener() {}, setAnimationLoop() {} },
});

// The farthest any vertex of a solid mesh lies from the model's centre on the ground. Light that
// does not write depth (the lighthouse's beams) is not part of the body.
function drawnRadius(model: Object3D): number {
  model.updateMatrixWorld(true);
  const v = new Vector3();
  let r = 0;
  model.traverse((o) => {
    if (!(o instanceof Mesh) || (o.material as { depthWrite?: boolean }).depthWrite === false) return;
    const pos = o.geometry.attributes.position;
    for (let i = 0; i < pos.count; i++) {
      v.fromBufferAttribute(pos, i).applyMatrix4(o.matrixWorld);
      r = Math.max(r, Math.hypot(v.x, v.z));
    }
  });
  return r;
}

async function measure(element: ReactElement): Promise<number> {
  const root = createRoot(document.createElement('canvas'));
  root.configure({ gl: renderer() as never, frameloop: 'never', size: { width: 8, height: 8, top: 0, left: 0 } });
  let model: Object3D | null = null;
  await act(async () => {
    root.render(<group ref={(g) => void (g && (model = g))}>{element}</group>);
  });
  const r = model ? drawnRadius(model) : 0;
  await act(async () => root.unmount());
  return r;
}

// The catalogue's kinds of the things with a building model.
const LANDMARKS = ['meeting_hall', 'market_square', 'lighthouse', 'castle_keep'];
const LAND = ['marsh_garden', 'footbridge'];
const kindOf = (thing: string) => (LANDMARKS.includes(thing) ? 'landmark' : LAND.includes(thing) ? 'land' : 'building');

describe('drawn models fit their footprints', () => {
  it.each(BUILDING_KINDS.map((k) => [k]))('%s', async (kind) => {
    const r = await measure(<BuildingModel kind={kind} halted={false} finds={12} festival />);
    expect(r).toBeGreaterThan(1);
    expect(r).toBeLessThanOrEqual(placementFootprint(kind, kindOf(kind)));
  });

  it('every style of cottage, with its own stones and flowers', async () => {
    const slugs = Array.from({ length: 24 }, (_, k) => `agent${k}`);
    expect(new Set(slugs.map(cottageStyle)).size).toBe(3);
    for (const slug of slugs) {
      const r = await measure(<CottageHouse slug={slug} state="working" halted={false} />);
      expect(r, slug).toBeGreaterThan(2);
      expect(r, slug).toBeLessThanOrEqual(placementFootprint('cottage', undefined));
    }
  });

  it('a construction site is drawn no wider than the thing it raises', async () => {
    for (const kind of BUILDING_KINDS) {
      const f = placementFootprint(kind, kindOf(kind));
      const r = await measure(<ConstructionSite fraction={1} footprint={f} />);
      expect(r, kind).toBeLessThanOrEqual(f);
    }
  });
});
