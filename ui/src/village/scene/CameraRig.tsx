// The camera: field of view by canvas shape, orbit controls, eased moves for each camera mode,
// the zoomed-out watch and the settlement labels.

import { Html, OrbitControls } from '@react-three/drei';
import { useFrame, useThree } from '@react-three/fiber';
import { useEffect, useMemo, useRef } from 'react';
import { MOUSE, PerspectiveCamera, TOUCH, Vector3 } from 'three';
import type { OrbitControls as OrbitControlsImpl } from 'three-stdlib';
import { request } from '../../client/client';
import { useStore } from '../../store/store';
import {
  easeOut,
  fovFor,
  labelLine,
  maxDistanceFor,
  MIN_DISTANCE,
  modeMove,
  MOVE_SECONDS,
  movePosition,
  realmMove,
  ZOOMED_OUT,
  type Move,
} from '../world/camera';
import type { Settlement } from '../world/world';
import { houseSites, standsInVillage } from '../placement/placement';

export function FovFit() {
  const size = useThree((s) => s.size);
  const camera = useThree((s) => s.camera) as PerspectiveCamera;
  useEffect(() => {
    camera.fov = fovFor(size.width, size.height);
    camera.updateProjectionMatrix();
  }, [size.width, size.height, camera]);
  return null;
}

interface Glide {
  fromPos: Vector3;
  fromTarget: Vector3;
  toPos: Vector3;
  toTarget: Vector3;
  elapsed: number;
}

export function CameraRig({ settlements, current }: { settlements: Settlement[]; current: Settlement | null }) {
  const controls = useRef<OrbitControlsImpl>(null);
  const glide = useRef<Glide | null>(null);
  const camera = useThree((s) => s.camera);
  const invalidate = useThree((s) => s.invalidate);
  const nonce = useStore((s) => s.cameraNonce);
  const mode = useStore((s) => s.camera);
  const realm = useMemo(() => (mode === 'realm' ? realmMove(settlements) : null), [mode, settlements]);
  const maxDistance = maxDistanceFor(realm);

  const start = (move: Move) => {
    const c = controls.current;
    if (!c) return;
    glide.current = {
      fromPos: camera.position.clone(),
      fromTarget: c.target.clone(),
      toPos: movePosition(move, camera.position, c.target),
      toTarget: move.target.clone(),
      elapsed: 0,
    };
    invalidate();
  };

  // On start and on every camera request.
  useEffect(() => {
    if (!current) return;
    const s = useStore.getState();
    const sites = houseSites(s.snap?.agents ?? [], s.snap?.placements, current.id);
    const agents = (s.snap?.agents ?? []).filter((a) => a.tolvet_id === current.id).map((a) => ({ ...a, at: sites.get(a.id) }));
    start(modeMove(s.camera, s.selected, current, agents, settlements));
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [nonce, current?.id == null]);

  // Moving to another settlement glides to its centre.
  const lastId = useRef<number | null>(current?.id ?? null);
  useEffect(() => {
    if (!current) return;
    if (lastId.current != null && lastId.current !== current.id) {
      start({ target: new Vector3(current.x, 0, current.z), distance: 62, elevation: 0.62 });
    }
    lastId.current = current.id;
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [current?.id]);

  // A page-wide hook that puts the camera at a fixed place relative to the current settlement.
  useEffect(() => {
    const w = window as unknown as { __wendleLook?: (...v: number[]) => void };
    w.__wendleLook = (x, y, z, tx, ty, tz) => {
      const c = controls.current;
      const cx = current?.x ?? 0, cz = current?.z ?? 0;
      glide.current = null;
      camera.position.set(cx + x, y, cz + z);
      if (c) {
        c.minDistance = 0.5;
        c.target.set(cx + tx, ty, cz + tz);
        c.update();
      } else camera.lookAt(cx + tx, ty, cz + tz);
      invalidate();
    };
    return () => {
      delete w.__wendleLook;
    };
  }, [camera, current, invalidate]);

  useFrame((_, dt) => {
    const g = glide.current;
    const c = controls.current;
    if (!g || !c) return;
    g.elapsed += dt;
    const k = easeOut(g.elapsed / MOVE_SECONDS);
    camera.position.lerpVectors(g.fromPos, g.toPos, k);
    c.target.lerpVectors(g.fromTarget, g.toTarget, k);
    c.update();
    if (g.elapsed >= MOVE_SECONDS) glide.current = null;
  });

  return (
    <OrbitControls
      ref={controls}
      makeDefault
      enableDamping
      dampingFactor={0.08}
      minDistance={MIN_DISTANCE}
      maxDistance={maxDistance}
      minPolarAngle={0.25}
      maxPolarAngle={0.44 * Math.PI}
      mouseButtons={{ LEFT: MOUSE.ROTATE, MIDDLE: MOUSE.DOLLY, RIGHT: MOUSE.PAN }}
      touches={{ ONE: TOUCH.ROTATE, TWO: TOUCH.DOLLY_PAN }}
      onStart={() => {
        glide.current = null;
      }}
    />
  );
}

export function ZoomWatch() {
  const controls = useThree((s) => s.controls) as OrbitControlsImpl | null;
  useFrame(({ camera }) => {
    if (!controls) return;
    const out = camera.position.distanceTo(controls.target) > ZOOMED_OUT;
    if (out !== useStore.getState().zoomedOut) useStore.setState({ zoomedOut: out });
  });
  return null;
}

export function SettlementLabels({ settlements, currentId }: { settlements: Settlement[]; currentId: number | null }) {
  const zoomedOut = useStore((s) => s.zoomedOut);
  const agents = useStore((s) => s.snap?.agents);
  if (!zoomedOut) return null;
  return (
    <>
      {settlements.map((t) => {
        const n = (agents ?? []).filter((a) => a.tolvet_id === t.id && standsInVillage(a)).length;
        return (
          <Html key={t.id} position={[t.x, 16, t.z]} center className="tolvet-label-host">
            <div
              className="tolvet-label"
              onClick={() => {
                request({ op: 'select_tolvet', tolvet_id: t.id })
                  .then(() => setTimeout(() => useStore.getState().setCamera('tolvet'), 150))
                  .catch((e) => useStore.getState().setToast(String((e as Error)?.message ?? e)));
              }}
            >
              {t.name.toUpperCase()}
              <div className="n">{labelLine(n, t.id === currentId)}</div>
            </div>
          </Html>
        );
      })}
    </>
  );
}
