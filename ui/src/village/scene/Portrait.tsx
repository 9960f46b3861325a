// One thing of the village alone on a green ground under fixed studio light, the camera fitted to
// it: the page at "/?portrait=<kind>". It starts no store and makes no connection.

import { Bounds } from '@react-three/drei';
import { Canvas, useFrame, useThree } from '@react-three/fiber';
import { type ReactNode, useEffect, useLayoutEffect, useMemo, useRef, useState } from 'react';
import { DoubleSide, type Group, PCFSoftShadowMap } from 'three';
import { boatBob, hasBuildingModel } from '../world/buildings';
import { PENNANTS } from '../world/green';
import { COPPICE_TREES, FIT_MARGIN, FIT_SECONDS, glideWeight, LIBRARY_NOTES, PORTRAIT_DECORATIONS, PORTRAIT_FOV, PORTRAIT_POSES, PORTRAIT_START, quiltColour } from '../capture/portrait';
import type { Planting } from '../world/yard';
import { BuildingModel, SailFrame } from './Buildings';
import { MayorsHouse } from './Cottages';
import { DecorationItem, LibraryBoardBody } from './Green';
import { installSurfaceGrain } from './grain';
import { Barrel, Box, Bunting, C, Cyl } from './parts';
import { BoatBody, Dock, FishingNetRack, Pier } from './Waterside';
import { WindClock } from './Sky';
import { Crops, Stump, TreeTop } from './WorkYard';
import { windClock } from './wind';

declare global {
  interface Window {
    __wendlePortrait?: (kind: string) => void;
  }
}

const BACKGROUND = '#26231d';

// A boat floating at 0.55 and bobbing as in the village.
function FloatingBoat({ colour, phase = 0, children }: { colour: string; phase?: number; children?: ReactNode }) {
  const g = useRef<Group>(null);
  useFrame(() => {
    if (!g.current) return;
    const b = boatBob(windClock.time, phase);
    g.current.position.y = 0.55 + b.rise;
    g.current.rotation.set(b.roll, 0, b.pitch);
  });
  return (
    <group ref={g} position={[0, 0.55, 0]}>
      <BoatBody colour={colour} />
      {children}
    </group>
  );
}

const PORTRAIT_CROPS: Planting[] = [
  { id: 1, kind: 'grain', growth: 10, ripe: 10 },
  { id: 2, kind: 'meadow', growth: 10, ripe: 10 },
  { id: 3, kind: 'flax', growth: 55, ripe: 100 },
];
// The three patches side by side, 2.6 apart, centred on the view (a patch's stalks spread ±1
// across and ±0.6 deep from this point).
const portraitCorner = (f: number) => ({ x: (f - 1) * 2.6, z: 0 });

function Quilt() {
  const cols = 6, rows = 5, w = 1.8 / cols, h = 1 / rows;
  return (
    <group>
      {[-0.9, 0.9].map((x) => (
        <Box key={x} at={[x, 0.6, 0]} size={[0.08, 1.2, 0.5]} color={C.timber} surf="wood" />
      ))}
      <Cyl at={[0, 1.2, 0]} rot={[0, 0, Math.PI / 2]} r={0.04} h={1.9} seg={6} color={C.timber} />
      {[1, -1].map((side) => (
        <group key={side} position={[0, 1.2, side * 0.06]} rotation={[side * 0.12, 0, 0]}>
          <mesh position={[0, -0.5, -side * 0.005]}>
            <planeGeometry args={[1.84, 1.04]} />
            <meshStandardMaterial color="#efe6cf" side={DoubleSide} roughness={0.9} />
          </mesh>
          {Array.from({ length: cols * rows }, (_, k) => {
            const c = k % cols, r = Math.floor(k / cols);
            return (
              <mesh key={k} position={[-0.9 + (c + 0.5) * w, -(r + 0.5) * h, side * 0.002]} rotation={[0, side < 0 ? Math.PI : 0, 0]}>
                <planeGeometry args={[w * 0.96, h * 0.94]} />
                <meshStandardMaterial color={quiltColour(c, r, side < 0)} roughness={0.9} />
              </mesh>
            );
          })}
        </group>
      ))}
    </group>
  );
}

