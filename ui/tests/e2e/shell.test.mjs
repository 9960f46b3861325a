// The interface against the real engine on the rehearsal model: boot, a chat round trip, the slash
// palette, saving and loading, theme and time of day, and a look at each screen at both widths.

import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { mkdirSync } from 'node:fs';
import { join } from 'node:path';
import { launch, shotsDir, startProgram, watchErrors } from './harness.mjs';

let program;
let browser;
let stopped = false;

before(async () => {
  program = await startProgram();
  browser = await launch();
  mkdirSync(shotsDir, { recursive: true });
});

after(async () => {
  await browser?.close();
  if (!stopped) await program?.stop();
});

async function openPage(width, height, path = '') {
  const page = await browser.newPage({ viewport: { width, height } });
  // These tests use the Mac's page of a program that is already set up, not its Connect an AI screen.
  await page.addInitScript(() => {
    localStorage.setItem('wendle-connect-dismissed', '1');
    localStorage.setItem('wendle-tutorial-seen', '1');
  });
  const errors = watchErrors(page);
  await page.goto(program.url + path);
  await page.locator('.composer input[aria-label=Message]').waitFor();
  return { page, errors };
}

const field = (page) => page.locator('.composer input[aria-label=Message]');
const toast = (page) => page.locator('.toast');

test('the static files are served: page shell, manifest, service worker and icons', async () => {
  const shell = await (await fetch(program.url)).text();
  assert.match(shell, /<div id="root"><\/div>/);
  assert.match(shell, /<script type="module" crossorigin src="\/assets\/index-[\w-]+\.js"><\/script>/);
  assert.match(shell, /<link rel="stylesheet" crossorigin href="\/assets\/index-[\w-]+\.css">/);
  const manifest = await (await fetch(`${program.url}manifest.webmanifest`)).json();
  assert.equal(manifest.name, 'Wendle');
  assert.equal(manifest.background_color, '#161512');
  const sw = await fetch(`${program.url}sw.js`);
  assert.equal(sw.status, 200);
  assert.match(await sw.text(), /Something needs you\./);
  const icon = await fetch(`${program.url}icons/icon-192.png`);
  assert.equal(icon.headers.get('content-type'), 'image/png');
  // Links into the single-page interface open the interface.
  assert.match(await (await fetch(`${program.url}settings`)).text(), /<div id="root">/);
});

test('desktop: menus, tabs and status bar; a chat round trip with the Mayor', async () => {
  const { page, errors } = await openPage(1440, 900);
  await page.getByRole('button', { name: 'WENDLE', exact: true }).waitFor();
  for (const tab of ['CHAT', 'VILLAGE', 'PETITIONS', 'SETTINGS']) await page.getByRole('tab', { name: tab }).waitFor();
  await page.locator('.status', { hasText: 'Wendle today: $0.00 of $' }).waitFor();
  await page.locator('.status', { hasText: 'Running, idle' }).waitFor();
  await page.locator('.composer-to', { hasText: 'TO THE MAYOR' }).waitFor();
  await page.locator('.insp-slug').waitFor();
  await page.screenshot({ path: join(shotsDir, 'chat-1440.png') });
  // A browser page on loopback is a secure context: the service worker registers and takes over.
  assert.equal(await page.evaluate(async () => (await navigator.serviceWorker.ready).active?.scriptURL.endsWith('/sw.js')), true);

  await field(page).fill('hello');
  await field(page).press('Enter');
  await page.locator('.entry.human', { hasText: 'hello' }).waitFor();
  assert.equal(await field(page).inputValue(), '');
  // The rehearsal model answers; its reply arrives as the Mayor's entry.
  await page.locator('.entry.text').first().waitFor();
  await page.locator('.status', { hasText: 'Running, idle' }).waitFor();
  await page.screenshot({ path: join(shotsDir, 'chat-reply-1440.png') });
  assert.deepEqual(errors, []);
  await page.close();
});

