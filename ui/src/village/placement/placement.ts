// Choosing where things go on the village ground: what is being placed, the spot check the view
// makes before it asks the engine, the hint's words, and the spots of "Keep my layout".

import { houseSite, landmarkSpots, plotSpot, type HouseSite, type Spot } from '../world/layout';

export const VILLAGE_RADIUS = 60;

export interface Zone {
  kind: string;
  x: number;
  z: number;
  r: number;
}

// Ground the village keeps clear, in settlement coordinates; the engine is told them once.
export const TERRAIN_ZONES: ReadonlyArray<Zone> = [
  { kind: 'the village square', x: 0, z: 0, r: 6 },
  { kind: 'the marshy shore', x: 0, z: 48, r: 8 },
  { kind: 'the steep bluff', x: -44, z: -38, r: 9 },
];

export type PlacementMode =
  | { kind: 'construction' }
  | { kind: 'cottage'; agentId: number }
  | { kind: 'move'; placementId: number }
  | { kind: 'existing'; thing: string; agentId: number | null };

export interface CatalogEntry {
  id: string;
  name: string;
  kind: string;
}

export interface PlacementRow {
  id: number;
  tolvet_id: number;
  thing: string;
  agent_id: number | null;
  x: number;
  z: number;
  rot: number;
  status?: string;
}

export interface UnplacedEntry {
  thing: string;
  agent_id: number | null;
}

export interface AgentRef {
  id: number;
  slug: string;
  plot: number;
  tolvet_id: number;
  is_mayor?: boolean;
  merged?: ReadonlyArray<string>;
}

// What the view knows of the current settlement while placing.
export interface PlacementWorld {
  catalog: ReadonlyArray<CatalogEntry>;
  placements: ReadonlyArray<PlacementRow>; // the current settlement's only
  unplaced: ReadonlyArray<UnplacedEntry>;
  agents: ReadonlyArray<AgentRef>;
  construction: { thing: string; placement: PlacementRow | null } | null;
}

// How far from its spot each model that reaches beyond its kind's footprint is drawn (rounded up to
// a tenth). The engine keeps the same table, so a spot that keeps the footprints apart never draws
// one model into another. Besides the catalogue's things and the plain cottage, two houses: the
// Mayor's, and a cottage with the annexes of agents merged into its own.
export const DRAWN_RADII: ReadonlyMap<string, number> = new Map([
  ['cottage', 3.6],
  ['quarry', 3.7],
  ['carpenters_bench', 3.2],
  ['flour_mill', 3.9],
  ['meeting_hall', 4.9],
  ['ropewalk', 4.9],
  ['sheepfold', 4.1],
  ['weavers_cottage', 3.8],
  ['communal_oven', 3.5],
  ['stonemasons_shed', 3.6],
  ['market_square', 5],
  ['inn', 4],
  ['boatyard', 3.9],
  ['marsh_garden', 3.9],
  ['footbridge', 4.3],
  ['shell_garden', 2.7],
  ['festival_green', 4.4],
  ['harbor', 4.4],
  ['communal_orchard', 9.8],
  ['story_pavilion', 3.1],
  ['mayors_house', 4.4],
  ['annexed_cottage', 6.1],
]);

function kindFootprint(thing: string, kind: string | undefined): number {
  if (thing === 'cottage') return 2;
  if (kind === 'landmark') return 4;
  if (kind === 'building' || kind === 'land') return 2.5;
  if (kind === 'decoration') return 1;
  return 2;
}

export function placementFootprint(thing: string, kind: string | undefined): number {
  return Math.max(kindFootprint(thing, kind), DRAWN_RADII.get(thing) ?? 0);
}

// The footprint of an agent's house as it is drawn: the Mayor's house, a cottage with annexes, or
// a plain cottage.
export function houseFootprint(agent: Pick<AgentRef, 'is_mayor' | 'merged'> | undefined): number {
  const cottage = placementFootprint('cottage', undefined);
  if (agent?.is_mayor) return Math.max(cottage, DRAWN_RADII.get('mayors_house') ?? 0);
  if (agent?.merged?.length) return Math.max(cottage, DRAWN_RADII.get('annexed_cottage') ?? 0);
  return cottage;
}

export const MAYORS_HOUSE = "the Mayor's house";

// The settlement's placed cottages by their agents.
export function cottagePlacements(placements: unknown, tolvetId: number): Map<number, PlacementRow> {
  const cottages = new Map<number, PlacementRow>();
  for (const p of placementsOf(placements, tolvetId)) if (p.thing === 'cottage' && p.agent_id != null) cottages.set(p.agent_id, p);
  return cottages;
}

// Whether an agent's house stands in the village, as the engine holds it: the Mayor's always does, a
// new agent's once its cottage is placed. A snapshot that does not say is taken to mean it stands.
export function standsInVillage(agent: { placed?: unknown }): boolean {
  return agent.placed !== false;
}

