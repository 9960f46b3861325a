// The library, ledger and growth pages and the agent inspector against the real program on the
// rehearsal model: a writing job files a note and fills today's ledger, kept notes are shown as text,
// the growth page reads the days the snapshot writes, and its chart is compared with a committed
// reference.

import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { mkdirSync } from 'node:fs';
import { join } from 'node:path';
import { PATIENCE, launch, shotsDir, startProgram, watchErrors } from './harness.mjs';
import { compareShot, macRequest } from './helpers.mjs';

let program;
let browser;

before(async () => {
  program = await startProgram({ env: { TOLVET_STARTERS: '1' } });
  browser = await launch();
  mkdirSync(shotsDir, { recursive: true });
});

after(async () => {
  await browser?.close();
  await program?.stop();
});

async function openApp() {
  const context = await browser.newContext({ viewport: { width: 1280, height: 860 } });
  await context.addInitScript(() => {
    localStorage.setItem('wendle-connect-dismissed', '1');
    localStorage.setItem('wendle-tutorial-seen', '1');
  });
  const page = await context.newPage();
  const errors = watchErrors(page);
  await page.goto(program.url);
  await page.locator('.composer input[aria-label=Message]').waitFor();
  return { context, page, errors };
}

async function openFromView(page, item) {
  await page.locator('.menu-button', { hasText: 'VIEW' }).click();
  await page.locator('.dropdown-item', { hasText: item }).click();
}

async function waitUntil(check, what, timeout = PATIENCE) {
  const end = Date.now() + timeout;
  for (;;) {
    const value = await check();
    if (value) return value;
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 200));
  }
}

const agentBySlug = async (page, slug) => (await macRequest(page, { op: 'snapshot' })).agents.find((a) => a.slug === slug);

test("a new village's starters stand on their plots: nothing waits to be placed", async () => {
  const { context, page, errors } = await openApp();
  const snap = await macRequest(page, { op: 'snapshot' });
  assert.deepEqual(snap.unplaced, []);
  const slugOf = (id) => snap.agents.find((a) => a.id === id)?.slug;
  const cottages = snap.placements.filter((p) => p.thing === 'cottage').map((p) => slugOf(p.agent_id));
  assert.deepEqual(cottages.sort(), ['news-watcher', 'newsmaker', 'typewriter']);
  // Once the page has its snapshot (the status bar shows it), no banner asks to place anything.
  await page.locator('.status').waitFor();
  assert.equal(await page.locator('.existing-banner').count(), 0);
  assert.deepEqual(errors, []);
  await context.close();
});

