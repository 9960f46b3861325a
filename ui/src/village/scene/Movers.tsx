// What travels: ox carts on the roads, ravens out over the land while an agent searches the web,
// ribbons between agents when a message passes, fireflies at night, and the glow and footpaths of
// agents who talk often. Each starts or ends at the agent's house, wherever it stands.

import { useFrame } from '@react-three/fiber';
import { useEffect, useMemo, useRef, useState } from 'react';
import { BufferAttribute, BufferGeometry, Group, Mesh, MeshBasicMaterial, PointsMaterial, QuadraticBezierCurve3, Vector3 } from 'three';
import { useStore } from '../../store/store';
import { curveThrough, smoothstep } from '../world/curve';
import { cottagePath, siteDoor, type HouseSite } from '../world/layout';
import { houseSites } from '../placement/placement';
import { useHouseSites } from './Village';
import {
  cartFraction,
  cartHeight,
  cartLoad,
  FOOTPATH_STYLES,
  fireflies,
  fireflyAt,
  fireflyOpacity,
  footpathLevel,
  newArrivals,
  ribbonBead,
  ribbonColour,
  routeHeat,
  searchesTheWeb,
  updateFlights,
  type CartRow,
  type Flight,
  type RouteRow,
} from '../world/movers';
import { skyState } from '../world/sky';
import { groundStrip } from '../world/strip';
import type { Settlement } from '../world/world';
import { roadCurve } from '../world/world';
import { windClock } from './wind';
import { DRAW_SMALL } from './quality';

const tmp = new Vector3();
const tan = new Vector3();

function Cart({ cart, a, b }: { cart: CartRow; a: Settlement; b: Settlement }) {
  const g = useRef<Group>(null);
  const curve = useMemo(() => (a.id < b.id ? roadCurve(a, b) : roadCurve(b, a)), [a, b]);
  const load = cartLoad(cart.goods);
  useFrame(() => {
    const u = cartFraction(cart, Date.now());
    const forward = cart.from < cart.to;
    curve.getPointAt(u, tmp);
    curve.getTangentAt(u, tan);
    if (!forward) tan.negate();
    // Keep to the left of the road's middle as seen along the way.
    const lx = tan.z, lz = -tan.x;
    const x = tmp.x + lx * 0.45, z = tmp.z + lz * 0.45;
    if (g.current) {
      g.current.position.set(x, cartHeight(x, z), z);
      g.current.rotation.y = Math.atan2(tan.x, tan.z);
    }
  });
  return (
    <group ref={g}>
      <mesh position={[0, 0.75, 1.1]} castShadow={!DRAW_SMALL}>
        <boxGeometry args={[0.6, 0.6, 1.3]} />
        <meshStandardMaterial color="#6b4226" roughness={0.9} />
      </mesh>
      <mesh position={[0, 0.7, -0.8]} castShadow={!DRAW_SMALL}>
        <boxGeometry args={[0.95, 0.2, 1.5]} />
        <meshStandardMaterial color="#8b6a44" roughness={0.9} />
      </mesh>
      {[-0.55, 0.55].map((x) => (
        <mesh key={x} position={[x, 0.48, -0.8]} rotation={[0, 0, Math.PI / 2]}>
          <cylinderGeometry args={[0.48, 0.48, 0.08, 12]} />
          <meshStandardMaterial color="#4b3a2b" roughness={0.9} />
        </mesh>
      ))}
      <mesh position={[0, 1, -0.8]} castShadow={!DRAW_SMALL}>
        <boxGeometry args={load === 'stone' ? [0.6, 0.45, 0.6] : load === 'logs' ? [0.7, 0.3, 1.2] : [0.7, 0.35, 0.5]} />
        <meshStandardMaterial color={load === 'stone' ? '#b9b2a4' : load === 'logs' ? '#7a5a38' : '#cbb58a'} roughness={0.9} />
      </mesh>
    </group>
  );
}

