// The village view in headless Chromium against the real program, on a data home with two
// settlements (one of them an island) joined by a railway over the river. With the page clock held
// and the camera placed by __wendleLook, pictures by day, by night and of the whole realm are
// compared with the committed references.

import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { existsSync, mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { PNG } from 'pngjs';
import { launch, shotsDir, startProgram, watchErrors } from './harness.mjs';
import { compare } from './pictures.mjs';
import { macRequest, stillVillage } from './helpers.mjs';

// A held clock: midday of a fixed day, so "clock" mode is the same on every run.
const HELD = new Date('2026-06-01T12:00:00Z');

let program;
let browser;

before(async () => {
  // The first start founds the home settlement; the fixture then adds a second one, an island
  // (seed 1), and a level-3 road between them that crosses the river.
  const first = await startProgram();
  await first.stop(true);
  const db = join(first.root, 'home', 'tolvet.sqlite');
  execFileSync('/usr/bin/sqlite3', [db, [
    'UPDATE tolvets SET x = 0, z = 0, seed = 2 WHERE id = 1;',
    "INSERT INTO tolvets(id, name, x, z, created_at, seed) VALUES (2, 'Saltmere', 170, 40, '2026-01-01T00:00:00Z', 1);",
    'INSERT INTO roads(a, b, uses) VALUES (1, 2, 4);',
    'INSERT INTO road_levels(a, b, level) VALUES (1, 2, 3);',
  ].join('\n')]);
  program = await startProgram({ root: first.root });
  browser = await launch(['--use-gl=angle', '--use-angle=swiftshader', '--enable-unsafe-swiftshader']);
  mkdirSync(shotsDir, { recursive: true });
});

after(async () => {
  await browser?.close();
  await program?.stop();
});

async function openVillage(mode) {
  await fetchSettings(mode);
  const page = await browser.newPage({ viewport: { width: 1000, height: 640 } });
  await page.addInitScript(() => {
    localStorage.setItem('wendle-connect-dismissed', '1');
    // The guide and the shop stay out of the pictures of the land.
    localStorage.setItem('wendle-tutorial-seen', '1');
    localStorage.setItem('wendle-shop', 'closed');
  });
  await page.addInitScript(stillVillage);
  await page.clock.install({ time: HELD });
  const errors = watchErrors(page);
  await page.goto(program.url);
  await page.getByRole('tab', { name: 'VILLAGE' }).click();
  // The first frame takes seconds in software GL: wait for its marker, never for time.
  await page.locator('.village-stage[data-frame="1"]').waitFor();
  return { page, errors };
}

async function fetchSettings(mode) {
  const page = await browser.newPage();
  await page.goto(program.url + 'manifest.webmanifest');
  await macRequest(page, { op: 'save_settings', patch: { time_of_day: mode } });
  await page.close();
}

// Holds the clock, puts the camera in place and lets a fixed number of frames draw.
async function look(page, at) {
  await page.clock.pauseAt(new Date(HELD.getTime() + 3_600_000));
  await page.evaluate((a) => window.__wendleLook(...a), at);
  await page.clock.runFor(100);
}

const canvasShot = (page) => page.locator('.village-stage canvas').screenshot();

test('by day the land, river, forest and railway bridge draw and match the reference', async () => {
  const { page, errors } = await openVillage('day');
  await look(page, [10, 46, 78, 40, 0, 8]);
  compare('village-day', await canvasShot(page));
  assert.deepEqual(errors, []);
  await page.close();
});

test('by night the same place is dark and matches the reference', async () => {
  const { page, errors } = await openVillage('night');
  await look(page, [10, 46, 78, 40, 0, 8]);
  const shot = await canvasShot(page);
  compare('village-night', shot);
  // Night is darker than day everywhere on average.
  const day = PNG.sync.read(readFileSync(join(shotsDir, 'village-day.png')));
  const night = PNG.sync.read(shot);
  const mean = (p) => p.data.reduce((s, v, i) => (i % 4 === 3 ? s : s + v), 0) / (p.width * p.height * 3);
  assert.ok(mean(night) < mean(day) * 0.6, `night ${mean(night)} is not darker than day ${mean(day)}`);
  assert.deepEqual(errors, []);
  await page.close();
});

test('the realm shows both settlements with their labels; a label selects its settlement', async () => {
  const { page, errors } = await openVillage('day');
  await look(page, [85, 260, 300, 85, 0, 20]);
  const labels = page.locator('.tolvet-label');
  await labels.nth(1).waitFor();
  assert.deepEqual(await labels.locator('.n').allTextContents(), ['1 cottage · you are here', '0 cottages']);
  assert.match(await labels.nth(1).textContent(), /^SALTMERE/);
  compare('village-realm', await page.locator('.village-stage').screenshot());

  // The clock stays held: events are sent straight to the elements, and the held clock lets the
  // 150 ms wait after the answer run out.
  await labels.nth(1).dispatchEvent('click');
  let current = 1;
  for (let i = 0; i < 200 && current !== 2; i++) current = (await macRequest(page, { op: 'snapshot' })).current_tolvet;
  assert.equal(current, 2);
  await page.clock.runFor(200);
  assert.deepEqual(errors, []);
  await page.close();
});

test('the hidden view draws nothing', async () => {
  const { page } = await openVillage('day');
  await page.clock.pauseAt(new Date(HELD.getTime() + 3_600_000));
  await page.getByRole('tab', { name: 'CHAT' }).dispatchEvent('click');
  await page.getByRole('tab', { name: 'CHAT', selected: true }).waitFor();
  await page.clock.runFor(50);
  const before = await page.evaluate(() => window.__wendleFrames);
  await page.clock.runFor(1000);
  assert.equal(await page.evaluate(() => window.__wendleFrames), before);
  await page.getByRole('tab', { name: 'VILLAGE' }).dispatchEvent('click');
  await page.getByRole('tab', { name: 'VILLAGE', selected: true }).waitFor();
  // Shown again, the canvas measures its size after a short wait of its own, then draws: the held
  // clock runs on in steps until a frame comes or a second has passed.
  let after = before;
  for (let i = 0; i < 20 && after === before; i++) {
    await page.clock.runFor(50);
    after = await page.evaluate(() => window.__wendleFrames);
  }
  assert.ok(after > before, 'the view draws again once shown');
  await page.close();
});
