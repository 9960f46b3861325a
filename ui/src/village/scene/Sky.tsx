// Sky, fog, sun, moon and fill lights, the sky dome and the sun disc, following the time of day.

import { useFrame, useThree } from '@react-three/fiber';
import { Environment, Lightformer } from '@react-three/drei';
import { useEffect, useMemo, useRef } from 'react';
import { BackSide, Color, DirectionalLight, Fog, MathUtils, Mesh, MeshBasicMaterial, ShaderMaterial, Vector3 } from 'three';
import { useStore } from '../../store/store';
import { skyColour, skyState, skyTop, updateSky } from '../world/sky';
import { DRAW_SMALL } from './quality';
import { advanceWind } from './wind';

export const SUN_LIGHT = { current: null as DirectionalLight | null };
export const SUN_DISC = { current: null as Mesh | null };

export function WindClock() {
  useFrame((_, dt) => advanceWind(dt), -2);
  return null;
}

export function SkyAndLights({ centre }: { centre: Vector3 }) {
  const scene = useThree((s) => s.scene);
  const mode = useStore((s) => s.snap?.settings?.time_of_day);
  const sun = useRef<DirectionalLight>(null);
  const moon = useRef<DirectionalLight>(null);
  const fill = useRef<DirectionalLight>(null);
  const hemi = useRef<any>(null);
  const amb = useRef<any>(null);
  const sky = useMemo(() => new Color(), []);

  useEffect(() => {
    scene.background = new Color('#a3c2d6');
    scene.fog = new Fog('#a3c2d6', 120, 520);
    return () => {
      scene.background = null;
      scene.fog = null;
    };
  }, [scene]);

  useFrame(() => {
    const st = updateSky(mode);
    skyColour(st.day, st.h, sky);
    (scene.background as Color | null)?.copy(sky);
    (scene.fog as Fog | null)?.color.copy(sky);
    if (sun.current) {
      sun.current.position.copy(centre).addScaledVector(st.sunDir, 90);
      sun.current.target.position.copy(centre);
      sun.current.target.updateMatrixWorld();
      sun.current.intensity = 2.6 * st.day;
      sun.current.color.setHSL(0.085, 0.65, 0.6 + 0.24 * st.day);
    }
    if (moon.current) {
      moon.current.position.set(centre.x - 40, 60, centre.z - 30);
      moon.current.intensity = 0.35 * st.night;
    }
    if (fill.current) {
      fill.current.position.copy(centre).addScaledVector(st.sunDir, -60);
      fill.current.target.position.copy(centre);
      fill.current.target.updateMatrixWorld();
      fill.current.intensity = 0.4 * st.day + 0.05;
    }
    if (hemi.current) hemi.current.intensity = 0.15 + 0.4 * st.day;
    if (amb.current) amb.current.intensity = 0.12 + 0.1 * st.night;
    (scene as unknown as { environmentIntensity: number }).environmentIntensity = 0.08 + 0.55 * st.day;
  }, -1);

  const map = DRAW_SMALL ? 1024 : 4096;
  return (
    <>
      <directionalLight
        ref={(l) => {
          (sun as { current: DirectionalLight | null }).current = l;
          SUN_LIGHT.current = l;
        }}
        castShadow
        shadow-mapSize-width={map}
        shadow-mapSize-height={map}
        shadow-camera-left={-38}
        shadow-camera-right={38}
        shadow-camera-top={38}
        shadow-camera-bottom={-38}
        shadow-camera-near={1}
        shadow-camera-far={260}
        shadow-bias={-0.0003}
        shadow-normalBias={0.03}
      />
      <directionalLight ref={moon} color="#8fa6d8" />
      <directionalLight ref={fill} color="#b8c8e0" />
      <hemisphereLight ref={hemi} args={['#d6e4ea', '#4c5a30', 0.55]} />
      <ambientLight ref={amb} color="#6c7aa0" />
      <Environment resolution={128} frames={1}>
        <Lightformer form="rect" intensity={1.6} color="#dbe8f5" position={[0, 30, 0]} rotation-x={Math.PI / 2} scale={[80, 80, 1]} />
        <Lightformer form="rect" intensity={1.2} color="#ffdcae" position={[40, 10, 20]} rotation-y={-Math.PI / 2.5} scale={[40, 14, 1]} />
        <Lightformer form="rect" intensity={0.5} color="#9fb6d6" position={[-40, 8, -20]} rotation-y={Math.PI / 2.5} scale={[40, 14, 1]} />
        <Lightformer form="rect" intensity={0.35} color="#5d7a3a" position={[0, -10, 0]} rotation-x={-Math.PI / 2} scale={[80, 80, 1]} />
      </Environment>
      <SkyDome />
      <SunDisc />
    </>
  );
}

function SkyDome() {
  const mesh = useRef<Mesh>(null);
  const material = useMemo(
    () =>
      new ShaderMaterial({
        side: BackSide,
        depthWrite: false,
        fog: false,
        uniforms: { horizon: { value: new Color() }, top: { value: new Color() } },
        vertexShader: `varying vec3 vDir;
void main() { vDir = normalize(position); gl_Position = projectionMatrix * modelViewMatrix * vec4(position, 1.0); }`,
        fragmentShader: `uniform vec3 horizon; uniform vec3 top; varying vec3 vDir;
void main() { float k = pow(clamp(normalize(vDir).y, 0.0, 1.0), 0.55); gl_FragColor = vec4(mix(horizon, top, k), 1.0);
#include <colorspace_fragment>
}`,
      }),
    [],
  );
  useFrame(({ camera }) => {
    mesh.current?.position.copy(camera.position);
    skyColour(skyState.day, skyState.h, material.uniforms.horizon.value);
    skyTop(skyState.day, material.uniforms.top.value);
  });
  return (
    <mesh ref={mesh} renderOrder={-2} frustumCulled={false} material={material}>
      <sphereGeometry args={[1000, 32, 16]} />
    </mesh>
  );
}

const LOW = new Color('#ffb066');
const HIGH = new Color('#fff6dc');

function SunDisc() {
  const mesh = useRef<Mesh>(null);
  const material = useMemo(() => new MeshBasicMaterial({ fog: false, toneMapped: false, depthWrite: false, transparent: true }), []);
  useFrame(({ camera }) => {
    const m = mesh.current;
    if (!m) return;
    const y = MathUtils.clamp(skyState.sunDir.y, 0, 1);
    m.visible = skyState.day > 0.02;
    m.position.copy(camera.position).addScaledVector(skyState.sunDir, 700);
    m.lookAt(camera.position);
    m.scale.setScalar(MathUtils.lerp(34, 22, y));
    const k = MathUtils.smoothstep(y, 0.1, 0.6);
    material.color.copy(LOW).lerp(HIGH, k).multiplyScalar(skyState.day);
  });
  return (
    <mesh
      ref={(m) => {
        (mesh as { current: Mesh | null }).current = m;
        SUN_DISC.current = m;
      }}
      renderOrder={-1}
      frustumCulled={false}
      material={material}
    >
      <circleGeometry args={[1, 32]} />
    </mesh>
  );
}
