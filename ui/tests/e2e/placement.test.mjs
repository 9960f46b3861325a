// Cottages and placing things in the village view, in headless Chromium against the real program on
// the rehearsal model: a new agent's cottage, a marked site until it is placed by pointing at the
// ground (with no banner meant for an older village, its path and villager at where it stands), three cottages from before
// placement placed one by one, and pictures of the green with one cottage of each style by day, by night and
// with the purse empty, compared with the committed references (the page clock held).

import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { existsSync, mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { launch, shotsDir, startProgram } from './harness.mjs';
import { compare } from './pictures.mjs';
import { lookAt, macRequest, openHeldPage } from './helpers.mjs';

const HELD = new Date('2026-06-01T12:00:00Z');
// Looking down on the green from the south, close enough that the tags show.
const OVER_GREEN = [0, 85, 55, 0, 0, 4];

let program;
let browser;

before(async () => {
  program = await startProgram();
  browser = await launch(['--use-gl=angle', '--use-angle=swiftshader', '--enable-unsafe-swiftshader']);
  mkdirSync(shotsDir, { recursive: true });
});

after(async () => {
  await browser?.close();
  await program?.stop();
});

// The guide and the shop stay out of the pictures of the green.
const openPage = () => openHeldPage(browser, program.url, HELD);

const firstFrame = (page) => page.locator('.village-stage[data-frame="1"]').waitFor();

// Holds the clock and puts the camera in place; a few frames draw.
const look = (page, at, later = 3_600_000) => lookAt(page, at, new Date(HELD.getTime() + later));

// Points at the ground at (x, z) of the current settlement and clicks there.
async function clickGround(page, x, z) {
  const p = await page.evaluate(([x, z]) => window.__wendleScreenOf(x, 0.32, z), [x, z]);
  const under = await page.evaluate(([x, y]) => document.elementFromPoint(x, y)?.tagName, [p.x, p.y]);
  assert.equal(under, 'CANVAS', `nothing covers the ground at ${x}, ${z}`);
  await page.mouse.move(p.x, p.y);
  await page.mouse.click(p.x, p.y);
}

async function toast(page, text) {
  try {
    await page.locator('.toast', { hasText: text }).waitFor();
  } catch {
    assert.equal(await page.locator('.toast').textContent({ timeout: 1000 }).catch(() => null), text);
  }
}

async function snapshot(page) {
  return macRequest(page, { op: 'snapshot' });
}

test("a new agent's cottage is placed where the human points, rises, and the agent then answers", async () => {
  const { page, errors } = await openPage();
  await page.getByRole('button', { name: '+ NEW AGENT' }).click();
  const dialog = page.getByRole('dialog', { name: 'New agent' });
  await dialog.getByPlaceholder('translator').fill('Fox');
  await dialog.getByPlaceholder('Translates text between languages').fill('Keeps the hens');
  await dialog.getByRole('combobox').selectOption('rehearsal');
  await dialog.getByRole('button', { name: 'Build the cottage' }).click();

  // The placement opens the village view.
  const hint = page.locator('.placement-hint');
  // The village view's first frame (seconds long in software GL) comes before the hint.
  await page.locator('.placement-hint', { hasText: "Choose a clear spot for @fox's cottage" }).waitFor();
  assert.equal(await page.getByRole('tab', { name: 'VILLAGE' }).getAttribute('aria-selected'), 'true');
  const fox = (await snapshot(page)).agents.find((a) => a.slug === 'fox');
  assert.match(await macRequest(page, { op: 'say', agent_id: fox.id, text: 'hello' }).catch((e) => e.message), /place it first/);
  // The cottage asks for its own spot: nothing from before placement waits, so no banner shows.
  assert.deepEqual((await snapshot(page)).unplaced, []);
  assert.equal(await page.locator('.existing-banner').count(), 0);

  await firstFrame(page);
  await look(page, OVER_GREEN);
  // Until it is placed the cottage is only a marked site on its plot: no house, path or villager, a
  // tag that places it, and the caption counts the Mayor's house alone.
  assert.equal(fox.placed, false);
  assert.equal(await page.evaluate((id) => window.__wendleHouses?.[id] ?? null, fox.id), null);
  const site = page.locator(`.nametag.site[data-site="${fox.id}"]`);
  assert.equal(await site.textContent(), 'FOXPlace it');
  assert.match(await page.locator('.realm-caption .sub').textContent(), /^1 cottage · /);
  // On the green: the hint says why while the pointer is there, and the click is refused.
  await clickGround(page, -4, 5);
  await toast(page, "It can't go there: on the village square.");
  assert.equal(await hint.locator('.placement-why').textContent(), " · can't go here: on the village square");
  assert.equal((await snapshot(page)).placements.length, 0);

  // A clear spot: placed, the mode ends, and the cottage starts to rise.
  const before = await page.evaluate(() => Date.now());
  await clickGround(page, 30, 18);
  await toast(page, 'Placed. You can move it again any time.');
  await hint.waitFor({ state: 'detached' });
  await site.waitFor({ state: 'detached' });
  await page.locator('.realm-caption .sub', { hasText: /^2 cottages · / }).waitFor();
  const placed = (await snapshot(page)).placements.find((p) => p.agent_id === fox.id);
  assert.ok(placed, 'the cottage has its placement');
  assert.ok(Math.abs(placed.x - 30) < 0.5 && Math.abs(placed.z - 18) < 0.5, `placed at ${placed.x}, ${placed.z}`);
  assert.equal(placed.rot, 0);
  assert.equal(await page.locator('.existing-banner').count(), 0);
  // Its path runs from the green to its own door, and its villager waits there, not at its plot.
  await page.clock.runFor(50);
  const where = await page.evaluate((id) => window.__wendleHouses?.[id], fox.id);
  assert.deepEqual(where.site, [placed.x, placed.z]);
  assert.ok(Math.hypot(where.pathTo[0] - placed.x, where.pathTo[1] - (placed.z + 2)) < 1e-6, `the path ends at ${where.pathTo}`);
  assert.ok(Math.abs(Math.hypot(...where.pathFrom) - 6.7) < 1e-6, `the path starts at the green: ${where.pathFrom}`);
  assert.ok(Math.hypot(where.home[0] - (placed.x + 1.35), where.home[1] - (placed.z + 2)) < 1e-6, `the villager waits at ${where.home}`);
  // The plot the agent was given lies elsewhere: nothing leads there.
  const angle = Math.PI + 1.25 + (fox.plot - 1) * 2.39996, r = 14.5 + 2 * fox.plot;
  assert.ok(Math.hypot(where.pathTo[0] - Math.sin(angle) * r, where.pathTo[1] - Math.cos(angle) * r) > 8);
  const rise = await page.evaluate((id) => window.__wendleRising?.[id], fox.id);
  assert.ok(rise >= before, `the rise starts when it is placed (${rise} vs ${before})`);

  // Risen (seven seconds on), a click on the house selects its agent.
  await look(page, OVER_GREEN, 3_600_000 + 7_000);
  const house = await page.evaluate(() => window.__wendleScreenOf(30, 1.2, 18));
  assert.equal(await page.evaluate(([x, y]) => document.elementFromPoint(x, y)?.tagName, [house.x, house.y]), 'CANVAS');
  await page.mouse.click(house.x, house.y);
  await page.locator('.nametag.sel', { hasText: 'FOX' }).waitFor();

  // Now the agent takes a message and the rehearsal model answers it.
  await macRequest(page, { op: 'say', agent_id: fox.id, text: 'hello' });
  let items = [];
  for (let i = 0; i < 300 && !items.some((it) => it.kind !== 'human' && it.text); i++) {
    items = (await macRequest(page, { op: 'chat', agent_id: fox.id })).items ?? [];
    if (!items.some((it) => it.kind !== 'human' && it.text)) await new Promise((r) => setTimeout(r, 100));
  }
  assert.ok(items.some((it) => it.kind !== 'human' && it.text), `an answer came: ${JSON.stringify(items)}`);
  assert.deepEqual(errors, []);
  await page.close();
});

test('three cottages from before placement are placed one by one from the banner', async () => {
  // Agents of a village from before placement: their flag says placed, but no cottage has a spot.
  const setup = await browser.newPage();
  await setup.goto(program.url + 'manifest.webmanifest');
  for (const name of ['scribe', 'scout', 'wren']) await macRequest(setup, { op: 'create_agent', name, role: 'r', model: 'rehearsal' });
  await setup.close();
  execFileSync('/usr/bin/sqlite3', ['-cmd', '.timeout 10000', join(program.root, 'home', 'tolvet.sqlite'),
    "UPDATE agents SET placed=1 WHERE slug IN ('scribe', 'scout', 'wren')"]);
  const { page, errors } = await openPage();
  await page.getByRole('tab', { name: 'VILLAGE' }).click();
  const banner = page.locator('.existing-banner');
  await banner.getByText('3 cottages or buildings need map locations.').waitFor();
  await firstFrame(page);
  await look(page, OVER_GREEN);
  await banner.getByRole('button', { name: 'Place them myself' }).dispatchEvent('click');
  // The placement ground joins the scene: a few frames place it before it can be pointed at.
  await page.clock.runFor(100);

  const hint = page.locator('.placement-hint');
  await page.locator('.placement-hint', { hasText: "Choose a clear spot for @scribe's cottage (3 left)" }).waitFor();
  // While placing, a name tag still selects its agent.
  await page.locator('.nametag', { hasText: 'SCOUT' }).dispatchEvent('click');
  await page.locator('.nametag.sel', { hasText: 'SCOUT' }).waitFor();
  await clickGround(page, -30, 18);
  await toast(page, 'Placed. Now choose a spot for the next one.');
  await page.locator('.placement-hint', { hasText: "Choose a clear spot for @scout's cottage (2 left)" }).waitFor();
  await banner.getByText('2 cottages or buildings need map locations.').waitFor();
  await clickGround(page, 30, -22);
  await toast(page, 'Placed. Now choose a spot for the next one.');
  await page.locator('.placement-hint', { hasText: "Choose a clear spot for @wren's cottage" }).waitFor();
  assert.doesNotMatch(await hint.textContent(), /left\)/);
  await banner.getByText('1 cottage or building needs a map location.').waitFor();
  await clickGround(page, -28, -20);
  await toast(page, 'Placed. You can move it again any time.');
  await hint.waitFor({ state: 'detached' });
  await banner.waitFor({ state: 'detached' });
  const snap = await snapshot(page);
  assert.deepEqual(snap.unplaced, []);
  assert.equal(snap.placements.filter((p) => p.thing === 'cottage').length, 4);
  assert.deepEqual(errors, []);
  await page.close();
});

