// What the village guide reads out of the snapshot: the next landmark's plan, the workshop chain and
// the stores in words.

import { countOf, goodsText, isHad, labelOf, listText, quantity, type Recipe, type Thing } from '../shop/shop';
import { standsInVillage } from '../village/placement/placement';

export interface GuideWorld {
  stock: Record<string, unknown> | undefined;
  materials: Array<[string, string]>;
  catalog: Thing[];
  built: Array<{ kind: string; level: number }>;
  recipes: Recipe[];
  era: number;
  nextLandmark: string | null;
  paid: Record<string, Record<string, number>>;
  // The settlement's agents, the Mayor among them.
  agents?: ReadonlyArray<{ slug: string; is_mayor: boolean; placed?: unknown }>;
}

export const PLAN_STEPS = 4;

const label = (w: GuideWorld, good: string) => labelOf(good, w.materials, w.catalog);
const built = (w: GuideWorld, id: string) => isHad(w, id);

// The steps toward the next landmark: one sentence per missing good, the first four only.
export function landmarkPlan(w: GuideWorld): string[] {
  const landmark = w.nextLandmark ? w.catalog.find((c) => c.id === w.nextLandmark) : undefined;
  if (!landmark) return [];
  const paid = w.paid[landmark.id] ?? {};
  const steps: string[] = [];
  for (const [good, need] of landmark.cost) {
    const missing = need - (paid[good] ?? 0) - countOf(w.stock, good);
    if (missing <= 0) continue;
    steps.push(stepFor(w, good, missing));
  }
  return steps.slice(0, PLAN_STEPS);
}

function stepFor(w: GuideWorld, good: string, missing: number): string {
  const recipe = w.recipes.find((r) => r.gives.some(([g]) => g === good));
  if (recipe) {
    const shop = w.catalog.find((c) => c.id === recipe.at);
    if (shop && !built(w, shop.id)) return `Build the ${shop.name} (${goodsText(shop.cost, w)}): it makes ${label(w, good)}.`;
    return `Make ${missing} more ${label(w, good)} at the ${shop?.name ?? 'workshop'}: ${goodsText(recipe.takes, w)} → ${goodsText(recipe.gives, w)} each time.`;
  }
  switch (good) {
    case 'hay':
      return `Gather ${missing} more hay: every finished turn and every message to the Mayor brings one.`;
    case 'lumber':
      return `Gather ${missing} more logs: the woodcutter fells a coppice tree every 10 finished turns, and each library note brings one.`;
    case 'stone': {
      if (built(w, 'quarry')) return `Gather ${missing} more stone: the quarry gives one every 3 finished turns.`;
      const quarry = w.catalog.find((c) => c.id === 'quarry');
      return `Build the Quarry (${goodsText(quarry?.cost ?? [], w)}): it gives stone.`;
    }
    case 'wheat':
      return `Gather ${missing} more wheat: each Grain Patch space growing wheat harvests 2 every 6 finished turns (choose crops in the Shop).`;
    default:
      return `Get ${missing} more ${label(w, good)}.`;
  }
}

export interface ChainRow {
  recipe: Recipe;
  takes: string;
  gives: string;
  workshop: string;
  built: boolean;
}

// Every recipe whose workshop opens by the era after the village's.
export function workshopChain(w: GuideWorld): ChainRow[] {
  const era = w.era || 1;
  const out: ChainRow[] = [];
  for (const r of w.recipes) {
    const shop = w.catalog.find((c) => c.id === r.at);
    if ((shop?.era || 1) > era + 1) continue;
    out.push({ recipe: r, takes: goodsText(r.takes, w), gives: goodsText(r.gives, w), workshop: shop?.name ?? r.at, built: built(w, r.at) });
  }
  return out;
}

// "@a", "@a and @b", "@a, @b and @c".
function names(slugs: ReadonlyArray<string>): string {
  return listText(slugs.map((s) => `@${s}`));
}

// The guide's first words: who lives in the village (the Mayor alone, as every new Wendle begins;
// else the Mayor and its neighbours whose cottages stand, and those whose cottages wait to be
// placed), and that the Mayor takes any question.
export function villageHolds(w: Pick<GuideWorld, 'agents'>): string {
  const ask = 'as you would in ChatGPT or Claude.';
  const others = (w.agents ?? []).filter((a) => !a.is_mayor);
  if (others.length === 0) return `Every new Wendle begins with just the Mayor, in one small cottage. Ask it anything ${ask}`;
  const standing = others.filter(standsInVillage).map((a) => a.slug);
  const waiting = others.filter((a) => !standsInVillage(a)).map((a) => a.slug);
  let text = standing.length === 0
    ? 'This Wendle holds the Mayor, in one small cottage.'
    : `This Wendle holds the Mayor and ${standing.length} ${standing.length === 1 ? 'neighbour' : 'neighbours'}, each in a cottage of its own: ${names(standing)}.`;
  if (waiting.length === 1) text += ` @${waiting[0]}'s cottage waits to be placed.`;
  else if (waiting.length > 1) text += ` The cottages of ${names(waiting)} wait to be placed.`;
  return `${text} Ask the Mayor anything ${ask}`;
}

// "You have 3 hay, 1 log, 0 stone and 2 wheat."
export function stockSentence(w: GuideWorld): string {
  const parts = ['hay', 'lumber', 'stone', 'wheat'].map((g) => quantity(countOf(w.stock, g), label(w, g)));
  return `You have ${listText(parts)}.`;
}