export function Carts({ settlements }: { settlements: Settlement[] }) {
  const carts = useStore((s) => s.snap?.carts) as CartRow[] | undefined;
  const seen = useRef(new Set<number>());
  useFrame(() => {
    if (!carts?.length) return;
    if (newArrivals(carts, Date.now(), seen.current).length) void useStore.getState().refresh().catch(() => {});
  });
  return (
    <>
      {(carts ?? []).map((c) => {
        const a = settlements.find((s) => s.id === c.from);
        const b = settlements.find((s) => s.id === c.to);
        return a && b ? <Cart key={c.id} cart={c} a={a} b={b} /> : null;
      })}
    </>
  );
}

function Raven({ flight, site: p }: { flight: Flight; site: HouseSite }) {
  const g = useRef<Group>(null);
  const start = new Vector3(p.x, 4.2, p.z);
  const len = Math.hypot(p.x, p.z) || 1;
  const centre = new Vector3(p.x + (p.x / len) * 38, 15, p.z + (p.z / len) * 38);
  const circle = (s: number, out: Vector3) =>
    out.set(centre.x + 7 * Math.cos(0.9 * s), centre.y + 1.2 * Math.sin(1.7 * s), centre.z + 7 * Math.sin(0.9 * s));
  useFrame(() => {
    const m = g.current;
    if (!m) return;
    const now = Date.now() / 1000;
    const elapsed = now - flight.start;
    const next = new Vector3();
    if (flight.home != null && now >= flight.home) {
      const k = Math.min(1, (now - flight.home) / 3);
      const e = smoothstep(k, 0, 1);
      circle(flight.home - flight.start - 3.5, tmp);
      next.lerpVectors(tmp, start, e).setY(next.y + 4 * Math.sin(Math.PI * k));
      m.visible = k < 0.98;
    } else if (elapsed < 3.5) {
      const k = elapsed / 3.5;
      circle(0, tmp);
      next.lerpVectors(start, tmp, smoothstep(k, 0, 1));
      next.y += 5 * Math.sin(Math.PI * k);
      m.visible = true;
    } else {
      circle(elapsed - 3.5, next);
      m.visible = true;
    }
    const dx = next.x - m.position.x, dz = next.z - m.position.z;
    if (dx * dx + dz * dz > 1e-6) m.rotation.y = Math.atan2(dx, dz);
    m.position.copy(next);
    const beat = 0.7 * Math.sin(14 * windClock.time + flight.agentId);
    m.children[1].rotation.z = beat;
    m.children[2].rotation.z = -beat;
  });
  return (
    <group ref={g} position={start} scale={2.4}>
      <mesh>
        <boxGeometry args={[0.14, 0.12, 0.4]} />
        <meshStandardMaterial color="#3d3a36" roughness={0.9} />
      </mesh>
      <mesh position={[-0.2, 0.03, 0]}>
        <boxGeometry args={[0.36, 0.02, 0.2]} />
        <meshStandardMaterial color="#4a4640" roughness={0.9} />
      </mesh>
      <mesh position={[0.2, 0.03, 0]}>
        <boxGeometry args={[0.36, 0.02, 0.2]} />
        <meshStandardMaterial color="#4a4640" roughness={0.9} />
      </mesh>
      <mesh position={[0, 0.02, 0.25]}>
        <coneGeometry args={[0.03, 0.1, 4]} />
        <meshStandardMaterial color="#d9a13a" />
      </mesh>
    </group>
  );
}

