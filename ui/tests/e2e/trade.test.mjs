// Trade with friends in headless Chromium against the real program, whose cloud service is a fake on
// loopback playing the friend's village "Brook". Adding the friend, offers (the goods leave the
// stores), accepting (goods move), declining and calling off (goods come back), a gift, a trade link
// made and one answered, the door, live visitors, and a visit with its live strip, whose pictures by
// day and by night are compared with the committed references. The panel's polls run on the page's
// held clock.

import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { join } from 'node:path';
import { PATIENCE, launch, startProgram, watchErrors } from './harness.mjs';
import { compare } from './pictures.mjs';
import { macRequest, stillVillage } from './helpers.mjs';
import { BROOK_CODE, HOME_CODE, startFakeCloud } from './fakeCloud.mjs';

const HELD = new Date('2026-06-01T12:00:00Z');
const STOCK = { hay: 40, lumber: 5, plank: 10, stone: 4, wheat: 6 };
const BUILT = { meeting_hall: [-20, 20], inn: [20, 20] };

let program;
let browser;
let cloud;

function seed(root) {
  const sql = ['BEGIN;'];
  for (const [good, n] of Object.entries(STOCK))
    sql.push(`INSERT INTO stock(tolvet_id, resource, amount) VALUES(1, '${good}', ${n}) ON CONFLICT DO UPDATE SET amount=excluded.amount;`);
  let id = 900;
  for (const [kind, [x, z]] of Object.entries(BUILT)) {
    sql.push(`INSERT INTO buildings(tolvet_id, kind, count) VALUES(1, '${kind}', 1);`);
    sql.push(`INSERT INTO placements(id, tolvet_id, thing, x, z, rot, status, created_at) VALUES(${id++}, 1, '${kind}', ${x}, ${z}, 0, 'built', '2026-06-01T10:00:00+00:00');`);
  }
  sql.push('COMMIT;');
  execFileSync('/usr/bin/sqlite3', [join(root, 'home', 'tolvet.sqlite')], { input: sql.join('\n') });
}

before(async () => {
  cloud = await startFakeCloud();
  const settings = `[cloud]\nurl = "${cloud.url}"\n`;
  const first = await startProgram({ settings });
  await first.stop(true);
  seed(first.root);
  program = await startProgram({ root: first.root });
  browser = await launch(['--use-gl=angle', '--use-angle=swiftshader', '--enable-unsafe-swiftshader']);
});

after(async () => {
  await browser?.close();
  await program?.stop();
  await cloud?.stop();
});

async function openPage() {
  const context = await browser.newContext({ viewport: { width: 1280, height: 900 } });
  await context.addInitScript(() => {
    localStorage.setItem('wendle-connect-dismissed', '1');
    localStorage.setItem('wendle-realm-hint', '1');
    localStorage.setItem('wendle-mayor-panel', 'closed');
    localStorage.setItem('wendle-tutorial-seen', '1');
    localStorage.setItem('wendle-shop', 'open');
  });
  await context.addInitScript(stillVillage);
  const page = await context.newPage();
  const sent = [];
  const waiters = new Set();
  page.on('websocket', (ws) => ws.on('framesent', (f) => {
    sent.push(String(f.payload));
    for (const w of waiters) w(String(f.payload));
  }));
  // Resolves once the page sends a frame holding `text`.
  const sends = (text) => new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error(`no frame with ${text}`)), PATIENCE);
    const w = (payload) => {
      if (!payload.includes(text)) return;
      clearTimeout(timer);
      waiters.delete(w);
      resolve();
    };
    waiters.add(w);
  });
  await page.clock.install({ time: HELD });
  const errors = watchErrors(page);
  await page.goto(program.url);
  await page.locator('.composer [aria-label=Message]').first().waitFor();
  await page.getByRole('tab', { name: 'VILLAGE' }).click();
  await page.locator('.village-stage[data-frame="1"]').waitFor();
  // Held from here: the panel's polls run only when the test runs the clock.
  await page.clock.pauseAt(new Date(HELD.getTime() + 3_600_000));
  await page.getByRole('region', { name: 'The village shop' }).waitFor();
  return { page, context, errors, sent, sends };
}

const stock = async (page) => (await macRequest(page, { op: 'snapshot' })).stock.find((s) => s.tolvet_id === 1);

