// The message queue of the settings page against the real program, with rehearsal agents
// answering: messages added, edited, moved across agents and cancelled while the runner waits on a
// turn held by a petition, then answered; and the phone app's offline queue, with the app's commands
// faked, holding messages while the bridge is down and handing them over once it is back. The queue
// field's picture is compared with its committed reference.

import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { mkdirSync } from 'node:fs';
import { PATIENCE, shotsDir, startProgram, watchErrors } from './harness.mjs';
import { compareShot, launchMacAndPhone, macRequest, openSettings, openTab, PHONE_HOST, recordTraffic, sent } from './helpers.mjs';

const IPHONE = 'Mozilla/5.0 (iPhone; CPU iPhone OS 17_4 like Mac OS X) AppleWebKit/605.1.15 (KHTML, like Gecko) Mobile/15E148';

let program;
let mac;
let phone;

before(async () => {
  program = await startProgram({ env: { TOLVET_STARTERS: '1' } });
  ({ mac, phone } = await launchMacAndPhone());
  mkdirSync(shotsDir, { recursive: true });
});

after(async () => {
  await phone?.close();
  await mac?.close();
  await program?.stop();
});

const field = (page, name) => page.locator(`[data-field="${name}"]`);
const toast = (page, text) => page.locator('.toast', { hasText: text }).waitFor();
const lines = (group) => group.locator('[data-item] > span').allTextContents();

// Polls `check` (at most the tests' patience) until it answers something truthy, and answers that.
async function until(page, check, what) {
  for (const end = Date.now() + PATIENCE; Date.now() < end;) {
    const got = await check();
    if (got) return got;
    await page.waitForTimeout(200);
  }
  throw new Error(`gave up waiting for ${what}`);
}

async function add(page, text) {
  const queue = field(page, 'queue');
  await queue.getByPlaceholder('A message for the Mayor').fill(text);
  await queue.getByRole('button', { name: 'Add' }).click();
}

test('messages are added, edited, moved and cancelled while the agents answer', async () => {
  const context = await mac.newContext({ viewport: { width: 1280, height: 900 } });
  await context.addInitScript(recordTraffic);
  const page = await context.newPage();
  const errors = watchErrors(page);
  await openSettings(page, program.url);

  // The runner waits on a turn of @typewriter that asked in Petitions to reach the Desktop.
  const snap = await macRequest(page, { op: 'snapshot' });
  const typewriter = snap.agents.find((a) => a.slug === 'typewriter');
  await macRequest(page, { op: 'queue_add', items: [{ agent_id: typewriter.id, text: 'Copy the draft to my desktop' }] });
  const petition = await until(page, async () => (await macRequest(page, { op: 'snapshot' })).petitions.find((p) => p.agent_id === typewriter.id), 'the petition');

  const queue = field(page, 'queue');
  await openTab(page, 'CHAT');
  await openTab(page, 'SETTINGS');
  for (const text of ['  plant the beans ', 'water the rows', 'weed the path']) {
    await add(page, text);
    await toast(page, 'Added to the Message Queue.');
  }
  const mayor = queue.locator('[data-group="Mayor"]');
  await until(page, async () => (await lines(mayor)).length === 3, 'three messages for the Mayor');
  assert.deepEqual(await lines(queue.locator('[data-group="@typewriter"]')), ['running · Copy the draft to my desktop']);
  assert.deepEqual(await lines(mayor), ['waiting · plant the beans', 'waiting · water the rows', 'waiting · weed the path']);
  // (The test's own requests go through the same recorded socket class: the page's are the last three.)
  assert.deepEqual((await sent(page, 'queue_add')).slice(-3).map((r) => r.items), [[{ text: 'plant the beans' }], [{ text: 'water the rows' }], [{ text: 'weed the path' }]]);
  const item = (text) => mayor.locator('[data-item]', { hasText: text });

  // Down on the last does nothing; down on the second-to-last goes to the end; up goes before.
  await item('weed the path').getByRole('button', { name: 'Move down' }).click();
  assert.equal((await sent(page, 'queue_edit')).length, 0);
  await item('water the rows').getByRole('button', { name: 'Move down' }).click();
  await until(page, async () => (await lines(mayor))[2] === 'waiting · water the rows', 'the move to the end');
  assert.deepEqual((await sent(page, 'queue_edit')).at(-1), { op: 'queue_edit', id: Number(await item('water the rows').getAttribute('data-item')), last: true });
  await item('weed the path').getByRole('button', { name: 'Move up' }).click();
  await until(page, async () => (await lines(mayor))[0] === 'waiting · weed the path', 'the move up');
  assert.deepEqual(await lines(mayor), ['waiting · weed the path', 'waiting · plant the beans', 'waiting · water the rows']);

  // Edited through the prompt; an unchanged text sends nothing.
  await item('plant the beans').getByRole('button', { name: 'Edit' }).click();
  const dialog = page.getByRole('dialog', { name: 'Edit message' });
  await dialog.getByText('It goes when its turn comes.').waitFor();
  assert.equal(await dialog.locator('input').inputValue(), 'plant the beans');
  await dialog.getByRole('button', { name: 'Very well' }).click();
  const edits = (await sent(page, 'queue_edit')).length;
  await item('plant the beans').getByRole('button', { name: 'Edit' }).click();
  await dialog.locator('input').fill('plant the broad beans');
  await dialog.getByRole('button', { name: 'Very well' }).click();
  await item('plant the broad beans').waitFor();
  assert.equal((await sent(page, 'queue_edit')).length, edits + 1);

  await item('water the rows').getByRole('button', { name: 'Cancel' }).click();
  await queue.locator('[data-item]', { hasText: 'cancelled · water the rows' }).waitFor();
  await compareShot('queue-field', await queue.screenshot({ animations: 'disabled' }));

  // The petition answered, the runner takes the rest in the order shown.
  await macRequest(page, { op: 'answer', petition_id: petition.id, action: 'deny', text: '' });
  const finished = await until(page, async () => {
    const q = await macRequest(page, { op: 'queue' });
    return q.every((i) => i.status !== 'waiting' && i.status !== 'running') && q;
  }, 'the queue to finish');
  const mayorsTurn = finished.filter((i) => i.agent_id !== typewriter.id).map((i) => [i.text, i.status]);
  assert.deepEqual(mayorsTurn.filter(([, s]) => s !== 'cancelled').map(([t]) => t), ['weed the path', 'plant the broad beans']);
  await openTab(page, 'CHAT');
  await openTab(page, 'SETTINGS');
  const done = item('weed the path');
  await done.waitFor();
  const answer = finished.find((i) => i.text === 'weed the path').answer;
  assert.equal(await done.getAttribute('title'), answer);
  const shown = await done.locator('span').textContent();
  assert.ok(shown.startsWith('done · weed the path — '), shown);
  const cut = shown.slice('done · weed the path — '.length);
  assert.equal(cut, [...answer].length > 90 ? [...answer].slice(0, 90).join('').trimEnd() + '…' : answer);
  assert.equal(await done.getByRole('button').count(), 0);
  assert.deepEqual(errors, []);
  await context.close();
});

