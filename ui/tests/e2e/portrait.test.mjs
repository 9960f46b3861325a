// Portraits in headless Chromium against the real program: every building kind, every special
// subject, the green's decorations and a kind without a model, each drawn alone at
// "/?portrait=<kind>" and compared with its committed reference. One page load; the page's own hook
// switches the kind as a fresh address would, and the clock, paused once the page is up, lets the fitter's
// glide finish in one long frame and turns every sail by the same angle in every run.

import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { launch, startProgram, watchErrors } from './harness.mjs';
import { compare } from './pictures.mjs';
import { stillVillage } from './helpers.mjs';

const HELD = new Date('2026-06-01T12:00:00Z');
const BUILDINGS = [
  'quarry', 'carpenters_bench', 'flour_mill', 'meeting_hall', 'ropewalk', 'henhouse', 'sheepfold', 'weavers_cottage',
  'communal_oven', 'stonemasons_shed', 'market_square', 'inn', 'smokehouse', 'boatyard', 'marsh_garden', 'footbridge',
  'lighthouse', 'shell_garden', 'festival_green', 'tide_observatory', 'harbor', 'castle_keep', 'communal_orchard',
  'story_pavilion',
];
const SPECIAL = [
  'library', 'coppice', 'grain_patch', 'bunting', 'feather_cushions', 'village_charter', 'keepsake_quilt', 'mayors_cottage',
  'dock', 'pier_extension', 'barrel', 'sail', 'fishing_net', 'rowing_skiff', 'coastal_sailboat', 'founding_boat',
];
const DECORATIONS = ['bench', 'lantern_post', 'flower_wheelbarrow', 'grain_border', 'rope_fence', 'stone_path', 'village_banner', 'handcart'];

let program;
let browser;

before(async () => {
  program = await startProgram();
  browser = await launch(['--use-gl=angle', '--use-angle=swiftshader', '--enable-unsafe-swiftshader']);
});

after(async () => {
  await browser?.close();
  await program?.stop();
});

test('each kind draws alone and matches its reference; an unknown kind shows the bare ground with its marker', async () => {
  const page = await browser.newPage({ viewport: { width: 320, height: 240 } });
  const errors = watchErrors(page);
  const sockets = [];
  page.on('websocket', (ws) => sockets.push(ws.url()));
  await page.addInitScript(stillVillage);
  await page.clock.install({ time: HELD });
  await page.goto(`${program.url}?portrait=plank`);
  const marker = page.locator('#portrait-ready');
  await marker.waitFor({ state: 'attached' });
  assert.equal(await marker.getAttribute('data-kind'), 'plank');
  // From here on the page's time moves only when the test moves it, so sails and wheels stand at
  // the same angle in every run.
  await page.clock.pauseAt(new Date(HELD.getTime() + 10 * 60_000));
  // One frame lays the subject out, one long frame ends the glide, one more draws it in place.
  const settle = async () => {
    await page.clock.runFor(50);
    await page.clock.fastForward(1100);
    await page.clock.runFor(50);
  };
  await settle();
  const bare = await page.locator('canvas').screenshot();
  compare('portrait-plank', bare);

  for (const kind of [...BUILDINGS, ...SPECIAL, ...DECORATIONS]) {
    await page.evaluate((k) => window.__wendlePortrait(k), kind);
    await page.locator(`#portrait-ready[data-kind="${kind}"]`).waitFor({ state: 'attached' });
    await settle();
    const shot = await page.locator('canvas').screenshot();
    assert.notDeepEqual(shot, bare, `${kind} draws something`);
    compare(`portrait-${kind}`, shot, 0.02);
  }
  // The portrait starts no store and opens no connection.
  assert.deepEqual(sockets, []);
  assert.deepEqual(errors, []);
  await page.close();
});
