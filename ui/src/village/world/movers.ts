// What moves in the village, as numbers: villagers' walks, hats, ravens' rule, carts on the roads,
// footpaths worn by talk and the fireflies at night.

import { siteDoor, type HouseSite } from './layout';
import { fnvHash, seededRandom } from './random';
import { smoothstep } from './curve';
import { riverX } from './river';

// The walk weight after dt seconds: up 0.5/s while working, down 0.6/s otherwise, within 0..1.
export function stepWalk(u: number, working: boolean, dt: number): number {
  return Math.min(1, Math.max(0, u + (working ? 0.5 : -0.6) * dt));
}

export const isOut = (u: number) => u > 0.001;

// Where along its path an out villager is (1 is the door) and how far from home towards it.
export function walkPlace(u: number, working: boolean, t: number): { k: number; blend: number } {
  const T = working ? (1 - Math.cos(0.45 * t)) / 2 : 0;
  return { k: 1 - Math.min(u, 1) * (0.15 + 0.85 * T) * 0.92, blend: Math.min(1, 3 * u) };
}

// A villager's stance at home: a halted one slumps only once it is home.
export function homePose(u: number, halted: boolean, t: number, id: number): { sink: number; tip: number } {
  if (isOut(u)) return { sink: 0, tip: 0 };
  if (halted) return { sink: -0.32, tip: 0.18 };
  return { sink: 0.03 * Math.sin(1.6 * t + id), tip: 0 };
}

// Where a villager stands at home: beside its house's door, on the house's +x side. The house
// stands at its placement, or on its plot.
export function homeSpot(site: HouseSite): { x: number; z: number; rot: number } {
  const door = siteDoor(site);
  const { rot } = site;
  const side = site.mayor ? 2 : 1.35;
  return { x: door.x + Math.cos(rot) * side, z: door.z - Math.sin(rot) * side, rot };
}

export const HATS = ['chef', 'knight', 'straw', 'beret'] as const;

export function hatOf(slug: string, mayor: boolean): string {
  return mayor ? 'mayor' : HATS[(fnvHash(slug) >>> 13) % 4];
}

// Eye lights: both dim when the agent is halted.
export function eyeGlow(halted: boolean): number {
  return halted ? 0.1 : 2.2;
}

export function antennaGlow(state: string, t: number): number {
  if (state === 'halted') return 0;
  return state === 'thinking' ? 3 + Math.sin(8 * t) : 1.6;
}

// A raven flies for a working agent whose activity starts with the whole word web_search or web_fetch.
export function searchesTheWeb(state: string, activity: string | undefined): boolean {
  return state === 'working' && /^(web_search|web_fetch)(?![A-Za-z0-9_])/.test(activity ?? '');
}

export interface Flight {
  agentId: number;
  start: number;
  home: number | null;
}

// The flights after the searching set changes at `now`: flights home for 3 s or more go, flights of
// agents no longer searching are called home (never before 2.1 s out), new searchers fly out.
export function updateFlights(flights: ReadonlyArray<Flight>, searching: ReadonlySet<number>, now: number): Flight[] {
  const kept = flights.filter((f) => f.home == null || now - f.home < 3);
  const out = kept.map((f) =>
    f.home == null && !searching.has(f.agentId) ? { ...f, home: Math.max(now, f.start + 2.1) } : f,
  );
  for (const id of searching) {
    if (!out.some((f) => f.agentId === id && f.home == null)) out.push({ agentId: id, start: now, home: null });
  }
  return out;
}

export interface CartRow {
  id: number;
  from: number;
  to: number;
  goods: Record<string, number>;
  left_at: number;
  arrives_at: number;
}

// How far along its road a cart is (0 at the start, 1 arrived) and which way it runs on the road's
// curve (drawn from the lower settlement id to the higher).
export function cartProgress(cart: CartRow, now: number): { m: number; forward: boolean; arrived: boolean } {
  const arrived = now >= cart.arrives_at;
  // A cart that arrives when it leaves is at its destination at once.
  const m = arrived ? 1 : Math.min(1, Math.max(0, (now - cart.left_at) / Math.max(1, cart.arrives_at - cart.left_at)));
  return { m, forward: cart.from < cart.to, arrived };
}

// The fraction along the road's curve.
export function cartFraction(cart: CartRow, now: number): number {
  const { m, forward } = cartProgress(cart, now);
  return forward ? m : 1 - m;
}

// Height of a cart: up on the bridge near the river, on the road elsewhere.
export function cartHeight(x: number, z: number): number {
  return 0.84 * (1 - smoothstep(Math.abs(x - riverX(z)), 7, 11));
}

export function cartLoad(goods: Record<string, number> | null | undefined): 'stone' | 'logs' | 'sacks' {
  let best: string | null = null;
  let most = 0;
  for (const [good, n] of Object.entries(goods ?? {})) {
    if (n > most) {
      most = n;
      best = good;
    }
  }
  if (best === 'stone') return 'stone';
  if (best === 'lumber') return 'logs';
  return 'sacks';
}

// Arrivals seen once: the carts that have just arrived and were not seen arriving before.
export function newArrivals(carts: ReadonlyArray<CartRow>, now: number, seen: Set<number>): number[] {
  const out: number[] = [];
  for (const c of carts) {
    if (now >= c.arrives_at && !seen.has(c.id)) {
      seen.add(c.id);
      out.push(c.id);
    }
  }
  return out;
}

export function footpathLevel(uses: number): 0 | 1 | 2 | 3 {
  return ((uses >= 3 ? 1 : 0) + (uses >= 15 ? 1 : 0) + (uses >= 60 ? 1 : 0)) as 0 | 1 | 2 | 3;
}