// The settlement's agents whose houses stand, and those whose cottages still wait to be placed.
export function villageHouses<A extends { tolvet_id: number; placed?: unknown }>(
  agents: ReadonlyArray<A>,
  tolvetId: number,
): { standing: A[]; waiting: A[] } {
  const standing: A[] = [];
  const waiting: A[] = [];
  for (const a of agents) if (a.tolvet_id === tolvetId) (standsInVillage(a) ? standing : waiting).push(a);
  return { standing, waiting };
}

// Where each standing house of the settlement is: at its cottage's placement, else on its plot. A
// cottage that waits to be placed has no site.
export function houseSites(
  agents: ReadonlyArray<{ id: number; plot: number; tolvet_id: number; is_mayor?: boolean; merged?: ReadonlyArray<string>; placed?: unknown }>,
  placements: unknown,
  tolvetId: number,
): Map<number, HouseSite> {
  return standingSites(villageHouses(agents, tolvetId).standing, cottagePlacements(placements, tolvetId));
}

// Where each of a settlement's standing houses is, given its placed cottages.
export function standingSites(
  standing: ReadonlyArray<{ id: number; plot: number; is_mayor?: boolean; merged?: ReadonlyArray<string> }>,
  cottages: Map<number, PlacementRow>,
): Map<number, HouseSite> {
  const out = new Map<number, HouseSite>();
  for (const a of standing) out.set(a.id, houseSite(a, cottages.get(a.id), houseFootprint(a)));
  return out;
}

const entryOf = (world: PlacementWorld, thing: string) => world.catalog.find((c) => c.id === thing);
const lowerName = (world: PlacementWorld, thing: string) => (entryOf(world, thing)?.name ?? thing).toLowerCase();
const agentOf = (world: PlacementWorld, id: number | null | undefined) =>
  id == null ? undefined : world.agents.find((a) => a.id === id);
// A cottage's footprint is its agent's house's; a thing's is its kind's or its model's.
const footprintOf = (world: PlacementWorld, thing: string, agentId?: number | null) =>
  thing === 'cottage' ? houseFootprint(agentOf(world, agentId)) : placementFootprint(thing, entryOf(world, thing)?.kind);

// What one mode places: the thing, its name in the hint, its footprint, the placement it moves and
// the agent whose cottage it is.
export interface Target {
  thing: string;
  name: string;
  footprint: number;
  moving: PlacementRow | null;
  agentId: number | null;
}

export function placementTarget(mode: PlacementMode, world: PlacementWorld): Target {
  let thing: string;
  let moving: PlacementRow | null = null;
  let agentId: number | null = null;
  switch (mode.kind) {
    case 'construction':
      thing = world.construction?.thing ?? 'building';
      break;
    case 'cottage':
      thing = 'cottage';
      agentId = mode.agentId;
      moving = world.placements.find((p) => p.thing === 'cottage' && p.agent_id === mode.agentId) ?? null;
      break;
    case 'existing':
      thing = mode.thing;
      agentId = mode.agentId;
      break;
    case 'move':
      moving = world.placements.find((p) => p.id === mode.placementId) ?? null;
      thing = moving?.thing ?? 'building';
      agentId = moving?.agent_id ?? null;
      break;
  }
  const name =
    thing === 'cottage'
      ? `@${agentOf(world, agentId)?.slug ?? 'agent'}'s cottage`
      : lowerName(world, thing);
  return { thing, name, footprint: footprintOf(world, thing, agentId), moving, agentId };
}

// The first reason the spot (settlement coordinates) cannot take the target, or null.
export function placementReason(x: number, z: number, target: Target, world: PlacementWorld): string | null {
  const f = target.footprint;
  if (Math.sqrt(x * x + z * z) + f > VILLAGE_RADIUS) return 'outside the village';
  for (const zone of TERRAIN_ZONES) {
    if (Math.hypot(x - zone.x, z - zone.z) < zone.r + f) return `on ${zone.kind}`;
  }
  for (const p of world.placements) {
    if (target.moving && p.id === target.moving.id) continue;
    if (Math.hypot(x - p.x, z - p.z) < footprintOf(world, p.thing, p.agent_id) + f) {
      if (p.thing !== 'cottage') return `too close to ${lowerName(world, p.thing)}`;
      return `too close to ${agentOf(world, p.agent_id)?.is_mayor ? MAYORS_HOUSE : 'a cottage'}`;
    }
  }
  // The Mayor's house stands on the Mayor's plot until it is given a placement of its own.
  for (const mayor of world.agents) {
    if (!mayor.is_mayor || mayor.id === target.agentId) continue;
    if (world.placements.some((p) => p.thing === 'cottage' && p.agent_id === mayor.id)) continue;
    const spot = plotSpot(mayor.plot);
    if (Math.hypot(x - spot.x, z - spot.z) < houseFootprint(mayor) + f) return `too close to ${MAYORS_HOUSE}`;
  }
  for (const u of world.unplaced) {
    if (u.thing !== 'cottage' || u.agent_id == null || u.agent_id === target.agentId) continue;
    const agent = agentOf(world, u.agent_id);
    if (!agent) continue;
    const spot = plotSpot(agent.plot);
    if (Math.hypot(x - spot.x, z - spot.z) < houseFootprint(agent) + f) return `on @${agent.slug}'s cottage`;
  }
  return null;
}

