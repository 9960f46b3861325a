// What every part of the shop reads: the current settlement's world, and the one way an action runs
// (one request, its note, then a fresh snapshot).

import { request, type Req } from '../client/client';
import { useStore } from '../store/store';
import type { Snapshot } from '../store/types';
import {
  constructionOf,
  festivalsOf,
  flockDefsOf,
  materialsOf,
  pricesOf,
  recipesOf,
  rowsOf,
  stockOf,
  thingsOf,
  villageOf,
  type Construction,
  type FestivalDef,
  type FlockDef,
  type Recipe,
  type ShopWorld,
  type VillageState,
} from './shop';
import { errorText } from '../common/errors';

export interface ShopData {
  snap: Snapshot;
  here: number;
  world: ShopWorld;
  village: VillageState;
  stock: Record<string, unknown>;
  recipes: Recipe[];
  festivals: FestivalDef[];
  flocks: FlockDef[];
  prices: Array<[string, number, number]>;
  construction: Construction | null;
}

export function shopData(snap: Snapshot): ShopData | null {
  const here = snap.current_tolvet;
  const village = villageOf(snap.villages, here);
  const stock = stockOf(snap.stock, here);
  if (!village || !stock) return null;
  const recipes = recipesOf(snap.recipes);
  const flocks = flockDefsOf(snap.flocks);
  const world: ShopWorld = {
    stock,
    materials: materialsOf(snap.materials),
    catalog: thingsOf(snap.catalog),
    built: (snap.built ?? []).filter((b) => b.tolvet_id === here),
    era: village.era,
    eras: Array.isArray(snap.eras) ? (snap.eras as unknown[]).map(String) : [],
    recipes,
    flocks,
  };
  return {
    snap,
    here,
    world,
    village,
    stock,
    recipes,
    festivals: festivalsOf(snap.festivals),
    flocks,
    prices: pricesOf(snap.prices),
    construction: constructionOf(snap.construction),
  };
}

export const listOf = rowsOf;

export type Act = <T = unknown>(req: Req, ok: (answer: T) => string, after?: (answer: T) => void) => Promise<boolean>;

// Runs one request: the note becomes the success text or the engine's sentence, and the snapshot is
// read again after a success.
export function makeAct(setNote: (text: string) => void): Act {
  return async (req, ok, after) => {
    let answer;
    try {
      answer = await request(req);
    } catch (e) {
      setNote(errorText(e));
      return false;
    }
    setNote(ok(answer));
    await useStore.getState().refresh().catch(() => {});
    after?.(answer);
    return true;
  };
}

// Places the cottage of the agent with this slug as soon as a snapshot of the current settlement
// has that agent (an approved cottage plan may make the agent only on a later turn).
export function placeCottageOnceKnown(slug: string, place: (agentId: number) => void): void {
  const find = (snap: Snapshot | null) => snap?.agents.find((a) => a.slug === slug && a.tolvet_id === snap.current_tolvet);
  const now = find(useStore.getState().snap);
  if (now) {
    place(now.id);
    return;
  }
  const stop = useStore.subscribe((s) => {
    const agent = find(s.snap);
    if (!agent) return;
    stop();
    place(agent.id);
  });
}