// The green with the Mayor's house and one cottage of each style (scribe: log cabin, scout: round
// house, fox: timber-framed house), all standing (the rise long over).
const CLOSE = [0, 30, 40, 0, 0, 0];

async function pictureOf(mode, name) {
  const page = await browser.newPage({ viewport: { width: 1000, height: 640 } });
  await page.goto(program.url + 'manifest.webmanifest');
  await macRequest(page, { op: 'save_settings', patch: { time_of_day: mode } });
  await page.close();
  const { page: view, errors } = await openPage();
  await view.getByRole('tab', { name: 'VILLAGE' }).click();
  await firstFrame(view);
  await look(view, CLOSE, 3_600_000 + 60_000);
  await view.locator('.nametag', { hasText: 'SCOUT' }).waitFor();
  compare(name, await view.locator('.village-stage').screenshot());
  assert.deepEqual(errors, []);
  await view.close();
}

test('the green and one cottage of each style by day, by night and with the purse empty', async () => {
  // Move the three cottages in by the green (the earlier tests placed them further out).
  const page = await browser.newPage();
  await page.goto(program.url + 'manifest.webmanifest');
  const snap = await snapshot(page);
  const spots = { scribe: [-16, 4], scout: [16, 4], fox: [0, 16] };
  for (const p of snap.placements) {
    const agent = snap.agents.find((a) => a.id === p.agent_id);
    const at = agent && spots[agent.slug];
    if (at) await macRequest(page, { op: 'relocate', placement_id: p.id, x: at[0], z: at[1], rot: 0 });
  }
  await page.close();

  await pictureOf('day', 'green-day');
  await pictureOf('night', 'green-night');

  // An empty purse halts the village: the meter is red and says so, windows go dark.
  const halt = await browser.newPage();
  await halt.goto(program.url + 'manifest.webmanifest');
  await macRequest(halt, { op: 'save_settings', patch: { time_of_day: 'day' } });
  await macRequest(halt, { op: 'raise_today', amount: 0 });
  await halt.close();
  const { page: view, errors } = await openPage();
  await view.getByRole('tab', { name: 'VILLAGE' }).click();
  await firstFrame(view);
  await look(view, CLOSE, 3_600_000 + 60_000);
  assert.equal(await view.locator('.meter-label').textContent(), 'THE PURSE IS EMPTY');
  compare('green-halted', await view.locator('.village-stage').screenshot());
  assert.deepEqual(errors, []);
  await view.close();
});
