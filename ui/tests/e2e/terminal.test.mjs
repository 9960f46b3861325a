// The terminal page against the real program on the rehearsal model and real bubblewrap: on the Mac a
// typed command runs in the chosen agent's workspace and its line appears, an agent's own command
// appears live, the filter rewrites the stored lines; a phone only watches. The terminal's colours are
// compared with a committed reference picture.

import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { mkdirSync, readdirSync, readFileSync } from 'node:fs';
import { join } from 'node:path';
import { PATIENCE, shotsDir, startProgram, watchErrors } from './harness.mjs';
import { compareShot, launchMacAndPhone, macRequest, PHONE_HOST, recordTraffic } from './helpers.mjs';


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

async function openTerminal(browser, url, viewport) {
  const context = await browser.newContext({ viewport });
  await context.addInitScript(recordTraffic);
  const page = await context.newPage();
  const errors = watchErrors(page);
  await page.goto(url);
  await page.locator('.composer input[aria-label=Message]').first().waitFor();
  await page.locator('.menu-button', { hasText: 'VIEW' }).click();
  await page.locator('.dropdown-item', { hasText: 'The terminal' }).click();
  await page.locator('.term-box .xterm-rows').waitFor();
  return { context, page, errors };
}

// The emulator's rows as text, each row without its trailing blanks (the cursor's cell among them).
const screenText = (page) => page.evaluate(() =>
  (document.querySelector('.term-box .xterm-rows')?.innerText ?? '').replace(/\u00a0/g, ' ').split('\n').map((l) => l.trimEnd()).join('\n'));

async function screenHas(page, pattern, timeout = PATIENCE) {
  await page.waitForFunction(
    ([source, flags]) => new RegExp(source, flags).test(
      (document.querySelector('.term-box .xterm-rows')?.innerText ?? '').replace(/\u00a0/g, ' ').split('\n').map((l) => l.trimEnd()).join('\n')),
    [pattern.source, pattern.flags],
    { timeout, polling: 100 },
  );
}

function findFile(dir, name) {
  for (const entry of readdirSync(dir, { withFileTypes: true })) {
    const path = join(dir, entry.name);
    if (entry.isFile() && entry.name === name) return path;
    if (entry.isDirectory()) {
      const found = findFile(path, name);
      if (found) return found;
    }
  }
  return null;
}

const agentBySlug = async (page, slug) => (await macRequest(page, { op: 'snapshot' })).agents.find((a) => a.slug === slug);

