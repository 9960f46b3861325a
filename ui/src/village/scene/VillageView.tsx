// The village view's 3D canvas: drawn every frame while its tab shows, not at all while hidden.

import { Canvas, useFrame, useThree } from '@react-three/fiber';
import { useEffect, useMemo } from 'react';
import { ACESFilmicToneMapping, PCFSoftShadowMap, SRGBColorSpace, Vector3 } from 'three';
import { useStore } from '../../store/store';
import { settlementsOf, storedRoadsOf, worksOf, worldLand, type Land, type Settlement } from '../world/world';
import { GrassClock, GrassField, Meadow } from './Grass';
import { CameraRig, FovFit, SettlementLabels, ZoomWatch } from './CameraRig';
import { PostEffects } from './PostEffects';
import { DRAW_SMALL, PIXEL_RATIO } from './quality';
import { SkyAndLights, WindClock } from './Sky';
import { SunBeams } from './SunBeams';
import { WorldLand } from './WorldLand';
import { Carts, Fireflies, Ravens, Ribbons, RouteHeat } from './Movers';
import { ConstructionWatch, PlacementGround, TerrainZonesSync } from './Placement';
import { SettlementVillage, useHouseSites } from './Village';
import { SettlementBuildings, WorldLandmarks } from './Sites';
import { WorkYard } from './WorkYard';
import { CaptureDriver } from './Capture';
import { installSurfaceGrain } from './grain';
import { Flocks } from './Flocks';

declare global {
  interface Window {
    __wendleFrames?: number;
    __wendleScreenOf?: (x: number, y: number, z: number) => { x: number; y: number };
  }
}

function VillageScene() {
  const tolvets = useStore((s) => s.snap?.tolvets);
  const roads = useStore((s) => s.snap?.roads);
  const currentId = useStore((s) => s.snap?.current_tolvet ?? null);
  const settlements = useMemo(() => settlementsOf(tolvets as Array<Record<string, unknown>> | undefined), [tolvets]);
  const stored = useMemo(() => storedRoadsOf(roads), [roads]);
  const land = worldLand(settlements, stored);
  const current = land.settlements.find((s) => s.id === currentId) ?? null;
  const centre = useMemo(() => new Vector3(current?.x ?? 0, 0, current?.z ?? 0), [current?.x, current?.z]);
  return (
    <>
      <SkyAndLights centre={centre} />
      <WindClock />
      <FovFit />
      <CameraRig settlements={land.settlements} current={current} />
      <WorldLand land={land} />
      <GrassClock />
      {land.settlements.map((s) => (
        <group key={s.id} position={[s.x, 0, s.z]}>
          <SettlementGround land={land} settlement={s} />
          <SettlementVillage tolvetId={s.id} current={s.id === currentId} />
          <SettlementBuildings land={land} settlement={s} current={s.id === currentId} />
          <WorkYard tolvetId={s.id} />
          <Flocks tolvetId={s.id} />
          <RouteHeat tolvetId={s.id} />
          <Ravens tolvetId={s.id} />
          {s.id === currentId && <PlacementGround />}
          {s.id === currentId && <Fireflies />}
        </group>
      ))}
      <WorldLandmarks land={land} />
      <Carts settlements={land.settlements} />
      <Ribbons settlements={land.settlements} />
      <TerrainZonesSync />
      <ConstructionWatch />
      <ScreenOf />
      <SunBeams count={DRAW_SMALL ? 5 : 9} centre={centre} />
      <SettlementLabels settlements={land.settlements} currentId={currentId} />
      <ZoomWatch />
      {!DRAW_SMALL && <PostEffects />}
      <FrameCount />
      <CaptureDriver />
    </>
  );
}

// The settlement's own ground: its meadow and the grass round its green.
function SettlementGround({ land, settlement }: { land: Land; settlement: Settlement }) {
  const built = useStore((s) => s.snap?.built);
  const sites = useHouseSites(settlement.id);
  const empty = useStore((s) => s.snap?.empty_plots) as unknown;
  const works = useMemo(() => worksOf(land, built ?? [], settlement), [land, built, settlement]);
  const plots = useMemo(() => {
    const own = [...sites.values()].sort((a, b) => a.plot - b.plot);
    const free = Array.isArray(empty) ? empty.filter((e) => Array.isArray(e) && e[0] === settlement.id).map((e) => Number(e[1])) : [];
    return [...own, ...free.sort((a, b) => a - b)];
  }, [sites, empty, settlement.id]);
  return (
    <>
      <Meadow id={settlement.id} sx={settlement.x} sz={settlement.z} works={works} plots={plots} />
      <GrassField works={works} sx={settlement.x} sz={settlement.z} seed={settlement.seed || 0} />
    </>
  );
}

// Counts drawn frames and marks the stage once the first one is on screen. Its priority stays 0:
// a positive one would tell the canvas that something else renders, and without the post effects
// nothing would.
function FrameCount() {
  const gl = useThree((s) => s.gl);
  useFrame(() => {
    window.__wendleFrames = (window.__wendleFrames ?? 0) + 1;
    const stage = gl.domElement.closest('.village-stage') as HTMLElement | null;
    if (stage && stage.dataset.frame !== '1') stage.dataset.frame = '1';
  });
  return null;
}

// Where a point of the world shows on the page, for tests that click the ground.
function ScreenOf() {
  const camera = useThree((s) => s.camera);
  const gl = useThree((s) => s.gl);
  useEffect(() => {
    window.__wendleScreenOf = (x, y, z) => {
      camera.updateMatrixWorld();
      const v = new Vector3(x, y, z).project(camera);
      const r = gl.domElement.getBoundingClientRect();
      return { x: r.left + ((v.x + 1) / 2) * r.width, y: r.top + ((1 - v.y) / 2) * r.height };
    };
    return () => {
      delete window.__wendleScreenOf;
    };
  }, [camera, gl]);
  return null;
}

// Draws one frame when the view becomes active again.
function Wake({ active }: { active: boolean }) {
  const invalidate = useThree((s) => s.invalidate);
  useEffect(() => {
    if (active) invalidate();
  }, [active, invalidate]);
  return null;
}

installSurfaceGrain();

export default function VillageView({ active }: { active: boolean }) {
  return (
    <Canvas
      shadows={{ type: PCFSoftShadowMap }}
      dpr={PIXEL_RATIO}
      gl={{
        antialias: true,
        powerPreference: DRAW_SMALL ? 'low-power' : 'high-performance',
        toneMapping: ACESFilmicToneMapping,
        outputColorSpace: SRGBColorSpace,
        preserveDrawingBuffer: false,
      }}
      camera={{ fov: 38, near: 0.5, far: 1600, position: [0, 40, 46] }}
      frameloop={active ? 'always' : 'never'}
    >
      <Wake active={active} />
      <VillageScene />
    </Canvas>
  );
}
