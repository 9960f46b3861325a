// Soft shadows in the corners, glow of bright things, sun shafts and a vignette.

import { Bloom, EffectComposer, GodRays, N8AO, Vignette } from '@react-three/postprocessing';
import { useEffect, useState } from 'react';
import type { Mesh } from 'three';
import { SUN_DISC } from './Sky';

export function PostEffects() {
  const [sun, setSun] = useState<Mesh | null>(null);
  useEffect(() => {
    setSun(SUN_DISC.current);
  }, []);
  return (
    <EffectComposer multisampling={4}>
      <N8AO halfRes quality="performance" aoRadius={1.6} intensity={1.3} distanceFalloff={0.6} color="#1d2410" />
      <Bloom mipmapBlur luminanceThreshold={0.9} luminanceSmoothing={0.2} intensity={0.9} />
      {sun ? (
        <GodRays sun={sun} samples={48} density={0.97} decay={0.93} weight={0.32} exposure={0.45} clampMax={1} blur />
      ) : (
        <></>
      )}
      <Vignette offset={0.25} darkness={0.5} />
    </EffectComposer>
  );
}
