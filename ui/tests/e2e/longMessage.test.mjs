// A message far longer than the chat's window, said through the bridge: the Mayor's chat shows its
// head with its size and the ways to more of it, and the messages said before it stay in the chat.

import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { mkdirSync } from 'node:fs';
import { join } from 'node:path';
import { launch, shotsDir, startProgram, watchErrors } from './harness.mjs';
import { macRequest } from './helpers.mjs';

let program;
let browser;

before(async () => {
  program = await startProgram();
  browser = await launch();
  mkdirSync(shotsDir, { recursive: true });
});

after(async () => {
  await browser?.close();
  await program?.stop();
});

// Says a text of `mib` MiB, made inside the page, over a bridge socket of its own; answers the answer.
async function sayLong(page, mib) {
  return page.evaluate((mib) => new Promise((resolve, reject) => {
    let text = 'Start of the long paste. ';
    const line = 'The quick brown fox jumps over the lazy dog; the miller counts his sacks.\n';
    while (text.length < mib * 1024 * 1024) text += line;
    text = text.slice(0, mib * 1024 * 1024);
    const ws = new WebSocket(`ws://${location.host}/ws`);
    ws.onmessage = (e) => {
      const msg = JSON.parse(e.data);
      if (msg.auth === 'ok') ws.send(JSON.stringify({ id: 1, req: { op: 'say', text } }));
      if (msg.id === 1) {
        ws.close();
        if (msg.err) reject(new Error(msg.err));
        else resolve(msg.ok);
      }
    };
    ws.onerror = () => reject(new Error('the bridge socket failed'));
  }), mib);
}

test('a 17 MiB message shows clipped with its size, the chat before it still in view', async () => {
  const page = await browser.newPage({ viewport: { width: 1280, height: 860 } });
  await page.addInitScript(() => {
    localStorage.setItem('wendle-connect-dismissed', '1');
    localStorage.setItem('wendle-tutorial-seen', '1');
  });
  const errors = watchErrors(page);
  await page.goto(program.url);
  const field = page.locator('.composer input[aria-label=Message]');
  await field.waitFor();
  await field.fill('before the paste');
  await field.press('Enter');
  await page.locator('.entry.human', { hasText: 'before the paste' }).waitFor();
  await page.locator('.status', { hasText: 'Running, idle' }).waitFor();

  const said = await sayLong(page, 17);
  assert.ok(said.agent_id > 0);
  const clipped = page.locator('.entry.human', { has: page.locator('.entry-clipped') });
  await clipped.locator('.entry-clipped', { hasText: 'This message is 17.0 MB; the first 32 KB are shown.' }).waitFor();
  await clipped.getByRole('button', { name: 'show more' }).waitFor();
  await clipped.getByRole('button', { name: 'save the whole message' }).waitFor();
  assert.match(await clipped.locator('.entry-long').innerText(), /^Start of the long paste\. The quick brown fox/);
  // The page holds the head only, and the chat it reads still has the message said before it (the
  // turn that answers the long message may still run: nothing here waits for it).
  assert.ok((await clipped.locator('.entry-long').innerText()).length < 40 * 1024);
  const chat = await macRequest(page, { op: 'chat', agent_id: said.agent_id });
  const human = chat.items.filter((i) => i.kind === 'human');
  assert.deepEqual(human.map((i) => i.size ?? null), [null, 17 * 1024 * 1024]);
  assert.equal(human[0].text, 'before the paste');
  assert.ok(!chat.items.some((i) => i.id.startsWith('earlier:')));
  await page.screenshot({ path: join(shotsDir, 'chat-long-message.png') });

  // More of it comes in place: a mebibyte more.
  await clipped.getByRole('button', { name: 'show more' }).click();
  await clipped.locator('.entry-clipped', { hasText: 'This message is 17.0 MB; the first 1.0 MB are shown.' }).waitFor();
  assert.deepEqual(errors, []);
  await page.close();
});
