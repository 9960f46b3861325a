// On the Mac: the Connect an AI screen of a fresh program, answering a petition, and the New agent
// dialog handing over to the cottage placement.

import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { join } from 'node:path';
import { copyFileSync, mkdirSync, mkdtempSync, readFileSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { buildDir, launch, shotsDir, startProgram, watchErrors } from './harness.mjs';
import { fileBudgetPetition, macRequest } from './helpers.mjs';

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

async function openMac(context) {
  const page = await context.newPage();
  const errors = watchErrors(page);
  await page.goto(program.url);
  await page.locator('.composer input[aria-label=Message]').waitFor();
  return { page, errors };
}

// A stand-in for Claude Code: `auth login` prints the sign-in page, reads the pasted code and
// signs in; `auth status` says so only afterwards. It keeps the code it was given in "code.txt".
function fakeClaude() {
  const dir = mkdtempSync(join(tmpdir(), 'tolvet-fake-claude-'));
  const program = join(dir, 'claude');
  copyFileSync(join(buildDir, 'core', 'tolvet-fake-cli'), program);
  writeFileSync(join(dir, 'scenario.json'), JSON.stringify({
    by_arg: {
      'auth status': [{ cat: 'status.json', or: '{"loggedIn": false}' }],
      'auth login': [
        { out: 'Opening https://claude.ai/oauth/authorize?code=true&state=e2e in your browser' },
        { out_raw: 'Paste code here if prompted > ' },
        { read_line: 'code.txt' },
        { put: 'status.json', text: '{"loggedIn": true}' },
        { out: 'Login successful.' },
      ],
    },
  }));
  return { dir, program };
}

test('a fresh program asks to connect an AI until "Not now"', async () => {
  const context = await browser.newContext({ viewport: { width: 1280, height: 800 } });
  const { page, errors } = await openMac(context);
  const screen = page.getByRole('dialog', { name: 'Connect an AI' });
  await screen.waitFor();
  await screen.getByText('CONNECT AN AI').waitFor();
  await page.screenshot({ path: join(shotsDir, 'connect-ai.png') });

  await screen.getByRole('button', { name: 'Not now' }).click();
  await screen.waitFor({ state: 'detached' });
  assert.equal(await page.evaluate(() => localStorage.getItem('wendle-connect-dismissed')), '1');
  await page.reload();
  await page.locator('.composer input[aria-label=Message]').waitFor();
  assert.equal(await page.getByRole('dialog', { name: 'Connect an AI' }).count(), 0);
  assert.deepEqual(errors, []);
  await context.close();
});

test('the Connect an AI screen signs in to Claude with the pasted code, then steps aside', async () => {
  const claude = fakeClaude();
  const own = await startProgram({ env: { TOLVET_CLAUDE: claude.program } });
  const context = await browser.newContext({ viewport: { width: 1280, height: 800 } });
  try {
    const page = await context.newPage();
    const errors = watchErrors(page);
    await page.goto(own.url);
    await page.locator('.composer input[aria-label=Message]').waitFor();
    const screen = page.getByRole('dialog', { name: 'Connect an AI' });
    await screen.waitFor();

    await screen.getByRole('button', { name: 'Sign in with Claude' }).click();
    const box = screen.getByRole('textbox', { name: 'Claude sign-in code' });
    await box.waitFor();
    await screen.getByText('Sign in on the Claude page that opened. It then shows a code: paste it here.').waitFor();
    assert.equal(await screen.getByRole('link', { name: 'Open the sign-in page again' }).getAttribute('href'),
      'https://claude.ai/oauth/authorize?code=true&state=e2e');

    // A code longer than any sign-in page gives is refused, in a toast above the screen's veil.
    await box.fill('x'.repeat(401));
    await screen.getByRole('button', { name: 'Continue' }).click();
    const toast = page.locator('.toast');
    await toast.waitFor();
    assert.equal(await toast.textContent(), 'paste the code from the sign-in page');
    assert.equal(await toast.evaluate((el) => {
      const r = el.getBoundingClientRect();
      return el.contains(document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2));
    }), true);

    // The trimmed code reaches the program; once it says it is signed in, the Mayor thinks with
    // Claude and the screen is no longer needed, on this page or after a reload.
    await box.fill('  e2e-code-123 ');
    await screen.getByRole('button', { name: 'Continue' }).click();
    await screen.waitFor({ state: 'detached' });
    assert.equal(readFileSync(join(claude.dir, 'code.txt'), 'utf8'), 'e2e-code-123');
    await page.reload();
    await page.locator('.composer input[aria-label=Message]').waitFor();
    assert.equal(await page.getByRole('dialog', { name: 'Connect an AI' }).count(), 0);
    assert.equal(await page.evaluate(() => localStorage.getItem('wendle-connect-dismissed')), null);
    assert.deepEqual(errors, []);
  } finally {
    await context.close();
    await own.stop();
  }
});