test('the slash palette: completion, keys and refusals', async () => {
  const { page } = await openPage(1440, 900);
  // The village may be drawing its first frame already: the click goes straight to the tab.
  await page.getByRole('tab', { name: 'VILLAGE' }).dispatchEvent('click');
  await page.locator('.side-panel', { hasText: 'IN THE VILLAGE' }).waitFor();
  // The picture waits for the village's first frame: software GL keeps the page busy until then.
  await page.locator('.village-stage[data-frame="1"]').waitFor();
  await page.screenshot({ path: join(shotsDir, 'village-1440.png') });
  // The village view draws meanwhile, slowly in software GL: the click goes straight to the tab.
  await page.getByRole('tab', { name: 'CHAT' }).dispatchEvent('click');
  await page.getByRole('tab', { name: 'CHAT', selected: true }).waitFor();
  await field(page).fill('/s');
  const rows = page.locator('.palette-row');
  assert.deepEqual(await rows.locator('.palette-key').allTextContents(), ['/stop', '/session']);
  await page.screenshot({ path: join(shotsDir, 'palette-1440.png') });
  await field(page).press('ArrowDown');
  await field(page).press('Tab');
  assert.equal(await field(page).inputValue(), '/session ');
  await field(page).fill('/dance');
  await field(page).press('Enter');
  await toast(page).filter({ hasText: 'No such command: /dance' }).waitFor();
  // /remove asks for the name again before it removes anything; the Mayor is never removed.
  const mayor = (await page.locator('.insp-slug').textContent()).toLowerCase();
  await field(page).fill(`/remove ${mayor}`);
  await field(page).press('Enter');
  await page.getByRole('dialog', { name: `Pull down ${mayor.toUpperCase()}'s cottage?` }).waitFor();
  await page.keyboard.type('someone else');
  await page.keyboard.press('Enter');
  await page.waitForTimeout(0);
  assert.equal(await page.locator('.veil').count(), 0);
  await page.close();
});

test('saving and loading the village; theme and time of day', async () => {
  const { page } = await openPage(1440, 900);
  await page.getByRole('button', { name: 'SESSION', exact: true }).click();
  await page.getByRole('menuitem', { name: 'Save village…' }).click();
  const dialog = page.getByRole('dialog', { name: 'Save the village' });
  await dialog.waitFor();
  await dialog.locator('input').fill('e2e');
  await dialog.getByRole('button', { name: 'Very well' }).click();
  const saved = toast(page).filter({ hasText: /^Saved as e2e-\d{8}-\d{6}\.tolvet$/ });
  await saved.waitFor();
  const file = (await saved.textContent()).replace('Saved as ', '');

  await page.getByRole('button', { name: 'SESSION', exact: true }).click();
  await page.getByRole('menuitem', { name: /Load village/ }).hover();
  await page.getByRole('menuitem', { name: file }).click();
  await toast(page).filter({ hasText: `Loaded ${file}` }).waitFor();

  await page.getByRole('button', { name: 'VIEW', exact: true }).click();
  await page.getByRole('menuitem', { name: 'Parchment pages' }).click();
  await page.waitForFunction(() => document.documentElement.dataset.theme === 'parchment');
  await page.screenshot({ path: join(shotsDir, 'parchment-1440.png') });
  await page.getByRole('button', { name: 'VIEW', exact: true }).click();
  await page.getByRole('menuitem', { name: 'Always night' }).click();
  await page.getByRole('button', { name: 'VIEW', exact: true }).click();
  await page.getByRole('menuitem', { name: /Always night\s*✓/ }).waitFor();
  await page.getByRole('menuitem', { name: 'Ledger by lamplight' }).click();
  await page.waitForFunction(() => document.documentElement.dataset.theme === 'ledger');
  await page.close();
});

test('phone width: switcher, composer under every panel, pages with a close tab', async () => {
  const { page } = await openPage(390, 844);
  assert.equal(await page.locator('.app.narrow').count(), 1);
  assert.equal(await page.locator('.status').count(), 0);
  await page.screenshot({ path: join(shotsDir, 'chat-390.png') });
  await page.getByRole('button', { name: 'WENDLE', exact: true }).click();
  await page.getByRole('menu', { name: 'WENDLE' }).waitFor();
  await page.screenshot({ path: join(shotsDir, 'menu-390.png') });
  await page.getByRole('button', { name: 'WENDLE', exact: true }).click();
  await field(page).fill('kept while switching');
  await page.locator('.switcher button', { hasText: 'PETITIONS' }).click();
  assert.equal(await field(page).inputValue(), 'kept while switching');
  await page.getByRole('button', { name: 'VIEW', exact: true }).click();
  await page.getByRole('menuitem', { name: "The village's growth" }).click();
  await page.locator('.page-head', { hasText: 'GROWTH' }).waitFor();
  await page.screenshot({ path: join(shotsDir, 'growth-390.png') });
  await page.getByTitle('Close').click();
  assert.equal(await page.locator('.page-head').count(), 0);
  await page.close();
});

test('the page reconnects when the program comes back, and reloads what it missed', async () => {
  const { page, errors } = await openPage(1440, 900);
  await field(page).fill('before the break');
  await field(page).press('Enter');
  await page.locator('.entry.human', { hasText: 'before the break' }).waitFor();
  await page.locator('.status', { hasText: 'Running, idle' }).waitFor();
  const { root, port } = program;
  stopped = true;
  await program.stop(true);
  program = await startProgram({ root, port });
  stopped = false;
  // The page signs in again by itself, reloads the chat from the engine, and requests work again.
  await field(page).fill('after the break');
  await field(page).press('Enter');
  await page.locator('.entry.human', { hasText: 'after the break' }).waitFor();
  await page.locator('.entry.human', { hasText: 'before the break' }).waitFor();
  assert.deepEqual(errors, []);
  await page.close();
});