export function Ravens({ tolvetId }: { tolvetId: number }) {
  const agents = useStore((s) => s.snap?.agents);
  const sites = useHouseSites(tolvetId);
  const searching = useMemo(
    () => new Set((agents ?? []).filter((a) => a.tolvet_id === tolvetId && searchesTheWeb(a.state, a.activity)).map((a) => a.id)),
    [agents, tolvetId],
  );
  const key = [...searching].sort().join(',');
  const [flights, setFlights] = useState<Flight[]>([]);
  useEffect(() => {
    const now = Date.now() / 1000;
    const next = updateFlights(flights, searching, now);
    setFlights(next);
    if (!next.some((f) => f.home != null)) return;
    const timer = setTimeout(() => setFlights((fs) => fs.filter((f) => f.home == null || Date.now() / 1000 - f.home < 3)), 3100);
    return () => clearTimeout(timer);
    // Only a change of the searching set starts this.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [key]);
  return (
    <>
      {flights.map((f) => {
        const site = sites.get(f.agentId);
        return site ? <Raven key={`${f.agentId}-${f.start}`} flight={f} site={site} /> : null;
      })}
    </>
  );
}

function ribbonPath(from: { x: number; z: number; site: HouseSite; sid: number }, to: { x: number; z: number; site: HouseSite; sid: number }) {
  if (from.sid === to.sid) {
    const c = cottagePath(from.site, to.site);
    const pts = c.getSpacedPoints(60).map((p) => new Vector3(p.x + from.x, p.y, p.z + from.z));
    return curveThrough(pts);
  }
  const d = Math.hypot(to.x - from.x, to.z - from.z);
  return new QuadraticBezierCurve3(
    new Vector3(from.x, 1, from.z),
    new Vector3((from.x + to.x) / 2, 1 + 0.15 * d, (from.z + to.z) / 2),
    new Vector3(to.x, 1, to.z),
  );
}

function Ribbon({ from, to, kind, t0, settlements }: { from: number; to: number; kind: unknown; t0: number; settlements: Settlement[] }) {
  const agents = useStore((s) => s.snap?.agents);
  const placements = useStore((s) => s.snap?.placements);
  const beads = useRef<Array<Mesh | null>>([]);
  const a = agents?.find((x) => x.id === from);
  const b = agents?.find((x) => x.id === to);
  const sa = settlements.find((s) => s.id === a?.tolvet_id);
  const sb = settlements.find((s) => s.id === b?.tolvet_id);
  const curve = useMemo(() => {
    if (!a || !b || !sa || !sb) return null;
    const ha = houseSites([a], placements, sa.id).get(a.id);
    const hb = houseSites([b], placements, sb.id).get(b.id);
    // A cottage that waits to be placed has no door to leave from or reach.
    if (!ha || !hb) return null;
    return ribbonPath({ x: sa.x, z: sa.z, site: ha, sid: sa.id }, { x: sb.x, z: sb.z, site: hb, sid: sb.id });
  }, [a, b, sa, sb, placements]);
  const colour = ribbonColour(kind);
  useFrame(() => {
    if (!curve) return;
    const age = (Date.now() - t0) / 2100;
    for (let k = 0; k < 16; k++) {
      const m = beads.current[k];
      if (!m) continue;
      const bead = ribbonBead(age, k);
      m.visible = bead != null;
      if (!bead) continue;
      curve.getPointAt(bead.at, m.position);
      m.scale.setScalar(bead.size);
      (m.material as MeshBasicMaterial).opacity = bead.opacity;
    }
  });
  if (!curve) return null;
  return (
    <>
      {Array.from({ length: 16 }, (_, k) => (
        <mesh key={k} ref={(m) => (beads.current[k] = m)} visible={false} raycast={() => null}>
          <sphereGeometry args={[1, 8, 6]} />
          <meshBasicMaterial color={colour} toneMapped={false} transparent />
        </mesh>
      ))}
    </>
  );
}

export function Ribbons({ settlements }: { settlements: Settlement[] }) {
  const ribbons = useStore((s) => s.ribbons);
  return (
    <>
      {ribbons.map((r) =>
        typeof r.from === 'number' && typeof r.to === 'number' ? (
          <Ribbon key={r.key} from={r.from} to={r.to} kind={r.kind} t0={r.t0} settlements={settlements} />
        ) : null,
      )}
    </>
  );
}

export function Fireflies() {
  const flies = useMemo(() => fireflies(), []);
  const geometry = useMemo(() => {
    const g = new BufferGeometry();
    g.setAttribute('position', new BufferAttribute(new Float32Array(flies.length * 3), 3));
    return g;
  }, [flies]);
  const mat = useRef<PointsMaterial>(null);
  const points = useRef<Mesh>(null);
  useFrame(() => {
    const t = windClock.time;
    const o = fireflyOpacity(skyState.night, t);
    if (points.current) points.current.visible = o > 0;
    if (mat.current) mat.current.opacity = o;
    if (o <= 0) return;
    const pos = geometry.getAttribute('position') as BufferAttribute;
    flies.forEach((f, i) => {
      const [x, y, z] = fireflyAt(f, t);
      pos.setXYZ(i, x, y, z);
    });
    pos.needsUpdate = true;
  });
  return (
    <points ref={points as never} geometry={geometry} raycast={() => null}>
      <pointsMaterial ref={mat} size={0.28} color={[2, 2.6, 0.9]} transparent depthWrite={false} toneMapped={false} blending={2} />
    </points>
  );
}

function footpathCurve(sa: HouseSite, sb: HouseSite) {
  const da = siteDoor(sa), db = siteDoor(sb);
  const angA = Math.atan2(da.x, da.z), angB = Math.atan2(db.x, db.z);
  let o = Math.abs(angA - angB) % (2 * Math.PI);
  if (o > Math.PI) o = 2 * Math.PI - o;
  const ring = (ang: number) => new Vector3(Math.sin(ang) * 10.2, 0, Math.cos(ang) * 10.2);
  if (sa.mayor || sb.mayor || o > 2.1) {
    const ra = ring(sa.mayor ? angB : angA);
    const rb = ring(sb.mayor ? angA : angB);
    return curveThrough([da, ra, rb, db]);
  }
  const mid = new Vector3().addVectors(da, db).multiplyScalar(0.5);
  const r = Math.max(mid.length(), 0.85 * Math.min(da.length(), db.length())) + 0.12 * da.distanceTo(db);
  const dir = mid.clone().setY(0).normalize();
  return curveThrough([da, dir.multiplyScalar(r), db]);
}

export function RouteHeat({ tolvetId }: { tolvetId: number }) {
  const agents = useStore((s) => s.snap?.agents);
  const routes = useStore((s) => s.snap?.routes) as RouteRow[] | undefined;
  const here = useMemo(() => (agents ?? []).filter((a) => a.tolvet_id === tolvetId), [agents, tolvetId]);
  const sites = useHouseSites(tolvetId);
  const { heat, max } = useMemo(() => routeHeat(routes ?? [], new Set(here.map((a) => a.id))), [routes, here]);
  const paths = useMemo(() => {
    const out: Array<{ key: string; geometry: BufferGeometry; colour: string; opacity: number }> = [];
    for (const r of routes ?? []) {
      const a = sites.get(r.a);
      const b = sites.get(r.b);
      const level = footpathLevel(r.uses);
      const style = FOOTPATH_STYLES[level];
      if (!a || !b || !style) continue;
      out.push({
        key: `${r.a}-${r.b}`,
        geometry: groundStrip(footpathCurve(a, b), style.width, 56, 0.032 + 0.002 * level),
        colour: style.colour,
        opacity: style.opacity,
      });
    }
    return out;
  }, [routes, sites]);
  return (
    <>
      {here.map((a) => {
        const h = heat.get(a.id);
        if (!h) return null;
        const s = sites.get(a.id);
        if (!s) return null;
        return (
          <mesh key={`h${a.id}`} position={[s.x, 0.05, s.z]} rotation={[-Math.PI / 2, 0, 0]} raycast={() => null}>
            <circleGeometry args={[3.4, 32]} />
            <meshBasicMaterial color="#ffb347" transparent opacity={0.05 + (0.3 * h) / max} toneMapped={false} depthWrite={false} />
          </mesh>
        );
      })}
      {paths.map((p) => (
        <mesh key={p.key} geometry={p.geometry} raycast={() => null} receiveShadow>
          <meshStandardMaterial color={p.colour} roughness={1} transparent={p.opacity < 1} opacity={p.opacity} />
        </mesh>
      ))}
    </>
  );
}