test('a writing job fills the library and the ledger; notes show as text, one open at a time', async () => {
  const { context, page, errors } = await openApp();
  await openFromView(page, "Today's ledger");
  const ledger = page.locator('[data-page=ledger]');
  await ledger.getByText("Today's ledger").waitFor();
  await ledger.getByText('No entries today.').waitFor();
  await ledger.getByText('$5.00 left before every agent halts.').or(ledger.getByText(/left before every agent halts\./)).first().waitFor();

  await openFromView(page, 'The library');
  const library = page.locator('.page[data-page=library]');
  await library.getByText('The board is bare. When an agent files a note, it is pinned here.').waitFor();

  const mayor = await agentBySlug(page, 'mayor');
  await macRequest(page, { op: 'say', agent_id: mayor.id, text: 'Write a 200-word post about the Bevy engine' });
  // The Mayor asks the news watcher, who files the facts, and the typewriter writes; the library event
  // brings the note to the open page.
  const note = library.locator('.lib-note', { hasText: 'Facts: Bevy engine' });
  await note.waitFor();
  assert.match(await note.locator('.lib-note-by').textContent(), /^filed by NEWS-WATCHER · /);
  assert.match(await note.locator('.lib-note-body').textContent(), /…$/);

  // Kept notes of a removed agent: markup in them stays text.
  const fox = await macRequest(page, { op: 'create_agent', name: 'fox', role: 'tests' });
  await macRequest(page, { op: 'set_notes', agent_id: fox.agent_id, body: '<img src=x onerror="window.__owned=1"><b>bold</b> plain' });
  await macRequest(page, { op: 'remove_agent', agent_id: fox.agent_id, keep: { notes: true, files: false, chats: false } });
  // Removing an agent sends no library event: a new search reads the board again.
  await library.getByLabel('Search the library').fill('kept');
  const kept = library.locator('.lib-note', { hasText: 'Notes kept from @fox' });
  await kept.waitFor();
  await library.getByLabel('Search the library').fill('');
  await note.waitFor();
  assert.equal(await kept.locator('img, b').count(), 0);
  assert.equal(await kept.locator('.lib-note-body').textContent(), '<img src=x onerror="window.__owned=1"><b>bold</b> plain…');
  await kept.click();
  assert.equal(await kept.locator('.lib-note-body').textContent(), '<img src=x onerror="window.__owned=1"><b>bold</b> plain');
  await note.click();
  assert.match(await kept.locator('.lib-note-body').textContent(), /…$/);
  assert.doesNotMatch(await note.locator('.lib-note-body').textContent(), /…$/);
  assert.equal(await page.evaluate(() => window.__owned), undefined);

  await library.getByLabel('Search the library').fill('nothing-like-this-anywhere');
  await library.getByText('Nothing on the board matches.').waitFor();
  await library.getByLabel('Search the library').fill('Bevy');
  await note.waitFor();

  // The writing job's calls are in today's ledger.
  await waitUntil(async () => (await macRequest(page, { op: 'ledger' })).some((r) => r.agent === 'typewriter'), 'the ledger');
  await openFromView(page, "Today's ledger");
  const rows = ledger.locator('.ledger-table tbody tr');
  await rows.first().waitFor();
  const agents = await rows.locator('td:first-child').allTextContents();
  for (const slug of ['MAYOR', 'NEWS-WATCHER', 'TYPEWRITER']) assert.ok(agents.includes(slug), `${slug} in ${agents}`);
  assert.deepEqual(await ledger.locator('th').allTextContents(), ['Agent', 'Model', 'Calls', 'Tokens', 'Cost']);
  assert.match(await rows.first().locator('td').nth(4).textContent(), /^\$\d+\.\d{4}$/);
  assert.match(await ledger.locator('.ledger-spent').textContent(), /^\$\d+\.\d{4}$/);
  assert.deepEqual(errors, []);
  await context.close();
});

test('the inspector shows the library, then an agent with its details, notes and archive', async () => {
  const { context, page, errors } = await openApp();
  const typewriter = await agentBySlug(page, 'typewriter');
  await macRequest(page, { op: 'set_notes', agent_id: typewriter.id, body: 'remember the commas' });
  const composer = page.locator('.composer input[aria-label=Message]');

  // The library as the inspector's view, and back to the Mayor, who cannot merge or be removed.
  await composer.fill('/library');
  await composer.press('Enter');
  await page.locator('.insp-slug', { hasText: 'THE LIBRARY' }).waitFor();
  await page.getByText(/^The notice board of .+\. Any agent may file a note here/).waitFor();
  await page.locator('.library-head').getByRole('button', { name: 'WENDLE' }).click();
  await page.locator('.insp-slug', { hasText: 'MAYOR' }).waitFor();
  assert.equal(await page.getByRole('button', { name: 'MERGE…' }).count(), 0);
  await page.getByRole('button', { name: 'details ▾' }).click();
  await page.getByText('builds new cottages').waitFor();
  assert.equal(await page.getByRole('button', { name: 'Remove cottage' }).count(), 0);
  await page.getByRole('button', { name: 'details ▴' }).click();

  // Choose the typewriter through the composer's @-name, which selects the agent.
  await composer.fill('@typewriter hello there');
  await composer.press('Enter');
  await page.locator('.insp-slug', { hasText: 'TYPEWRITER' }).waitFor();
  await page.getByRole('button', { name: 'details ▾' }).click();
  await page.getByText('Tools it may use').waitFor();
  assert.equal(await page.getByText('builds new cottages').count(), 0);
  const hadNet = (await agentBySlug(page, 'typewriter')).tools.includes('net');
  const netBox = page.locator('.insp-tool', { hasText: 'shell uses the internet' }).locator('input');
  assert.equal(await netBox.isChecked(), hadNet);
  await netBox.click();
  await waitUntil(async () => (await agentBySlug(page, 'typewriter')).tools.includes('net') !== hadNet, 'the net tool');
  await page.waitForFunction((want) => document.querySelector('.insp-tool input:checked') && [...document.querySelectorAll('.insp-tool')].find((l) => l.textContent === 'shell uses the internet').querySelector('input').checked === want, !hadNet);
  await page.getByLabel('Effort').selectOption('high');
  await waitUntil(async () => (await agentBySlug(page, 'typewriter')).effort === 'high', 'the effort');
  await page.getByRole('button', { name: 'NOTES' }).click();
  const notes = page.getByLabel('Working notes');
  await page.waitForFunction(() => document.querySelector('.notes-tab textarea')?.value === 'remember the commas');
  await notes.fill('remember the commas\nand the full stops');
  await page.getByRole('button', { name: 'ARCHIVE' }).click();
  await waitUntil(async () => (await macRequest(page, { op: 'notes', agent_id: typewriter.id })).body.endsWith('full stops'), 'the notes');
  await page.getByLabel('Search what was said').waitFor();
  await page.getByText(/No sessions yet\. What is said to this agent is kept here\.|entries/).first().waitFor();

  // MERGE… on another agent, none on the Mayor.
  assert.equal(await page.getByRole('button', { name: 'MERGE…' }).count(), 1);
  await page.getByRole('button', { name: 'MERGE…' }).click();
  await page.locator('.merge-list').getByText(/note characters and \d+ file\(s\) move into the merged house\./).waitFor();
  await page.getByRole('button', { name: 'cancel' }).click();
  await page.getByRole('button', { name: '← VILLAGE' }).click();
  await page.locator('.insp-slug', { hasText: 'MAYOR' }).waitFor();
  assert.deepEqual(errors, []);
  await context.close();
});