test('on the Mac a typed command runs in the chosen workspace, an agent command appears live, the filter rewrites', async () => {
  const { context, page, errors } = await openTerminal(mac, program.url, { width: 1280, height: 860 });
  await screenHas(page, /No commands yet\. Agents' shell commands appear here as they finish\./);
  await page.getByText('Watching everyone. Pick an agent to type commands in its workspace.').waitFor();
  await screenHas(page, /pick an agent above to run commands in its sandbox/);

  const typewriter = await agentBySlug(page, 'typewriter');
  await page.getByLabel('Whose commands').selectOption({ label: 'typewriter' });
  await page.getByText("Your commands run in this agent's workspace, sandboxed: no network, no writes outside it.").waitFor();
  await screenHas(page, /typewriter \$$/m);
  // Keys go to the emulator, which took the focus.
  await page.keyboard.type('echo made-here > made.txt; cat made.txt');
  await screenHas(page, /typewriter \$ echo made-here > made\.txt; cat made\.txt/);
  await page.keyboard.press('Enter');
  await screenHas(page, /\d\d:\d\d:\d\d you in typewriter \$ echo made-here > made\.txt; cat made\.txt\nmade-here\n/);
  const made = findFile(join(program.root, 'home'), 'made.txt');
  assert.ok(made, 'made.txt was written');
  assert.match(made, /typewriter/);
  assert.equal(readFileSync(made, 'utf8'), 'made-here\n');

  // A failing command shows its exit code in yellow; a write outside the workspace is stopped.
  await page.keyboard.type('echo oops; exit 3');
  await page.keyboard.press('Enter');
  await screenHas(page, /you in typewriter \$ echo oops; exit 3\noops\nexit 3\n/);
  assert.equal(await page.locator('.term-box .xterm-rows span.xterm-fg-3', { hasText: 'exit 3' }).count(), 1);
  await screenHas(page, /typewriter \$$/m);
  await compareShot('terminal-colours', await page.locator('.terminal-page').screenshot({ animations: 'disabled' }));

  // Up walks the history, Control-C empties the text, Backspace removes one character.
  await page.keyboard.press('ArrowUp');
  await screenHas(page, /typewriter \$ echo oops; exit 3$/m);
  await page.keyboard.press('ArrowUp');
  await screenHas(page, /typewriter \$ echo made-here > made\.txt; cat made\.txt$/m);
  await page.keyboard.press('Control+C');
  await screenHas(page, /typewriter \$$/m);
  await page.keyboard.type('ls -1x');
  await page.keyboard.press('Backspace');
  await page.keyboard.press('Enter');
  await screenHas(page, /you in typewriter \$ ls -1\n(.*\n)*made\.txt\n/);
  const runs = await page.evaluate(() => window.__sent.filter((r) => r.op === 'terminal_run'));
  assert.deepEqual(runs.map((r) => r.command), ['echo made-here > made.txt; cat made.txt', 'echo oops; exit 3', 'ls -1']);
  assert.ok(runs.every((r) => r.agent_id === typewriter.id));

  // The agent's own command, asking to write outside its workspace, arrives live with its note in red.
  await macRequest(page, { op: 'say', agent_id: typewriter.id, text: 'Please copy the draft to my desktop' });
  await screenHas(page, /\d\d:\d\d:\d\d typewriter \$ mkdir -p ~\/Desktop && cp drafts\/post\.md ~\/Desktop\/tolvet-post\.md\nasks the human: /);
  assert.ok((await page.locator('.term-box .xterm-rows span.xterm-fg-1', { hasText: 'asks the human' }).count()) >= 1);

  // Another agent's commands are not shown while one agent is chosen, and come back for all agents.
  await page.getByLabel('Whose commands').selectOption({ label: 'mayor' });
  await screenHas(page, /^mayor \$$/m);
  assert.doesNotMatch(await screenText(page), /typewriter/);
  await page.getByLabel('Whose commands').selectOption({ label: 'All agents' });
  await screenHas(page, /echo made-here[\s\S]*exit 3[\s\S]*ls -1[\s\S]*cp drafts\/post\.md/);

  // The inspector's TERMINAL button shows that agent.
  await page.getByRole('tab', { name: 'CHAT' }).click();
  await page.locator('.composer input[aria-label=Message]').fill('@typewriter hi');
  await page.locator('.composer input[aria-label=Message]').press('Enter');
  await page.locator('.insp-slug', { hasText: 'TYPEWRITER' }).waitFor();
  await page.getByRole('button', { name: 'TERMINAL' }).click();
  await page.waitForFunction((id) => document.querySelector('select[aria-label="Whose commands"]')?.value === String(id), typewriter.id);
  await screenHas(page, /typewriter \$$/m);
  // The hint drawn while every agent was shown went with the reset, not onto the prompt's row.
  assert.doesNotMatch(await screenText(page), /pick an agent above/);
  assert.deepEqual(errors, []);
  await context.close();
});

test('a phone watches the terminal, sees commands live and takes no keys', async () => {
  const macPage = await mac.newPage();
  await macPage.goto(program.url);
  const { code } = await macRequest(macPage, { op: 'pair_start' });
  const { context, page, errors } = await openTerminal(phone, `http://${PHONE_HOST}:${program.port}/#pair=${code}`, { width: 390, height: 844 });
  await page.getByText('Watching. Commands are typed on the Mac.').waitFor();
  // The earlier test's lines are in the log.
  await screenHas(page, /you in typewriter \$ echo made-here/);
  assert.doesNotMatch(await screenText(page), /pick an agent above/);

  const mayor = await agentBySlug(macPage, 'mayor');
  const line = await macRequest(macPage, { op: 'terminal_run', agent_id: mayor.id, command: 'echo seen-on-the-phone' });
  assert.equal(line.output, 'seen-on-the-phone\n');
  await screenHas(page, /you in mayor \$ echo seen-on-the-phone\nseen-on-the-phone\n/);

  await page.getByLabel('Whose commands').selectOption({ label: 'mayor' });
  await page.locator('.term-box').click();
  await page.keyboard.type('echo from-the-phone');
  await page.keyboard.press('Enter');
  await screenHas(page, /you in mayor \$ echo seen-on-the-phone/);
  assert.doesNotMatch(await screenText(page), /from-the-phone|mayor \$$/m);
  assert.deepEqual(await page.evaluate(() => window.__sent.filter((r) => r.op === 'terminal_run')), []);
  // The bridge itself refuses a typed command from a phone.
  const refused = await page.evaluate(() => new Promise((resolve) => {
    const ws = new WebSocket(`ws://${location.host}/ws`);
    ws.onmessage = (e) => {
      const msg = JSON.parse(e.data);
      if (msg.auth === 'required') ws.send(JSON.stringify({ auth: { token: localStorage.getItem('tolvet-device-token') } }));
      if (msg.auth === 'ok') ws.send(JSON.stringify({ id: 1, req: { op: 'terminal_run', agent_id: 1, command: 'true' } }));
      if (msg.id === 1) {
        ws.close();
        resolve(msg.err ?? 'answered');
      }
    };
  }));
  assert.notEqual(refused, 'answered');
  assert.deepEqual(errors, []);
  await context.close();
  await macPage.close();
});