function Charter() {
  return (
    <group>
      <Box at={[0, 0.75, 0]} size={[1.6, 0.08, 1]} color={C.plank} surf="wood" />
      {[[-0.7, -0.4], [0.7, -0.4], [0.7, 0.4], [-0.7, 0.4]].map(([x, z]) => (
        <Box key={`${x}${z}`} at={[x, 0.37, z]} size={[0.08, 0.74, 0.08]} color={C.timber} />
      ))}
      <Box at={[0, 0.8, 0]} size={[0.9, 0.01, 0.6]} color="#e9dfc4" />
      {[-1, 1].map((s) => (
        <Cyl key={s} at={[0, 0.83, s * 0.32]} rot={[0, 0, Math.PI / 2]} r={0.04} h={0.92} seg={8} color="#e9dfc4" />
      ))}
      {[-0.12, 0, 0.12].map((z) => (
        <Box key={z} at={[-0.05, 0.806, z]} size={[0.6, 0.002, 0.02]} color="#4a3a2a" />
      ))}
      <Cyl at={[0.3, 0.81, 0.18]} r={0.06} h={0.02} seg={10} color="#8a2a22" />
      <Cyl at={[0.6, 0.86, -0.3]} r={0.07} h={0.14} seg={8} color="#1c1a17" />
      <Box at={[0.6, 1.0, -0.3]} rot={[0, 0, 0.4]} size={[0.02, 0.35, 0.05]} color="#efe8d8" />
    </group>
  );
}

// What the portrait of a kind shows; nothing for a kind that names no model.
export function PortraitSubject({ kind }: { kind: string }) {
  switch (kind) {
    case 'library':
      return (
        <group rotation={[0, -0.35, 0]}>
          <LibraryBoardBody notes={LIBRARY_NOTES} />
        </group>
      );
    case 'coppice':
      return (
        <group>
          {COPPICE_TREES.map((t, k) => (
            <group key={k} position={[t.x, 0, t.z]} scale={t.s}>
              <TreeTop w={k} />
            </group>
          ))}
          <group position={[0.9, 0, 0.2]}>
            <Stump s={1.3} />
          </group>
          <group position={[3.6, 0, 1.4]}>
            {[0, 1, 2].map((k) => (
              <Cyl key={k} at={[0, 0.2 + (k === 2 ? 0.32 : 0), -0.2 + (k % 2) * 0.4 + (k === 2 ? 0.2 : 0)]} rot={[0, 0, Math.PI / 2]} r={0.16} h={1.2} seg={8} color="#7a5636" surf="wood" />
            ))}
          </group>
        </group>
      );
    case 'grain_patch':
      return (
        <group>
          {[-2.6, 0, 2.6].map((x) => (
            <Box key={x} at={[x, 0.03, 0]} size={[2.35, 0.06, 1.6]} color="#6b5033" />
          ))}
          <Crops plantings={PORTRAIT_CROPS} corner={portraitCorner} />
        </group>
      );
    case 'bunting':
      return (
        <group>
          {[-2.6, 2.6].map((x) => (
            <Cyl key={x} at={[x, 1.6, 0]} r={0.05} h={3.2} seg={6} color={C.darkWood} />
          ))}
          <Bunting from={[-2.6, 3.1, 0]} to={[2.6, 3.1, 0]} seed={0} count={12} sag={0.7} colours={PENNANTS} size={[0.18, 0.4]} />
        </group>
      );
    case 'feather_cushions':
      return <DecorationItem kind="bench" copy={0} cushioned />;
    case 'village_charter':
      return <Charter />;
    case 'keepsake_quilt':
      return <Quilt />;
    case 'shell_garden':
      return <BuildingModel kind="shell_garden" halted={false} finds={12} festival={false} />;
    case 'mayors_cottage':
      return <MayorsHouse slug="mayor" state="idle" halted={false} />;
    case 'dock':
      return <Dock level={1} river={false} />;
    case 'pier_extension':
      return (
        <group>
          <mesh position={[3.5, 0, 0]} rotation={[-Math.PI / 2, 0, 0]}>
            <planeGeometry args={[9, 6]} />
            <meshStandardMaterial color="#2d4a54" roughness={0.12} metalness={0.3} />
          </mesh>
          <Pier length={6} deck={1.6} water={0} head />
        </group>
      );
    case 'barrel':
      return (
        <group>
          <Barrel at={[-0.5, 0, 0]} />
          <Barrel at={[0.5, 0, 0.2]} />
          <Barrel at={[0, 0, -0.6]} />
        </group>
      );
    case 'sail':
      return <SailFrame length={2.4} />;
    case 'fishing_net':
      return <FishingNetRack />;
    case 'rowing_skiff':
      return <FloatingBoat colour="#8a3527" />;
    case 'coastal_sailboat':
      return (
        <FloatingBoat colour="#3e5f8a">
          <group position={[0.2, 0, 0]} rotation={[0, Math.PI / 2, 0]}>
            <SailFrame length={2.2} />
          </group>
        </FloatingBoat>
      );
    case 'founding_boat':
      return (
        <group scale={1.5}>
          <FloatingBoat colour="#6f4a2e">
            <group position={[0.2, 0, 0]} rotation={[0, Math.PI / 2, 0]}>
              <SailFrame length={2.6} />
            </group>
          </FloatingBoat>
        </group>
      );
    default:
      if ((PORTRAIT_DECORATIONS as readonly string[]).includes(kind)) return <DecorationItem kind={kind} copy={0} cushioned={kind === 'bench'} />;
      if (hasBuildingModel(kind)) return <BuildingModel kind={kind} halted={false} finds={0} festival={false} />;
      return null;
  }
}