test('the growth page shows the days the snapshot writes, and its chart', async () => {
  const { context, page, errors } = await openApp();
  await openFromView(page, "The village's growth");
  const growth = page.locator('[data-page=growth]');
  await growth.getByText(/^One day recorded\. Slide to see the village on \d{4}-\d\d-\d\d\.$/).waitFor();
  assert.equal(await growth.locator('rect.bar').count(), 1);
  assert.equal(await growth.locator('rect.bar').getAttribute('height'), '56');

  // Eight earlier days, the largest far above today's size, so today's bar is the least one.
  const town = (await macRequest(page, { op: 'snapshot' })).current_tolvet;
  const sizes = [[3, 2], [4, 6], [10, 20], [40, 50], [0, 0], [80, 120], [150, 200], [300, 400]];
  const values = sizes.map(([c, r], i) => `(${town}, '2020-01-0${i + 1}', '${JSON.stringify({ cottages: c, roads: r, buildings: 1, grain: 2, trees: 3, hay: 7 * i, prompts: i })}')`);
  execFileSync('/usr/bin/sqlite3', ['-cmd', '.timeout 10000', join(program.root, 'home', 'tolvet.sqlite'), `INSERT INTO growth_days(tolvet_id, day, data) VALUES ${values.join(', ')};`]);
  await page.locator('.top-tab.on .close').click();
  await openFromView(page, "The village's growth");
  await growth.getByText(/^9 days recorded\./).waitFor();
  const bars = growth.locator('rect.bar');
  assert.equal(await bars.count(), 9);
  assert.equal(await bars.nth(8).getAttribute('height'), '2');
  assert.equal(await bars.nth(7).getAttribute('height'), '56');
  assert.equal(await bars.nth(2).getAttribute('height'), String((36 / 706) * 56));
  assert.equal(await bars.nth(4).getAttribute('height'), '2');
  await bars.nth(5).click({ force: true });
  await growth.getByText('9 days recorded. Slide to see the village on 2020-01-06.').waitFor();
  const rows = await growth.locator('.growth-counters tr').allTextContents();
  assert.deepEqual(rows.slice(0, 3), ['Cottages80', 'Roads120', 'Road levels0']);
  assert.equal(rows.length, 11);
  assert.equal(rows[10], 'Prompts sent5');
  await growth.getByRole('slider').press('ArrowLeft');
  await growth.getByText('Slide to see the village on 2020-01-05.', { exact: false }).waitFor();
  await growth.getByRole('slider').press('ArrowRight');
  await growth.getByText('Slide to see the village on 2020-01-06.', { exact: false }).waitFor();
  await compareShot('growth-chart', await growth.locator('.page-inner').screenshot({ animations: 'disabled' }));
  assert.deepEqual(errors, []);
  await context.close();
});