test('the Mac raises the budget from the petitions panel without Face ID', async () => {
  const context = await browser.newContext({ viewport: { width: 1280, height: 800 } });
  await context.addInitScript(() => {
    localStorage.setItem('wendle-connect-dismissed', '1');
    localStorage.setItem('wendle-tutorial-seen', '1');
  });
  const { page, errors } = await openMac(context);
  const tab = page.getByRole('tab', { name: /PETITIONS/ });
  assert.equal(await tab.textContent(), 'PETITIONS');
  await tab.click();
  await page.getByText('NOTHING NEEDS YOU').waitFor();
  await page.getByText(/^Nothing waits for you\./).waitFor();

  const petition = await fileBudgetPetition(page);
  const card = page.locator(`[data-petition="${petition.id}"]`);
  await card.waitFor();
  await page.getByText('ONE THING NEEDS YOU').waitFor();
  assert.equal(await tab.textContent(), 'PETITIONS1');
  assert.equal(await card.locator('.petition-kind').textContent(), 'Budget reached');
  assert.equal(await card.locator('.petition-who').textContent(), 'The wendle');
  assert.deepEqual(await card.locator('button').allTextContents(), ['Raise', 'Deny']);
  await page.getByPlaceholder('A reason, a reply, or an amount').fill('2.5');
  await page.screenshot({ path: join(shotsDir, 'petitions-budget.png') });

  await card.getByRole('button', { name: 'Raise' }).click();
  await card.waitFor({ state: 'detached' });
  await page.getByText('NOTHING NEEDS YOU').waitFor();
  // The snapshot can take the card away before the answer's reply comes back and empties the line.
  await page.waitForFunction(() => document.querySelector('input[placeholder="A reason, a reply, or an amount"]')?.value === '');
  assert.equal(await page.getByPlaceholder('A reason, a reply, or an amount').inputValue(), '');
  const snap = await macRequest(page, { op: 'snapshot' });
  assert.equal(snap.budget, 2.5);
  assert.equal(snap.halted, false);
  assert.deepEqual(errors, []);
  await context.close();
});

test('a command waiting beyond the sandbox shows where it will run', async () => {
  const own = await startProgram({ env: { TOLVET_STARTERS: '1' } });
  const context = await browser.newContext({ viewport: { width: 1280, height: 800 } });
  await context.addInitScript(() => {
    localStorage.setItem('wendle-connect-dismissed', '1');
    localStorage.setItem('wendle-tutorial-seen', '1');
  });
  try {
    const page = await context.newPage();
    const errors = watchErrors(page);
    await page.goto(own.url);
    await page.locator('.composer input[aria-label=Message]').waitFor();
    const typewriter = (await macRequest(page, { op: 'snapshot' })).agents.find((a) => a.slug === 'typewriter');
    await macRequest(page, { op: 'say', agent_id: typewriter.id, text: 'Please copy the draft to my desktop' });
    await page.getByRole('tab', { name: /PETITIONS/ }).click();
    const card = page.locator('.petition.kind-sandbox');
    await card.waitFor();
    assert.equal(await card.locator('.petition-command').textContent(), 'mkdir -p ~/Desktop && cp drafts/post.md ~/Desktop/tolvet-post.md');
    assert.equal(await card.locator('.petition-where').textContent(), 'Runs in its workspace');
    await card.screenshot({ path: join(shotsDir, 'petitions-command.png') });
    assert.deepEqual(errors, []);
  } finally {
    await context.close();
    await own.stop();
  }
});

test('a new agent is built, its cottage placement starts in the village view, and it can be started again', async () => {
  const context = await browser.newContext({ viewport: { width: 1280, height: 800 } });
  await context.addInitScript(() => {
    localStorage.setItem('wendle-connect-dismissed', '1');
    localStorage.setItem('wendle-tutorial-seen', '1');
  });
  const { page, errors } = await openMac(context);
  await page.getByRole('button', { name: '+ NEW AGENT' }).click();
  const dialog = page.getByRole('dialog', { name: 'New agent' });
  await dialog.waitFor();
  const build = dialog.getByRole('button', { name: 'Build the cottage' });
  await dialog.getByPlaceholder('translator').fill('?!');
  assert.equal(await build.isDisabled(), true);
  await dialog.getByPlaceholder('translator').fill('  Travel Agent!! ');
  await dialog.getByPlaceholder('Translates text between languages').fill('Books trips');
  await dialog.getByRole('combobox').selectOption('rehearsal');
  await page.screenshot({ path: join(shotsDir, 'new-agent.png') });
  await build.click();

  await dialog.waitFor({ state: 'detached' });
  // The village view opens meanwhile: the toast shows once its first frame (seconds in software GL) is drawn.
  assert.equal(await page.locator('.toast').textContent(), "Choose where TRAVEL-AGENT's cottage will stand.");
  const hint = page.locator('.placement-hint');
  // The name shows as soon as the snapshot holds the new agent.
  // The village view opens with it: its first frame, seconds long in software GL, comes first.
  await page.locator('.placement-hint', { hasText: "Choose a clear spot for @travel-agent's cottage" }).waitFor();
  assert.equal(await page.getByRole('tab', { name: 'VILLAGE' }).getAttribute('aria-selected'), 'true');
  const snap = await macRequest(page, { op: 'snapshot' });
  const agent = snap.agents.find((a) => a.slug === 'travel-agent');
  assert.ok(agent, 'the agent was built');
  assert.equal(agent.role, 'Books trips');
  assert.equal(agent.model, 'rehearsal');
  await page.screenshot({ path: join(shotsDir, 'new-agent-placing.png') });

  // Cancelled, the placement can be started again from the agent's panel. The village view draws
  // meanwhile, slowly in software GL: clicks go straight to the elements instead of waiting for
  // its frames.
  await hint.getByRole('button', { name: 'cancel' }).dispatchEvent('click');
  await hint.waitFor({ state: 'detached' });
  await page.locator('.side-panel .insp-slug', { hasText: 'TRAVEL-AGENT' }).waitFor();
  await page.locator('.side-panel').getByRole('button', { name: 'PLACE COTTAGE' }).dispatchEvent('click');
  await hint.waitFor();
  assert.equal(await hint.getAttribute('data-agent'), String(agent.id));
  assert.deepEqual(errors, []);
  await context.close();
});
