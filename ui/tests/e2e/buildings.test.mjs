// What a settlement has built, in the village view against the real program: built kinds on their
// landmark spots, a half-built construction site, the dock at its full level and the work yard with
// its piles and crops, compared with committed references with the page clock held.

import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { join } from 'node:path';
import { launch, startProgram, watchErrors } from './harness.mjs';
import { macRequest, stillVillage } from './helpers.mjs';
import { compare } from './pictures.mjs';

const HELD = new Date('2026-06-01T12:00:00Z');
const NOW = "'2026-06-01T10:00:00Z'";

let program;
let browser;

before(async () => {
  const first = await startProgram();
  await first.stop(true);
  const db = join(first.root, 'home', 'tolvet.sqlite');
  const built = ['quarry', 'boatyard', 'stonemasons_shed', 'tide_observatory', 'story_pavilion', 'dock', 'fishing_net', 'harbor'];
  execFileSync('/usr/bin/sqlite3', [db, [
    'UPDATE tolvets SET x = 0, z = 0, seed = 2 WHERE id = 1;',
    ...built.map((k) => `INSERT OR REPLACE INTO buildings(tolvet_id, kind, count) VALUES (1, '${k}', 1);`),
    // The meeting hall under way at (34, 22): hay and planks in full, half the stone, no flour.
    `INSERT INTO placements(id, tolvet_id, thing, x, z, rot, status, created_at) VALUES (900, 1, 'meeting_hall', 34, 22, -2.2, 'site', ${NOW});`,
    `INSERT OR REPLACE INTO construction(tolvet_id, thing, placement_id, started_at) VALUES (1, 'meeting_hall', 900, ${NOW});`,
    "INSERT OR REPLACE INTO landmark_progress(tolvet_id, landmark, resource, amount) VALUES (1, 'meeting_hall', 'hay', 270), (1, 'meeting_hall', 'plank', 12), (1, 'meeting_hall', 'stone', 5);",
    // The work yard: more logs than the pile holds, five stone blocks, seven bales and five crops.
    "INSERT OR REPLACE INTO stock(tolvet_id, resource, amount) VALUES (1, 'lumber', 20), (1, 'stone', 5), (1, 'hay', 7);",
    ...[['grain', 40], ['grain', 20], ['meadow', 30], ['flax', 12], ['grain', 90]].map(
      ([k, g], i) => `INSERT INTO plantings(id, tolvet_id, kind, growth, planted_at) VALUES (${i + 1}, 1, '${k}', ${g}, ${NOW});`,
    ),
  ].join('\n')]);
  program = await startProgram({ root: first.root });
  browser = await launch(['--use-gl=angle', '--use-angle=swiftshader', '--enable-unsafe-swiftshader']);
});

after(async () => {
  await browser?.close();
  await program?.stop();
});

async function openVillage() {
  const page = await browser.newPage({ viewport: { width: 1000, height: 640 } });
  await page.addInitScript(() => {
    localStorage.setItem('wendle-connect-dismissed', '1');
    // The guide and the shop stay out of the pictures of the village.
    localStorage.setItem('wendle-tutorial-seen', '1');
    localStorage.setItem('wendle-shop', 'closed');
  });
  await page.addInitScript(stillVillage);
  await page.clock.install({ time: HELD });
  const errors = watchErrors(page);
  await page.goto(program.url);
  await macRequest(page, { op: 'save_settings', patch: { time_of_day: 'day' } });
  await page.getByRole('tab', { name: 'VILLAGE' }).click();
  await page.locator('.village-stage[data-frame="1"]').waitFor();
  return { page, errors };
}

// Holds the clock (the first time), puts the camera in place and lets a few frames draw.
async function look(page, at, hold = true) {
  if (hold) await page.clock.pauseAt(new Date(HELD.getTime() + 3_600_000));
  await page.evaluate((a) => window.__wendleLook(...a), at);
  await page.clock.runFor(100);
}

test('built kinds stand on their spots with the half-built site and the dock; the work yard shows its stock and crops', async () => {
  const { page, errors } = await openVillage();
  const snap = await macRequest(page, { op: 'snapshot' });
  assert.equal(snap.construction.thing, 'meeting_hall');
  assert.equal(snap.construction.placement.id, 900);
  await look(page, [8, 44, 60, 42, 0, 14]);
  compare('buildings-east', await page.locator('.village-stage canvas').screenshot());
  await look(page, [-30, 30, 12, -22, 0, -20], false);
  compare('work-yard', await page.locator('.village-stage canvas').screenshot());
  assert.deepEqual(errors, []);
  await page.close();
});
