// The capture driver inside the village canvas: it runs the capture job after every drawn frame,
// sharpens the canvas for a job's span, and turns the camera slowly round its target during a clip.

import { addAfterEffect, useFrame, useThree } from '@react-three/fiber';
import { useEffect } from 'react';
import { Vector3 } from 'three';
import { clipTurn } from '../capture/capture';
import { afterFrame, capture } from '../capture/captureJob';

const up = new Vector3(0, 1, 0);
const offset = new Vector3();

export function CaptureDriver() {
  const gl = useThree((s) => s.gl);
  const setDpr = useThree((s) => s.setDpr);
  const camera = useThree((s) => s.camera);
  const controls = useThree((s) => s.controls) as unknown as { target?: Vector3; update?: () => void } | null;
  useEffect(() => {
    let remembered: number | null = null;
    capture.canvas = gl.domElement;
    capture.sharpen = (level?: number) => {
      if (level != null) {
        if (remembered == null) remembered = gl.getPixelRatio();
        const want = Math.min(window.devicePixelRatio || 1, level);
        if (want > gl.getPixelRatio()) setDpr(want);
      } else if (remembered != null) {
        setDpr(remembered);
        remembered = null;
      }
    };
    const stop = addAfterEffect(() => {
      afterFrame(performance.now(), () => document.createElement('canvas'));
    });
    return () => {
      stop();
      if (capture.canvas === gl.domElement) capture.canvas = null;
      capture.sharpen = null;
    };
  }, [gl, setDpr]);
  useFrame((_, dt) => {
    const job = capture.job;
    if (!job || job.kind !== 'clip' || !job.started) return;
    const target = controls?.target ?? new Vector3();
    offset.copy(camera.position).sub(target).applyAxisAngle(up, clipTurn(dt));
    camera.position.copy(target).add(offset);
    camera.lookAt(target);
    controls?.update?.();
  });
  return null;
}