// Puts the camera at a kind's fixed pose once.
function FixedPose({ at, look }: { at: [number, number, number]; look: [number, number, number] }) {
  const camera = useThree((s) => s.camera);
  useLayoutEffect(() => {
    camera.position.set(...at);
    camera.lookAt(...look);
    camera.updateProjectionMatrix();
  }, [camera, at, look]);
  return null;
}

// Each subject starts from the first camera pose, as on a fresh page.
function StartPose({ kind }: { kind: string }) {
  const camera = useThree((s) => s.camera);
  useLayoutEffect(() => {
    camera.position.set(...PORTRAIT_START);
    camera.up.set(0, 1, 0);
    camera.lookAt(0, 0, 0);
    camera.updateProjectionMatrix();
  }, [camera, kind]);
  return null;
}

function PortraitScene({ kind }: { kind: string }) {
  const pose = PORTRAIT_POSES[kind];
  return (
    <>
      <color attach="background" args={[BACKGROUND]} />
      <fog attach="fog" args={[BACKGROUND, 45, 140]} />
      <hemisphereLight args={['#e9f0f5', '#5a6b3a', 0.9]} />
      <directionalLight
        position={[8, 14, 6]}
        intensity={2.2}
        castShadow
        shadow-mapSize={[2048, 2048]}
        shadow-camera-left={-12}
        shadow-camera-right={12}
        shadow-camera-top={12}
        shadow-camera-bottom={-12}
      />
      <ambientLight intensity={0.25} />
      <mesh position={[0, -0.01, 0]} rotation={[-Math.PI / 2, 0, 0]} receiveShadow>
        <circleGeometry args={[60, 48]} />
        <meshStandardMaterial color="#86a35f" roughness={1} />
      </mesh>
      <WindClock />
      <StartPose kind={kind} />
      {pose ? (
        <>
          <FixedPose at={pose.at} look={pose.look} />
          <PortraitSubject kind={kind} />
        </>
      ) : (
        <Bounds key={kind} fit clip margin={FIT_MARGIN} maxDuration={FIT_SECONDS} interpolateFunc={glideWeight}>
          <PortraitSubject kind={kind} />
        </Bounds>
      )}
    </>
  );
}

installSurfaceGrain();

export default function PortraitView({ kind: first }: { kind: string }) {
  const [kind, setKind] = useState(first);
  useEffect(() => {
    window.__wendlePortrait = (k: string) => setKind(k);
    return () => {
      delete window.__wendlePortrait;
    };
  }, []);
  const camera = useMemo(() => ({ fov: PORTRAIT_FOV, position: PORTRAIT_START, near: 0.1, far: 400 }), []);
  return (
    <div className="portrait" style={{ position: 'fixed', inset: 0, background: BACKGROUND }}>
      <Canvas shadows={{ type: PCFSoftShadowMap }} camera={camera} gl={{ antialias: true, preserveDrawingBuffer: true }}>
        <PortraitScene kind={kind} />
      </Canvas>
      <div id="portrait-ready" data-kind={kind} />
    </div>
  );
}