// The hint's main line (the reason and buttons follow it).
export function hintText(mode: PlacementMode, target: Target, pending: boolean, unplacedCount: number): string {
  if (pending) return `Placing ${target.name}…`;
  let text: string;
  if (mode.kind === 'construction') text = `Choose a clear spot for the ${target.name}`;
  else if (mode.kind === 'move' || (mode.kind === 'cottage' && target.moving)) text = `Choose a new spot for ${target.name}`;
  else text = `Choose a clear spot for ${target.name}`;
  if (mode.kind === 'existing' && unplacedCount > 1) text += ` (${unplacedCount} left)`;
  return text;
}

export const whyText = (reason: string) => ` · can't go here: ${reason}`;
export const refusedToast = (reason: string) => `It can't go there: ${reason}.`;
export const PLACED = 'Placed. You can move it again any time.';
export const PLACED_NEXT = 'Placed. Now choose a spot for the next one.';

// The request that places the target at (x, z), always facing +z.
export function placeRequest(mode: PlacementMode, x: number, z: number): Record<string, unknown> & { op: string } {
  const rot = 0;
  switch (mode.kind) {
    case 'construction':
      return { op: 'place_construction', x, z, rot };
    case 'cottage':
      return { op: 'place_cottage', agent_id: mode.agentId, x, z, rot };
    case 'existing':
      return { op: 'place_existing', spots: [{ thing: mode.thing, agent_id: mode.agentId, x, z, rot }] };
    case 'move':
      return { op: 'relocate', placement_id: mode.placementId, x, z, rot };
  }
}

// The mode of one `unplaced` entry.
export function existingMode(entry: UnplacedEntry): PlacementMode {
  return { kind: 'existing', thing: entry.thing, agentId: entry.agent_id ?? null };
}

// "Keep my layout": cottages to their agents' plots, other things to their kind's landmark spot
// spread on a 4-unit grid by their index in the list; things without a spot are left out.
export function familiarSpots(
  unplaced: ReadonlyArray<UnplacedEntry>,
  agents: ReadonlyArray<AgentRef>,
  spots: Map<string, Spot> = landmarkSpots(0, 0),
): Array<{ thing: string; agent_id: number | null; x: number; z: number; rot: number }> {
  const out: Array<{ thing: string; agent_id: number | null; x: number; z: number; rot: number }> = [];
  unplaced.forEach((entry, i) => {
    if (entry.thing === 'cottage') {
      const agent = agents.find((a) => a.id === entry.agent_id);
      if (!agent) return;
      const p = plotSpot(agent.plot);
      out.push({ thing: 'cottage', agent_id: agent.id, x: p.x, z: p.z, rot: p.rot });
      return;
    }
    const spot = spots.get(entry.thing);
    if (!spot) return;
    out.push({
      thing: entry.thing,
      agent_id: entry.agent_id ?? null,
      x: spot.x + (i % 2) * 4,
      z: spot.z + Math.floor(i / 2) * 4,
      rot: spot.rot,
    });
  });
  return out;
}

export function bannerCount(n: number): string {
  return n === 1 ? `${n} cottage or building needs a map location.` : `${n} cottages or buildings need map locations.`;
}

// Readers of the snapshot's loosely typed lists.
export function catalogOf(list: unknown): CatalogEntry[] {
  if (!Array.isArray(list)) return [];
  return list.filter((c) => c && typeof c.id === 'string').map((c) => ({ id: c.id, name: String(c.name ?? c.id), kind: String(c.kind ?? '') }));
}

export function placementsOf(list: unknown, tolvetId: number | null): PlacementRow[] {
  if (!Array.isArray(list)) return [];
  return list.filter(
    (p) => p && typeof p.id === 'number' && p.tolvet_id === tolvetId && Number.isFinite(p.x) && Number.isFinite(p.z),
  ) as PlacementRow[];
}

export function unplacedOf(list: unknown): UnplacedEntry[] {
  if (!Array.isArray(list)) return [];
  return list
    .filter((u) => u && typeof u.thing === 'string')
    .map((u) => ({ thing: u.thing, agent_id: typeof u.agent_id === 'number' ? u.agent_id : null }));
}
