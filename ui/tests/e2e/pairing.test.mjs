// A second browser that the bridge sees as a remote caller (a test host name mapped to 127.0.0.1)
// pairs with a code made on the Mac, keeps its device token, and signs in with it after a reload.

import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { join } from 'node:path';
import { mkdirSync } from 'node:fs';
import { launch, shotsDir, startProgram } from './harness.mjs';

let program;
let mac;
let phone;

before(async () => {
  program = await startProgram();
  mac = await launch();
  phone = await launch(['--host-resolver-rules=MAP phone.test 127.0.0.1']);
  mkdirSync(shotsDir, { recursive: true });
});

after(async () => {
  await phone?.close();
  await mac?.close();
  await program?.stop();
});

// Asks the bridge for a pairing code the way the Mac's settings page does.
async function pairingCode() {
  const page = await mac.newPage();
  await page.goto(program.url);
  const code = await page.evaluate(() => new Promise((resolve, reject) => {
    const ws = new WebSocket(`ws://${location.host}/ws`);
    ws.onmessage = (e) => {
      const msg = JSON.parse(e.data);
      if (msg.auth === 'ok') ws.send(JSON.stringify({ id: 1, req: { op: 'pair_start' } }));
      if (msg.id === 1) {
        ws.close();
        if (msg.err) reject(new Error(msg.err));
        else resolve(msg.ok.code);
      }
    };
  }));
  await page.close();
  return code;
}

test('a phone pairs with a code, keeps its token, and signs in with it after a reload', async () => {
  const context = await phone.newContext({ viewport: { width: 390, height: 844 } });
  // The short village guide, which a paired phone shows once, is not what this test looks at.
  await context.addInitScript(() => localStorage.setItem('wendle-tutorial-seen', '1'));
  const page = await context.newPage();
  await page.goto(`http://phone.test:${program.port}/`);
  const gate = page.locator('#tolvet-gate');
  await gate.waitFor();
  await gate.getByText("This device isn't paired with your Mac yet.", { exact: false }).waitFor();
  // Beneath the form the interface waits at its boot screen.
  await page.locator('.boot-line', { hasText: 'Opening the village gates…' }).waitFor();
  await page.screenshot({ path: join(shotsDir, 'pairing-390.png') });

  // A wrong code is refused and the reason shows on the next form.
  await gate.locator('input[name=code]').fill('AAAA-AAAA');
  await gate.getByRole('button', { name: 'Pair' }).click();
  await page.locator('#tolvet-gate .tolvet-gate-reason').filter({ hasText: /\S/ }).waitFor();

  const code = await pairingCode();
  assert.match(code, /^[A-Z2-9]{4}-[A-Z2-9]{4}$/);
  await page.locator('#tolvet-gate input[name=code]').fill(code);
  await page.locator('#tolvet-gate').getByRole('button', { name: 'Pair' }).click();
  await page.locator('.composer input[aria-label=Message]').waitFor();
  assert.equal(await page.locator('#tolvet-gate').count(), 0);
  const token = await page.evaluate(() => localStorage.getItem('tolvet-device-token'));
  assert.ok(token && token.length > 10);

  await page.reload();
  await page.locator('.composer input[aria-label=Message]').waitFor();
  assert.equal(await page.locator('#tolvet-gate').count(), 0);
  await context.close();
});

test('a page on the Mac itself signs in without a form', async () => {
  const page = await mac.newPage();
  await page.goto(program.url);
  await page.locator('.composer input[aria-label=Message]').waitFor();
  assert.equal(await page.locator('#tolvet-gate').count(), 0);
  await page.close();
});
