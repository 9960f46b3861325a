// The village shop, the village guide and the help page in headless Chromium against the real program
// on a fixture data home: stocks, a carpenter's bench, a henhouse, a market square, a second
// settlement and a half-paid Lighthouse under construction. Each action's note and the stock of the
// next snapshot are checked; the short guide opens once; a demo button only fills the composer.
// Pictures of the open shop and of the guide are compared with the committed references.

import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { existsSync, mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { launch, shotsDir, startProgram, watchErrors } from './harness.mjs';
import { compare } from './pictures.mjs';
import { macRequest, stillVillage } from './helpers.mjs';

const HELD = new Date('2026-06-01T12:00:00Z');
const DEMO = 'Help me plan a gentle first week for my village.';

let program;
let browser;
let brook;

// The fixture: what the first settlement holds and has built, and the Lighthouse half paid and sited.
const STOCK = { hay: 400, lumber: 5, plank: 10, rope: 4, wheat: 6, seed_grain: 2, stone: 4 };
const BUILT = { meeting_hall: [-20, 20], market_square: [20, 20], carpenters_bench: [-24, -6], henhouse: [24, -6] };
const PAID = { hay: 900, plank: 150, cut_stone: 90, rope: 12, cloth: 20, barrel: 1 };

function seed(root) {
  const sql = ['BEGIN;'];
  for (const [good, n] of Object.entries(STOCK))
    sql.push(`INSERT INTO stock(tolvet_id, resource, amount) VALUES(1, '${good}', ${n}) ON CONFLICT DO UPDATE SET amount=excluded.amount;`);
  let id = 900;
  for (const [kind, [x, z]] of Object.entries(BUILT)) {
    sql.push(`INSERT INTO buildings(tolvet_id, kind, count) VALUES(1, '${kind}', 1);`);
    sql.push(`INSERT INTO placements(id, tolvet_id, thing, x, z, rot, status, created_at) VALUES(${id++}, 1, '${kind}', ${x}, ${z}, 0, 'built', '2026-06-01T10:00:00+00:00');`);
  }
  for (const [good, n] of Object.entries(PAID))
    sql.push(`INSERT INTO landmark_progress(tolvet_id, landmark, resource, amount) VALUES(1, 'lighthouse', '${good}', ${n});`);
  sql.push(`INSERT INTO placements(id, tolvet_id, thing, x, z, rot, status, created_at) VALUES(950, 1, 'lighthouse', 0, -30, 0, 'site', '2026-06-01T10:00:00+00:00');`);
  sql.push(`INSERT INTO construction(tolvet_id, thing, placement_id, started_at) VALUES(1, 'lighthouse', 950, '2026-06-01T10:00:00+00:00');`);
  sql.push(`INSERT INTO plans(tolvet_id, kind, what, by, status, waiting, created_at) VALUES(1, 'building', 'quarry', 'mayor', 'planned', 'waits for the lighthouse', '2026-06-01T10:00:00+00:00');`);
  sql.push('COMMIT;');
  execFileSync('/usr/bin/sqlite3', [join(root, 'home', 'tolvet.sqlite')], { input: sql.join('\n') });
}

before(async () => {
  // A first run makes the data home and its village; the fixture goes in while the program is stopped.
  const first = await startProgram();
  await first.stop(true);
  seed(first.root);
  program = await startProgram({ root: first.root });
  browser = await launch(['--use-gl=angle', '--use-angle=swiftshader', '--enable-unsafe-swiftshader']);
  mkdirSync(shotsDir, { recursive: true });
  const page = await browser.newPage();
  await page.goto(program.url + 'manifest.webmanifest');
  const founded = await macRequest(page, { op: 'found_tolvet', name: 'Brook' });
  brook = founded.tolvet_id;
  await macRequest(page, { op: 'select_tolvet', tolvet_id: 1 });
  await page.close();
});

after(async () => {
  await browser?.close();
  await program?.stop();
});

async function openPage({ seen = true, shop } = {}) {
  const context = await browser.newContext({ viewport: { width: 1280, height: 860 } });
  await context.addInitScript(([seen, shop]) => {
    localStorage.setItem('wendle-connect-dismissed', '1');
    localStorage.setItem('wendle-realm-hint', '1');
    localStorage.setItem('wendle-mayor-panel', 'closed');
    if (seen) localStorage.setItem('wendle-tutorial-seen', '1');
    if (shop) localStorage.setItem('wendle-shop', shop);
  }, [seen, shop]);
  await context.addInitScript(stillVillage);
  const page = await context.newPage();
  const sent = [];
  page.on('websocket', (ws) => ws.on('framesent', (f) => sent.push(String(f.payload))));
  await page.clock.install({ time: HELD });
  const errors = watchErrors(page);
  await page.goto(program.url);
  await page.locator('.composer [aria-label=Message]').first().waitFor();
  return { page, context, errors, sent };
}

// Opens the village panel and, once the view has drawn, holds the page clock: the software-drawn
// scene then stops taking the page's time between the shop's actions.
async function toVillage(page) {
  await page.getByRole('tab', { name: 'VILLAGE' }).click();
  await page.locator('.village-stage[data-frame="1"]').waitFor();
  await page.clock.pauseAt(new Date(HELD.getTime() + 3_600_000));
  await page.locator('.shop, .shop-folded').first().waitFor();
}

const stockOf = (snap, id = 1) => snap.stock.find((s) => s.tolvet_id === id);
const snapshot = (page) => macRequest(page, { op: 'snapshot' });

// Presses a button and waits for the shop's note.
async function noted(page, press, text) {
  await press();
  const note = page.locator('.shop-note');
  await note.filter({ hasText: text }).waitFor().catch(async () => {
    assert.equal(await note.textContent({ timeout: 1000 }).catch(() => null), text);
  });
  return (await note.textContent()).trim();
}

test('the shop opens over the village with the fixture and matches the reference', async () => {
  const { page, context, errors } = await openPage();
  await toVillage(page);
  const shop = page.getByRole('region', { name: 'The village shop' });
  await shop.waitFor();
  assert.match(await shop.locator('.shop-era').textContent(), /^Town · \d+\/\d+ plots$/);
  const stores = await shop.locator('.shop-stores').textContent();
  for (const part of ['400 hay', '5 logs', '10 planks', '4 stone', '0 coins · $0.00 saved']) assert.ok(stores.includes(part), `${part} in ${stores}`);
  assert.equal(await shop.locator('.shop-project').locator('b').textContent(), 'Lighthouse');
  assert.match(await shop.locator('.shop-landmark .shop-bar[data-good=hay]').textContent(), /900\/1800/);
  assert.equal(await shop.locator('.shop-plan').textContent().then((t) => t.replace(/\s+/g, ' ').trim()), 'Quarry waits for the lighthouse approve drop');
  assert.match(await shop.locator('.shop-carts').textContent(), /to Brook/);
  // The prices drift every day: hidden from the picture.
  compare('shop-open', await page.screenshot({ clip: await shop.boundingBox(), mask: [shop.locator('.shop-prices')] }));
  assert.deepEqual(errors, []);
  await context.close();
});

test('the short guide opens once, and a demo button only fills the composer', async () => {
  const { page, context, errors, sent } = await openPage({ seen: false, shop: 'closed' });
  const guide = page.getByRole('dialog', { name: 'How your village works' });
  await guide.waitFor();
  assert.equal(await guide.locator('.guide-count').textContent(), '1 of 3');
  assert.equal(await guide.locator('.guide-title').textContent(), 'Meet the Mayor');
  await guide.getByRole('button', { name: 'Next' }).click();
  assert.match(await guide.textContent(), /each era ends with a landmark, first the Castle Keep|each era ends with a landmark, first the Lighthouse/);
  compare('guide-short', await guide.screenshot());
  // A press on the veil closes it and marks it seen.
  await page.mouse.click(5, 5);
  await guide.waitFor({ state: 'detached' });
  assert.equal(await page.evaluate(() => localStorage.getItem('wendle-tutorial-seen')), '1');
  await page.reload();
  await page.locator('.composer [aria-label=Message]').first().waitFor();
  assert.equal(await guide.count(), 0);

  // The full guide from the help page: the landmark step and the demo.
  await page.evaluate(() => window.dispatchEvent(new CustomEvent('tolvet-open', { detail: 'help' })));
  const help = page.getByRole('region', { name: 'Wendle help' });
  await help.waitFor();
  assert.equal(await help.locator('.help-card').count(), 7);
  await help.getByLabel('Search Wendle help').fill('QUIET');
  assert.deepEqual(await help.locator('.help-card-title').allTextContents(), ['Phone & Message Queue']);
  await help.getByLabel('Search Wendle help').fill('zebra');
  assert.equal(await help.locator('.help-none').textContent(), 'No lantern found for that yet. Try a shorter word.');
  await help.getByLabel('Search Wendle help').fill('');
  await help.getByRole('button', { name: 'Open the full village guide' }).click();
  await guide.waitFor();
  assert.equal(await guide.locator('.guide-count').textContent(), '1 of 7');
  for (let i = 0; i < 4; i++) await guide.getByRole('button', { name: 'Next' }).click();
  assert.equal(await guide.locator('.guide-title').textContent(), 'Next for you: the Lighthouse');
  const steps = await guide.locator('.guide-plan li').allTextContents();
  assert.ok(steps.length >= 1 && steps.length <= 4, JSON.stringify(steps));
  compare('guide-landmark', await guide.screenshot());
  await guide.getByRole('button', { name: 'Next' }).click();
  const before = sent.length;
  await guide.getByRole('button', { name: 'Put the demo prompt in the Mayor chat' }).click();
  const field = page.locator('.composer [aria-label=Message]').first();
  // The composer types the prompt on animation frames; the held clock runs them.
  await page.clock.runFor(5_000);
  await page.waitForFunction(([sel, text]) => document.querySelector(sel)?.value === text, ['.composer [aria-label=Message]', DEMO]);
  await page.clock.runFor(10_000);
  assert.equal(await field.inputValue(), DEMO);
  assert.ok(!sent.slice(before).some((f) => f.includes('"say"')), 'a say went out');
  await guide.getByRole('button', { name: 'Next' }).click();
  await guide.getByRole('button', { name: 'Got it' }).click();
  await guide.waitFor({ state: 'detached' });
  assert.deepEqual(errors, []);
  await context.close();
});

test('making, crafting, feeding, planting, contributing, switching and carts each say what they did', async () => {
  const { page, context, errors } = await openPage({ shop: 'open' });
  await toVillage(page);
  const shop = page.getByRole('region', { name: 'The village shop' });
  await shop.waitFor();
  const saw = shop.locator('.shop-recipe[data-recipe=plank]');

  // ×1 saws one log; All takes the other four at once.
  assert.equal(await noted(page, () => saw.getByRole('button', { name: '×1' }).click(), 'Made 2 planks.'), 'Made 2 planks.');
  let snap = await snapshot(page);
  assert.deepEqual([stockOf(snap).lumber, stockOf(snap).plank], [4, 12]);
  await saw.getByRole('button', { name: 'All ×4' }).waitFor();
  await noted(page, () => saw.getByRole('button', { name: 'All ×4' }).click(), 'Made 8 planks.');
  snap = await snapshot(page);
  assert.deepEqual([stockOf(snap).lumber, stockOf(snap).plank], [0, 20]);
  assert.equal(await saw.getByRole('button', { name: '×1' }).isDisabled(), true);

  // Make: a barrel from the Town era's catalogue (4 planks, 2 rope).
  await shop.getByRole('tab', { name: 'Town' }).click();
  const barrel = shop.locator('.shop-row[data-thing=barrel]');
  await noted(page, () => barrel.getByRole('button', { name: 'Make' }).click(), 'Made barrel.');
  snap = await snapshot(page);
  assert.deepEqual([stockOf(snap).plank, stockOf(snap).rope, stockOf(snap).barrel], [16, 2, 1]);

  // Feed the hens one wheat.
  await noted(page, () => shop.locator('.shop-flock[data-flock=hens]').getByRole('button', { name: 'Feed' }).click(), 'Fed the hens (1 wheat).');
  snap = await snapshot(page);
  assert.equal(stockOf(snap).wheat, 5);

  // The second space of the Grain Patch grows meadow grass.
  await noted(page, () => shop.getByLabel('Crop for space 2').selectOption('meadow'), 'Space 2 will grow meadow grass from its next seed.');
  snap = await snapshot(page);
  assert.deepEqual(snap.villages.find((v) => v.tolvet_id === 1).patch_plan, ['grain', 'meadow', 'grain']);

  // Contribute: the spare goods go into the Lighthouse.
  const before = await snapshot(page);
  const note = await noted(page, () => shop.locator('.shop-project').getByRole('button', { name: 'Contribute' }).click(), 'Put in ');
  snap = await snapshot(page);
  const progress = snap.construction.progress;
  const put = Object.keys(PAID).filter((g) => progress[g] > PAID[g]);
  assert.ok(put.length > 0, JSON.stringify(progress));
  for (const g of put) assert.equal(stockOf(snap)[g] ?? 0, (stockOf(before)[g] ?? 0) - (progress[g] - PAID[g]), g);
  // The note lists what went in by label, in the answer's order of names, then what it waits for.
  const label = (g) => snap.materials.find(([id]) => id === g)?.[1] ?? snap.catalog.find((c) => c.id === g).name.toLowerCase();
  const quantity = (n, l) => `${n} ${n === 1 && l.endsWith('s') ? l.slice(0, -1) : l}`;
  const list = put.sort().map((g) => quantity(progress[g] - PAID[g], label(g))).join(', ');
  assert.equal(note, `Put in ${list}. ${snap.construction.waiting}`);

  // A cart of 3 stone to the neighbour (the Lighthouse takes no stone); 5 would be more than the stores hold.
  const carts = shop.locator('.shop-carts');
  const send = carts.getByRole('button', { name: 'Send' });
  await carts.getByLabel('Cart good').selectOption('stone');
  await carts.getByLabel('Cart count').fill('5');
  assert.equal(await send.isDisabled(), true);
  await carts.getByLabel('Cart count').fill('3');
  await noted(page, () => send.click(), 'A cart of 3 stone is on the road to Brook.');
  snap = await snapshot(page);
  assert.equal(stockOf(snap).stone, STOCK.stone - 3);
  assert.deepEqual(snap.carts.map((c) => [c.from, c.to, c.goods]), [[1, brook, { stone: 3 }]]);
  assert.match(await carts.locator('.shop-sec-title').textContent(), /^Carts · 1 on the road$/);
  // A count beyond 20 is clamped when the field is left.
  await carts.getByLabel('Cart count').fill('99');
  await carts.getByLabel('Cart good').focus();
  assert.equal(await carts.getByLabel('Cart count').inputValue(), '20');

  // Switching asks for the typed word: anything else changes nothing.
  await shop.getByRole('tab', { name: 'Tolvet' }).click();
  const quarry = shop.locator('.shop-row[data-thing=quarry]');
  await quarry.getByRole('button', { name: 'Switch to this' }).click();
  const ask = page.getByRole('dialog', { name: 'Switch to the Quarry?' });
  assert.match(await ask.textContent(), /The Lighthouse is set aside and everything given to it goes back to the stores\. Type switch to continue\./);
  await ask.getByRole('textbox').fill('yes');
  await ask.getByRole('button', { name: 'Very well' }).click();
  snap = await snapshot(page);
  assert.equal(snap.construction.thing, 'lighthouse');
  const given = snap.construction.progress;
  const held = stockOf(snap);
  await quarry.getByRole('button', { name: 'Switch to this' }).click();
  await ask.getByRole('textbox').fill(' Switch ');
  await noted(page, () => ask.getByRole('button', { name: 'Very well' }).click(), "Switched to the quarry; the lighthouse's goods are back in the stores.");
  snap = await snapshot(page);
  assert.equal(snap.construction.thing, 'quarry');
  for (const [g, n] of Object.entries(given)) assert.equal(stockOf(snap)[g] ?? 0, (held[g] ?? 0) + n, g);
  // The new project needs a spot: placing starts.
  await page.locator('.placement-hint').waitFor();
  assert.deepEqual(errors, []);
  await context.close();
});
