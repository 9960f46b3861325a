// The village world for 5 settlements and 10 roads: spots, castle, road points, ground heights and
// colours, forest and grass. Run with scripts/ui-bench.

import { bench, describe } from 'vitest';
import { groundData } from '../../ui/src/village/world/ground';
import { forestItems } from '../../ui/src/village/world/forest';
import { grassTufts } from '../../ui/src/village/world/grass';
import { settlementDock, worksOf, worldLand, type Land, type Settlement, type StoredRoad } from '../../ui/src/village/world/world';

const settlements: Settlement[] = [
  { id: 1, name: 'a', x: -120, z: -40, seed: 1 },
  { id: 2, name: 'b', x: 20, z: 110, seed: 2 },
  { id: 3, name: 'c', x: 190, z: -30, seed: 3 },
  { id: 4, name: 'd', x: -60, z: 200, seed: 987654321 },
  { id: 5, name: 'e', x: 120, z: -220, seed: 123456789 },
];
const roads: StoredRoad[] = [];
for (let a = 1; a <= 5; a++) for (let b = a + 1; b <= 5; b++) roads.push({ a, b, uses: a + b, level: (a + b) % 4 });

let round = 0;
function world(fresh: boolean) {
  // A fresh world moves one settlement by a hair so no cache answers.
  const list = fresh ? settlements.map((s, i) => (i === 0 ? { ...s, x: s.x + (round++ % 2) * 0.001 } : s)) : settlements;
  const land = worldLand(list, roads);
  const ground = groundData(land);
  const forest = forestItems(land);
  const grass = land.settlements.map((s) => grassTufts(worksOf(land, [], s), s.x, s.z));
  const docks = land.settlements.map((s) => settlementDock(land, s));
  return { land, ground, forest, grass, docks };
}

describe('village world', () => {
  bench('5 settlements and 10 roads, from nothing', () => {
    world(true);
  }, { iterations: 5, warmupIterations: 1 });

  let last: Land | null = null;
  bench('the same snapshot again', () => {
    const land = worldLand(settlements, roads);
    if (last && land !== last) throw new Error('the unchanged snapshot rebuilt the world');
    last = land;
  });
});
