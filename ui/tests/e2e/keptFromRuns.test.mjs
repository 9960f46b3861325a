// A data home that still holds the folder earlier versions kept from runs, against the real program:
// the Mayor's chat says where it is, once, as a line of its own; the next start says nothing more,
// the snapshot carries nothing of it, and the folder is left as it was.

import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import { mkdirSync, mkdtempSync, readFileSync, readdirSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { launch, startProgram, watchErrors } from './harness.mjs';
import { macRequest } from './helpers.mjs';

let program;
let browser;

after(async () => {
  await browser?.close();
  await program?.stop();
});

async function openChat() {
  const page = await browser.newPage({ viewport: { width: 1280, height: 860 } });
  await page.addInitScript(() => {
    localStorage.setItem('wendle-connect-dismissed', '1');
    localStorage.setItem('wendle-tutorial-seen', '1');
  });
  const errors = watchErrors(page);
  await page.goto(program.url);
  await page.locator('.composer input[aria-label=Message]').waitFor();
  return { page, errors };
}

test('the kept-from-runs folder is named once, in the Mayor\'s chat, and left as it is', async () => {
  const root = mkdtempSync(join(tmpdir(), 'tolvet-e2e-'));
  const home = join(root, 'home');
  const kept = join(home, 'kept-from-runs');
  mkdirSync(join(kept, '1000000000-ab12', 'project'), { recursive: true, mode: 0o700 });
  writeFileSync(join(kept, '1000000000-ab12', 'project', '.env'), 'TOKEN=mine');
  writeFileSync(join(kept, 'notes.txt'), 'my own notes');
  const line =
    "Earlier versions of Wendle moved what agents' commands seemed to make among your home folders' hidden files into " +
    `${kept}. Wendle no longer moves anything, and leaves that folder as it is: look through it, and delete it when you no longer need it.`;

  program = await startProgram({ root });
  browser = await launch();
  let { page, errors } = await openChat();
  await page.locator('.entry.system', { hasText: kept }).waitFor();
  assert.deepEqual(await page.locator('.entry.system').allInnerTexts(), [line]);
  assert.equal(await page.locator('[data-notice="kept-from-runs"]').count(), 0);
  const snap = await macRequest(page, { op: 'snapshot' });
  assert.ok(!('kept_from_runs' in snap));
  await assert.rejects(macRequest(page, { op: 'dismiss_kept_from_runs' }), /bad request: unknown variant `dismiss_kept_from_runs`, expected one of `snapshot`, /);
  assert.deepEqual(errors, []);
  await page.close();

  // The next start says nothing more: the chat still holds the one line.
  await program.stop(true);
  program = await startProgram({ root });
  ({ page, errors } = await openChat());
  await page.locator('.entry.system', { hasText: kept }).waitFor();
  const chat = await macRequest(page, { op: 'chat', agent_id: (await macRequest(page, { op: 'snapshot' })).agents[0].id });
  assert.deepEqual(chat.items.filter((i) => i.kind === 'system').map((i) => i.text), [line]);
  assert.deepEqual(await page.locator('.entry.system').allInnerTexts(), [line]);
  assert.deepEqual(errors, []);
  await page.close();

  assert.deepEqual(readdirSync(kept).sort(), ['1000000000-ab12', 'notes.txt']);
  assert.equal(readFileSync(join(kept, 'notes.txt'), 'utf8'), 'my own notes');
  assert.equal(readFileSync(join(kept, '1000000000-ab12', 'project', '.env'), 'utf8'), 'TOKEN=mine');
});
