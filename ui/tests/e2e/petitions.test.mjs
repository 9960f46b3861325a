// On the Mac: the Connect an AI screen of a fresh program, answering a petition, and the New agent
// dialog handing over to the cottage placement.

import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { join } from 'node:path';
import { mkdirSync } from 'node:fs';
import { launch, shotsDir, startProgram, watchErrors } from './harness.mjs';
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
  await page.locator('.composer input[aria-label=Message]').waitFor({ timeout: 20_000 });
  return { page, errors };
}

test('a fresh program asks to connect an AI until "Not now", and shows what the engine answers', async () => {
  const context = await browser.newContext({ viewport: { width: 1280, height: 800 } });
  const { page, errors } = await openMac(context);
  const screen = page.getByRole('dialog', { name: 'Connect an AI' });
  await screen.waitFor();
  await screen.getByText('CONNECT AN AI').waitFor();
  await page.screenshot({ path: join(shotsDir, 'connect-ai.png') });

  await screen.getByRole('button', { name: 'Sign in with Claude' }).click();
  const toast = page.locator('.toast');
  await toast.waitFor();
  // The sign-in flow of the coding-agent programs is not in the engine yet: its sentence shows as is.
  assert.equal(await toast.textContent(), 'account_connect is not available yet');
  // The toast shows above the screen's veil.
  assert.equal(await toast.evaluate((el) => {
    const r = el.getBoundingClientRect();
    return el.contains(document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2));
  }), true);

  await screen.getByRole('button', { name: 'Not now' }).click();
  await screen.waitFor({ state: 'detached' });
  assert.equal(await page.evaluate(() => localStorage.getItem('wendle-connect-dismissed')), '1');
  await page.reload();
  await page.locator('.composer input[aria-label=Message]').waitFor({ timeout: 20_000 });
  assert.equal(await page.getByRole('dialog', { name: 'Connect an AI' }).count(), 0);
  assert.deepEqual(errors, []);
  await context.close();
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
  assert.equal(await page.locator('.toast').textContent(), "Choose where TRAVEL-AGENT's cottage will stand.");
  const hint = page.locator('.placement-hint');
  // The name shows as soon as the snapshot holds the new agent.
  // The village view opens with it: its first frame, seconds long in software GL, comes first.
  await page.locator('.placement-hint', { hasText: "Choose a clear spot for @travel-agent's cottage" }).waitFor({ timeout: 90_000 });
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
