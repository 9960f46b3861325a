// Shafts of sunlight over the current settlement, stronger in low sun, gone at night.

import { useFrame } from '@react-three/fiber';
import { useMemo, useRef } from 'react';
import { AdditiveBlending, Color, CylinderGeometry, DoubleSide, MathUtils, Mesh, Quaternion, ShaderMaterial, Vector3 } from 'three';
import { beamLayout, beamOpacity } from '../world/beams';
import { skyState } from '../world/sky';
import { frameStep } from './wind';

const UP = new Vector3(0, 1, 0);
const LOW = new Color('#ffc98a');
const HIGH = new Color('#fff6de');

export function SunBeams({ count, centre }: { count: number; centre: Vector3 }) {
  const beams = useMemo(() => beamLayout(count), [count]);
  const geometry = useMemo(() => new CylinderGeometry(0.5, 0.5, 1, 16, 1, true).translate(0, 0.5, 0), []);
  const material = useMemo(
    () =>
      new ShaderMaterial({
        transparent: true,
        depthWrite: false,
        blending: AdditiveBlending,
        side: DoubleSide,
        fog: false,
        uniforms: { uColor: { value: new Color() }, uOpacity: { value: 0 }, uClock: { value: 0 } },
        vertexShader: `varying vec2 vUv; varying vec3 vN; varying vec3 vView; varying float vS;
void main() {
  vUv = uv;
  vec4 wp = modelMatrix * vec4(position, 1.0);
  vS = 0.13 * modelMatrix[3].x + 0.07 * modelMatrix[3].z;
  vN = normalize(mat3(modelMatrix) * normal);
  vView = normalize(cameraPosition - wp.xyz);
  gl_Position = projectionMatrix * viewMatrix * wp;
}`,
        fragmentShader: `uniform vec3 uColor; uniform float uOpacity; uniform float uClock;
varying vec2 vUv; varying vec3 vN; varying vec3 vView; varying float vS;
void main() {
  float v = vUv.y; float u = vUv.x;
  float along = smoothstep(1.0, 0.45, v) * smoothstep(0.0, 0.08, v);
  float edge = pow(abs(dot(normalize(vN), normalize(vView))), 1.4);
  float motes = 0.75 + 0.25 * sin(40.0 * v - 0.6 * uClock + 9.0 * vS) * sin(30.0 * u + 0.3 * uClock);
  float breathe = 0.7 + 0.3 * sin(0.17 * uClock + 5.0 * vS);
  gl_FragColor = vec4(uColor, uOpacity * along * edge * motes * breathe);
}`,
      }),
    [],
  );
  const refs = useRef<Array<Mesh | null>>([]);
  const clock = useRef(0);
  const q = useMemo(() => new Quaternion(), []);
  useFrame((_, dt) => {
    clock.current += frameStep(dt);
    const sun = skyState.sunDir;
    const opacity = beamOpacity(skyState.day, sun.y);
    material.uniforms.uOpacity.value = opacity;
    material.uniforms.uClock.value = clock.current;
    material.uniforms.uColor.value.copy(LOW).lerp(HIGH, MathUtils.smoothstep(skyState.h, 0.1, 0.6));
    q.setFromUnitVectors(UP, sun);
    const g = clock.current * 0.01;
    beams.forEach((b, i) => {
      const m = refs.current[i];
      if (!m) return;
      m.visible = opacity > 0.003;
      m.position.set(centre.x + b.d * Math.sin(b.a + g), 0, centre.z + b.d * Math.cos(b.a + g));
      m.quaternion.copy(q);
      m.scale.set(b.w, b.l, b.w);
    });
  });
  return (
    <group>
      {beams.map((_, i) => (
        <mesh key={i} ref={(m) => (refs.current[i] = m)} geometry={geometry} material={material} frustumCulled={false} />
      ))}
    </group>
  );
}