// Presses and waits for the panel's note.
async function noted(panel, press, text) {
  await press();
  const note = panel.locator('.trade-note');
  await note.filter({ hasText: text }).waitFor().catch(async () => {
    assert.equal(await note.textContent({ timeout: 1000 }).catch(() => null), text);
  });
}

// Moves the page's held clock past the next poll: each timer due fires once (running every
// animation frame of the village on the way would take minutes on the software renderer).
async function poll(page, ms = 20_000) {
  await page.clock.fastForward(ms);
}

test('friends, offers, gifts, trade links, the door and a visit with its live strip', async () => {
  const { page, context, errors, sent, sends } = await openPage();
  const shop = page.getByRole('region', { name: 'The village shop' });
  await shop.locator('.trade-panel').getByRole('button', { name: 'Open' }).click();
  const panel = shop.getByRole('region', { name: 'Trade with friends' });
  await panel.locator('.trade-code b').filter({ hasText: HOME_CODE }).waitFor();

  // A new code, then adding Brook by a wrong code and by its own.
  await noted(panel, () => panel.getByRole('button', { name: 'new code' }).click(), 'New code made; the old one no longer works.');
  assert.equal(await panel.locator('.trade-code b').textContent(), 'WNDL-FR-HOME01');
  const add = panel.getByRole('button', { name: 'Add' });
  assert.equal(await add.isDisabled(), true);
  await panel.getByLabel("a friend's code").fill('WNDL-FR-WRONG');
  await noted(panel, () => add.click(), "that code isn't anyone's");
  await panel.getByLabel("a friend's code").fill(BROOK_CODE);
  await noted(panel, () => add.click(), 'Friends now.');
  assert.equal(await panel.getByLabel("a friend's code").inputValue(), '');
  await panel.locator('.trade-friends li').filter({ hasText: 'Brook' }).waitFor();

  // An offer of 4 hay for 1 stone: the hay leaves the stores at once; Brook accepts, and the next
  // poll brings the stone.
  await panel.getByLabel('Count to give').fill('4');
  await panel.getByLabel('Good to give').selectOption('hay');
  await panel.getByLabel('Good wanted').selectOption('stone');
  await noted(panel, () => panel.getByRole('button', { name: 'Offer', exact: true }).click(), 'Offered. The goods are held aside until they answer.');
  let s = await stock(page);
  assert.equal(s.hay, 36);
  const [first] = cloud.ourOffers();
  assert.deepEqual([first.give, first.want, first.with], [{ hay: 4 }, { stone: 1 }, 'Brook']);
  await panel.locator('.trade-offers li').filter({ hasText: 'You offered Brook 4 hay for 1 stone' }).waitFor();
  cloud.endOurOffer(first.id, 'accepted');
  await poll(page);
  await panel.locator('.trade-offers li').first().waitFor({ state: 'detached' });
  s = await stock(page);
  assert.deepEqual([s.hay, s.stone], [36, 5]);

  // Called off: the goods come back.
  await panel.getByLabel('Count to give').fill('2');
  await panel.getByLabel('Good wanted').selectOption('wheat');
  await noted(panel, () => panel.getByRole('button', { name: 'Offer', exact: true }).click(), 'Offered. The goods are held aside until they answer.');
  assert.equal((await stock(page)).hay, 34);
  await noted(panel, () => panel.locator('.trade-offers li').getByRole('button', { name: 'Call off' }).click(), 'Called off; the goods are back.');
  assert.equal((await stock(page)).hay, 36);

  // Declined by Brook: back after the next poll.
  await noted(panel, () => panel.getByRole('button', { name: 'Offer', exact: true }).click(), 'Offered. The goods are held aside until they answer.');
  assert.equal((await stock(page)).hay, 34);
  cloud.endOurOffer(cloud.ourOffers().at(-1).id, 'declined');
  await poll(page);
  await panel.locator('.trade-offers li').first().waitFor({ state: 'detached' });
  assert.equal((await stock(page)).hay, 36);

  // More than the stores hold cannot be offered or given.
  await panel.getByLabel('Count to give').fill('37');
  assert.equal(await panel.getByRole('button', { name: 'Offer', exact: true }).isDisabled(), true);
  assert.equal(await panel.getByRole('button', { name: 'Give 37 hay as a gift' }).isDisabled(), true);

  // A gift of 1 hay.
  await panel.getByLabel('Count to give').fill('1');
  await noted(panel, () => panel.getByRole('button', { name: 'Give 1 hay as a gift' }).click(), 'Gift offered. Your friend can accept it whenever they are online.');
  assert.equal((await stock(page)).hay, 35);
  assert.deepEqual(cloud.ourOffers().at(-1).want, {});

  // Brook's offers: one accepted (planks go, eggs come), one declined.
  const eggs = cloud.offerFromBrook({ egg: 5 }, { plank: 2 });
  cloud.offerFromBrook({ wool: 1 }, { wheat: 1 });
  await poll(page);
  const theirs = panel.locator('.trade-offers li').filter({ hasText: 'Brook offers 5 egg for 2 plank' });
  await theirs.waitFor();
  await noted(panel, () => theirs.getByRole('button', { name: 'Accept' }).click(), 'Traded.');
  s = await stock(page);
  assert.deepEqual([s.plank, s.egg], [8, 5]);
  assert.ok(cloud.routes().includes(`POST /v1/trade/offers/${eggs}/accept`));
  const wool = panel.locator('.trade-offers li').filter({ hasText: 'Brook offers 1 wool for 1 wheat' });
  await noted(panel, () => wool.getByRole('button', { name: 'Decline' }).click(), 'Declined.');
  assert.equal((await stock(page)).wheat, 6);

  // A trade link made from the form: nothing leaves the stores.
  await panel.getByLabel('Count to give').fill('3');
  await panel.getByLabel('Good to give').selectOption('plank');
  await panel.getByLabel('Good wanted').selectOption('stone');
  await panel.getByRole('button', { name: 'As a link' }).click();
  const made = panel.locator('.trade-link-made .trade-url');
  await made.waitFor();
  assert.match(await made.textContent(), /^https:\/\/wendle\.app\/t#from=[^&]+&code=WNDL-FR-HOME01&give=plank%3A3&want=stone%3A1$/);
  assert.match(await panel.locator('.trade-note').textContent(), /^(Trade link copied: paste it in a message\.|Here's your trade link\.)$/);
  assert.equal((await stock(page)).plank, 8);
  await panel.getByRole('button', { name: 'done' }).click();
  await made.waitFor({ state: 'detached' });

  // A link from Brook answered: what it wants is held aside.
  await panel.getByLabel('paste a trade link').fill('https://wendle.app/t#code=WNDL-FR-BROOK1&give=egg:2&want=hay:3,gold:9');
  assert.equal(await panel.locator('.trade-incoming').textContent(), 'A village would give 2 egg for 3 hay. Send them this trade not now');
  await panel.getByRole('button', { name: 'not now' }).click();
  await panel.getByLabel('paste a trade link').fill('http://wendle.app/t#code=WNDL-FR-BROOK1&give=egg:2&want=hay:3');
  assert.equal(await panel.locator('.trade-incoming').count(), 0);
  await panel.getByLabel('paste a trade link').fill('https://wendle.app/t#from=Brook&code=WNDL-FR-BROOK1&give=egg:2&want=hay:3');
  await noted(panel, () => panel.getByRole('button', { name: 'Send them this trade' }).click(), 'Sent to Brook: your 3 hay are held aside until they accept.');
  assert.equal((await stock(page)).hay, 32);
  assert.deepEqual([cloud.ourOffers().at(-1).give, cloud.ourOffers().at(-1).want], [{ hay: 3 }, { egg: 2 }]);
  assert.equal(await panel.getByLabel('paste a trade link').inputValue(), '');

  // The door: a visit and a note wait, read on the 15-second poll.
  cloud.knock('Mill End');
  cloud.leaveNote('Ann', 'Your <b>mill</b> is lovely.');
  await poll(page, 15_000);
  const door = panel.locator('.trade-door');
  await door.filter({ hasText: 'Mill End would like to visit.' }).waitFor();
  assert.match(await door.textContent(), /Ann wrote: Your <b>mill<\/b> is lovely\./);
  await noted(panel, () => door.getByRole('button', { name: 'Welcome' }).click(), 'Visit approved for a day.');
  await noted(panel, () => door.getByRole('button', { name: 'Keep' }).click(), "Note added to your visitors' book.");
  await door.waitFor({ state: 'detached' });
  await panel.getByRole('button', { name: "your visitors' book" }).click();
  await panel.locator('.trade-book li').filter({ hasText: 'Your <b>mill</b> is lovely. — Ann,' }).waitFor();

  // Live visitors, on the 3-second poll.
  cloud.watch(['Ann']);
  await poll(page, 3_000);
  await panel.locator('.trade-live-host').filter({ hasText: 'Ann is visiting live.' }).waitFor();
  cloud.watch(['Ann', 'Mill End']);
  await poll(page, 3_000);
  await panel.locator('.trade-live-host').filter({ hasText: 'Ann, Mill End are visiting live.' }).waitFor();

  // A visit to Brook with its live strip by day, then by night.
  cloud.setFrame({ time_of_day: 'day', villagers: [
    { plot: 3, home: true, look: 47 }, { plot: 1, home: true, look: 9 }, { plot: 2, home: false, look: 120 },
  ] });
  const brook = panel.locator('.trade-friends li').filter({ hasText: 'Brook' });
  await noted(panel, () => brook.getByRole('button', { name: 'ask to visit' }).click(), 'Asked Brook if you may visit.');
  await brook.getByRole('button', { name: 'visit', exact: true }).click();
  const visit = panel.locator('.trade-visit');
  await visit.waitFor();
  assert.equal(await visit.locator('.trade-visit-head').textContent(), `Brook · ${(await macRequest(page, { op: 'snapshot' })).eras[1]} · 3 cottages leave`);
  assert.match(await visit.textContent(), /A harbour fair is on\. Pull up a chair\./);
  assert.match(await visit.textContent(), /2 finds and keepsakes on show\./);
  const strip = visit.locator('.trade-live-strip');
  await strip.waitFor();
  assert.equal(await visit.locator('.trade-live-caption').textContent(), 'Live now · day · 2 of 3 at home');
  assert.equal(await strip.getAttribute('aria-label'), '2 villagers at home, 1 out at work');
  compare('trade-live-day', await strip.screenshot());
  cloud.setFrame({ time_of_day: 'Night', villagers: [
    { plot: 3, home: true, look: 47 }, { plot: 1, home: false, look: 9 }, { plot: 2, home: true, look: 120 },
  ] });
  await poll(page, 3_000);
  await visit.locator('.trade-live-caption').filter({ hasText: 'Live now · Night · 2 of 3 at home' }).waitFor();
  compare('trade-live-night', await strip.screenshot());

  // Signing Brook's book: a note of at most 280 characters.
  const field = visit.getByLabel('leave a note');
  await field.fill('x'.repeat(300));
  assert.equal((await field.inputValue()).length, 280);
  await field.fill('What a fine inn.');
  await visit.getByRole('button', { name: 'Sign' }).click();
  await visit.locator('.trade-notes li').filter({ hasText: 'What a fine inn. — Upper Ford,' }).waitFor();
  assert.equal(await field.inputValue(), '');
  await visit.getByRole('button', { name: 'leave' }).click();
  await visit.waitFor({ state: 'detached' });
  // The panel polls on, the visit does not.
  const left = sent.length;
  const hosted = sends('"op":"live_host"');
  await poll(page, 3_000);
  await hosted;
  assert.deepEqual(sent.slice(left).filter((f) => f.includes('"op":"live_visit"')), []);

  await noted(panel, () => brook.getByRole('button', { name: 'remove' }).click(), 'No longer friends with Brook.');
  await brook.waitFor({ state: 'detached' });

  // Closing the panel stops every poll.
  await panel.getByRole('button', { name: 'Close', exact: true }).click();
  const frames = sent.length;
  await poll(page, 60_000);
  await page.evaluate(() => 0);
  const polled = sent.slice(frames).filter((f) => /"op":"(trading|friend_code|visit_requests|guestbook|live_host|live_visit)"/.test(f));
  assert.deepEqual(polled, []);
  // Every call carried this computer's secret.
  assert.ok(cloud.state.requests.filter((r) => r.route !== 'POST /v1/join').every((r) => r.auth === 'Bearer secret-1'));
  assert.deepEqual(errors, []);
  await context.close();
});