test('the phone app holds messages while the Mac is away and hands them over when it is back', async () => {
  const macPage = await (await mac.newContext()).newPage();
  await macPage.goto(program.url);
  const { code } = await macRequest(macPage, { op: 'pair_start' });
  const server = `http://${PHONE_HOST}:${program.port}`;

  // A device token, from pairing in the phone's browser once.
  const pairing = await phone.newContext();
  await pairing.addInitScript(recordTraffic);
  const pairPage = await pairing.newPage();
  await pairPage.goto(`${server}/#pair=${code}`);
  await pairPage.locator('.composer input[aria-label=Message]').waitFor();
  const token = await pairPage.evaluate(() => localStorage.getItem('tolvet-device-token'));
  assert.ok(token);
  await pairing.close();

  // The phone app: its keychain holds the Mac's address and the token; its other commands answer nothing.
  const context = await phone.newContext({ viewport: { width: 390, height: 844 }, userAgent: IPHONE });
  await context.addInitScript(recordTraffic);
  await context.addInitScript(({ server, token }) => {
    window.__commands = [];
    window.__TOLVET_SHELL__ = {
      invoke: async (cmd, args) => {
        window.__commands.push(cmd);
        if (cmd === 'keychain_get') return args.key === 'server' ? server : args.key === 'token' ? token : null;
        return null;
      },
      listen: async () => () => {},
    };
  }, { server, token });
  const page = await context.newPage();
  const errors = watchErrors(page);
  await openSettings(page, `${server}/`);
  const queue = field(page, 'queue');
  await queue.waitFor();
  // Off the Mac the phone's own section and the queue come first, above the disabled block.
  const fields = await page.locator('.settings-page [data-field]').evaluateAll((els) => els
    .filter((el) => !el.parentElement.closest('[data-field]'))
    .map((el) => el.getAttribute('data-field')));
  assert.deepEqual(fields.slice(0, 2), ['phones-section', 'queue']);
  assert.ok((await page.evaluate(() => window.__commands)).includes('keychain_get'));

  // The Mac goes away: messages are held on the phone.
  const signedIn = await page.evaluate(() => window.__signedIn);
  await program.stop(true);
  for (const text of ['held while away', 'also held', 'changed my mind']) {
    await add(page, text);
    await toast(page, 'Saved on this iPhone until it can reach your Mac.');
  }
  const held = queue.locator('[data-held]');
  assert.deepEqual(await held.locator('span').allTextContents(), [
    'Waiting on this iPhone: held while away', 'Waiting on this iPhone: also held', 'Waiting on this iPhone: changed my mind',
  ]);
  await held.nth(2).getByRole('button', { name: 'Cancel' }).click();
  await until(page, async () => (await held.count()) === 2, 'the cancelled message to go');
  const stored = await page.evaluate(() => JSON.parse(localStorage.getItem('wendle-offline-queue')));
  assert.deepEqual(stored.map((m) => m.text), ['held while away', 'also held']);
  for (const m of stored) assert.ok(!Number.isNaN(Date.parse(m.created_at)), m.created_at);

  // Back on the same port: once the page is signed in again, coming online hands everything over.
  program = await startProgram({ root: program.root, port: program.port });
  await page.waitForFunction((n) => window.__signedIn > n, signedIn);
  await page.evaluate(() => window.dispatchEvent(new Event('online')));
  await toast(page, 'Saved messages joined the queue.');
  await held.first().waitFor({ state: 'detached' });
  assert.equal(await page.evaluate(() => localStorage.getItem('wendle-offline-queue')), null);
  const handed = (await sent(page, 'queue_add')).filter((r) => r.items.length === 2);
  assert.deepEqual(handed.at(-1).items, [{ text: 'held while away' }, { text: 'also held' }]);
  const texts = (await macRequest(macPage, { op: 'queue' })).map((i) => i.text);
  assert.deepEqual(texts.filter((t) => t.includes('held')), ['held while away', 'also held']);
  await queue.locator('[data-group="Mayor"] [data-item]', { hasText: 'held while away' }).waitFor();
  assert.deepEqual(errors, []);
  await context.close();
  await macPage.context().close();
});