export const FOOTPATH_STYLES = [
  null,
  { width: 1, colour: '#9a8358', opacity: 0.85, stones: 0 },
  { width: 1.25, colour: '#b3a27c', opacity: 1, stones: 0.9 },
  { width: 1.45, colour: '#bfa577', opacity: 1, stones: 2.4 },
] as const;

export interface RouteRow {
  a: number;
  b: number;
  uses: number;
}

// Each agent's heat (the uses of its routes within the settlement) and the largest one (at least 1).
export function routeHeat(routes: ReadonlyArray<RouteRow>, here: ReadonlySet<number>): { heat: Map<number, number>; max: number } {
  const heat = new Map<number, number>();
  for (const r of routes) {
    if (!here.has(r.a) || !here.has(r.b)) continue;
    heat.set(r.a, (heat.get(r.a) ?? 0) + r.uses);
    heat.set(r.b, (heat.get(r.b) ?? 0) + r.uses);
  }
  return { heat, max: Math.max(1, ...heat.values()) };
}

export const RIBBON_COLOURS: Record<string, [number, number, number]> = {
  ask: [2.4, 1.7, 0.6],
  reply: [0.9, 2.4, 0.8],
  send: [1, 1.5, 2.6],
};

export const ribbonColour = (kind: unknown) => RIBBON_COLOURS[typeof kind === 'string' ? kind : ''] ?? RIBBON_COLOURS.send;

// One bead of a ribbon a seconds·(1/2.1) along: its fraction, size and opacity, or null when hidden.
export function ribbonBead(a: number, k: number): { at: number; size: number; opacity: number } | null {
  const at = a - 0.018 * k;
  if (a >= 1.25 || at < 0 || at > 1) return null;
  const fade = 1 - k / 16;
  return { at, size: fade * (k === 0 ? 0.32 : 0.22), opacity: fade };
}

export interface Firefly {
  a: number;
  d: number;
  y: number;
  s: number;
  p: number;
}

export function fireflies(): Firefly[] {
  const rand = seededRandom(99);
  return Array.from({ length: 140 }, () => {
    const a = rand() * 2 * Math.PI;
    const d = 6 + rand() * 34;
    const y = 0.6 + rand() * 3;
    const s = 0.3 + rand() * 0.7;
    const p = rand() * 10;
    return { a, d, y, s, p };
  });
}

export function fireflyAt(f: Firefly, t: number): [number, number, number] {
  const ts = t * f.s;
  return [
    f.d * Math.sin(f.a + 0.05 * ts) + 0.8 * Math.sin(ts + f.p),
    f.y + 0.4 * Math.sin(1.3 * ts + f.p),
    f.d * Math.cos(f.a + 0.05 * ts) + 0.8 * Math.cos(0.9 * ts + f.p),
  ];
}

export function fireflyOpacity(night: number, t: number): number {
  return night <= 0.02 ? 0 : night * (0.65 + 0.35 * Math.sin(3 * t));
}

// The animals' generator: a linear congruential one whose state starts at one step from the seed,
// and which steps before each draw.
export function wanderRandom(seed: number): () => number {
  let s = (((seed * 9301 + 49297) % 233280) + 233280) % 233280;
  return () => {
    s = (s * 9301 + 49297) % 233280;
    return s / 233280;
  };
}

export interface Pen {
  x: number;
  z: number;
  r: number;
}

export function penPoint(rand: () => number, pen: Pen): { x: number; z: number } {
  const angle = rand() * 2 * Math.PI;
  const radius = Math.sqrt(rand()) * pen.r;
  return { x: pen.x + Math.cos(angle) * radius, z: pen.z + Math.sin(angle) * radius };
}

export interface Animal {
  x: number;
  z: number;
  tx: number;
  tz: number;
  heading: number;
  rest: number;
  stride: number;
  moving: boolean;
}

export function startAnimal(rand: () => number, pen: Pen): Animal {
  const p = penPoint(rand, pen);
  const t = penPoint(rand, pen);
  const heading = rand() * 2 * Math.PI;
  const rest = rand() * 2;
  return { x: p.x, z: p.z, tx: t.x, tz: t.z, heading, rest, stride: 0, moving: false };
}

// One frame of wandering (dt capped at 0.1 s): rest, pick a new target, or turn and step towards it.
export function stepAnimal(a: Animal, dt: number, kind: 'sheep' | 'hen', rand: () => number, pen: Pen): Animal {
  const d = Math.min(dt, 0.1);
  const next = { ...a, moving: false };
  if (next.rest > 0) {
    next.rest -= d;
    if (next.rest <= 0) {
      const t = penPoint(rand, pen);
      next.tx = t.x;
      next.tz = t.z;
    }
    return next;
  }
  const dx = next.tx - next.x, dz = next.tz - next.z;
  const dist = Math.sqrt(dx * dx + dz * dz);
  if (dist < 0.15) {
    next.rest = kind === 'hen' ? 1.5 + rand() * 3 : 3 + rand() * 6;
    return next;
  }
  // Its front is +x and z grows the other way, so the bearing of the target is atan2(−dz, dx).
  const want = Math.atan2(-dz, dx);
  const diff = Math.atan2(Math.sin(want - next.heading), Math.cos(want - next.heading));
  next.heading += diff * Math.min(1, 3 * d);
  const speed = kind === 'hen' ? 0.8 : 0.55;
  const step = Math.min(dist, speed * d * Math.max(0, Math.cos(diff)));
  next.x += Math.cos(next.heading) * step;
  next.z -= Math.sin(next.heading) * step;
  next.stride += step;
  next.moving = step > 0.0005;
  return next;
}
