// The settings page against the real program: on the Mac each field's round trip and toast, API keys
// checked against a loopback stand-in of the provider and never shown again, backups exported and
// restored through a stand-in file chooser, and cloud backup against a loopback stand-in of the
// maker's service; on a phone the main block is disabled. Pictures of both are compared with the
// committed references.

import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { createServer } from 'node:http';
import { chmodSync, existsSync, mkdirSync, readFileSync, rmSync, statSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { shotsDir, startProgram, watchErrors } from './harness.mjs';
import { compareShot, launchMacAndPhone, macRequest, openSettings, PHONE_HOST, recordTraffic, sent } from './helpers.mjs';

const GOOD_KEY = 'sk-ant-api03-good-e2e-key-0123456789';
const BAD_KEY = 'sk-ant-api03-bad-e2e-key-9876543210';

let fake;
let program;
let mac;
let phone;
let zenityAnswer;
let zenityArgs;

// The provider's key check and the maker's cloud service, on one loopback server. A key check can
// be held until the test lets it go.
async function startFakes() {
  const state = { backups: new Map(), seen: [], hold: null };
  const server = createServer((req, res) => {
    const chunks = [];
    req.on('data', (c) => chunks.push(c));
    req.on('end', async () => {
      const body = Buffer.concat(chunks);
      state.seen.push(`${req.method} ${req.url.replace(/[0-9a-f]{64}/, '{id}')}`);
      const json = (status, value) => {
        res.writeHead(status, { 'content-type': 'application/json' });
        res.end(JSON.stringify(value));
      };
      if (req.method === 'GET' && req.url === '/v1/models') {
        if (state.hold) await state.hold;
        return req.headers['x-api-key'] === GOOD_KEY ? json(200, { data: [] }) : json(401, { error: { type: 'authentication_error' } });
      }
      if (req.method === 'POST' && req.url === '/v1/join') return json(200, { mac_id: 'mac-e2e', secret: 'cloud-secret-e2e' });
      const m = /^\/v1\/backups\/([0-9a-f]{64})$/.exec(req.url);
      if (m && req.method === 'PUT') {
        if (req.headers.authorization !== 'Bearer cloud-secret-e2e') return json(401, { error: 'who are you?' });
        state.backups.set(m[1], body);
        return json(200, {});
      }
      if (m && req.method === 'GET') {
        const blob = state.backups.get(m[1]);
        if (!blob) return json(404, { error: 'no such backup' });
        res.writeHead(200, { 'content-type': 'application/octet-stream' });
        return res.end(blob);
      }
      if (m && req.method === 'DELETE') {
        const had = state.backups.delete(m[1]);
        res.writeHead(had ? 204 : 404);
        return res.end();
      }
      json(404, { error: 'not here' });
    });
  });
  await new Promise((r) => server.listen(0, '127.0.0.1', r));
  const stop = () => new Promise((r) => { server.closeAllConnections(); server.close(r); });
  return { state, url: `http://127.0.0.1:${server.address().port}`, stop };
}

before(async () => {
  fake = await startFakes();
  // The stand-in chooser records its arguments, then prints the chosen path, or cancels when none is set.
  const dir = join(shotsDir, '..', `settings-e2e-${process.pid}`);
  mkdirSync(dir, { recursive: true });
  zenityAnswer = join(dir, 'answer');
  zenityArgs = join(dir, 'args');
  const zenity = join(dir, 'zenity');
  writeFileSync(zenity, `#!/bin/sh\nprintf '%s\\n' "$@" > '${zenityArgs}'\n[ -f '${zenityAnswer}' ] || exit 1\ncat '${zenityAnswer}'\n`);
  chmodSync(zenity, 0o755);
  program = await startProgram({
    settings: `[anthropic]\nbase_url = "${fake.url}"\n\n[cloud]\nurl = "${fake.url}"\n`,
    env: { TOLVET_TEST_ZENITY: zenity, DISPLAY: ':77' },
  });
  ({ mac, phone } = await launchMacAndPhone());
  mkdirSync(shotsDir, { recursive: true });
});

after(async () => {
  await phone?.close();
  await mac?.close();
  await program?.stop();
  await fake?.stop();
  rmSync(join(shotsDir, '..', `settings-e2e-${process.pid}`), { recursive: true, force: true });
});

const toast = (page, text) => page.locator('.toast', { hasText: text }).waitFor();
const settingsNow = async (page) => (await macRequest(page, { op: 'snapshot' })).settings;
const field = (page, name) => page.locator(`[data-field="${name}"]`);

// Runs `action`, then waits until one more `op` request was sent and every request has its answer.
async function answering(page, op, action) {
  const before = (await sent(page, op)).length;
  await action();
  await page.waitForFunction(([op, n]) => window.__sent.filter((r) => r.op === op).length > n
    && window.__ids.every((id) => window.__answered.has(id)), [op, before]);
}

const saving = (page, action) => answering(page, 'save_settings', action);

// Leaves a text field with `text` typed.
async function typeAndLeave(input, text) {
  await input.fill(text);
  await input.blur();
}

test('on the Mac every field saves with its toast', async () => {
  const context = await mac.newContext({ viewport: { width: 1280, height: 900 } });
  await context.addInitScript(recordTraffic);
  const page = await context.newPage();
  const errors = watchErrors(page);
  await openSettings(page, program.url);

  const body = page.locator('.settings-page');
  assert.equal(await page.locator('.set-main').evaluate((el) => el.disabled), false);
  assert.equal(await body.getByText('Providers, budget and sandbox are changed on the Mac.').count(), 0);
  assert.deepEqual(await body.locator('.label').allTextContents(), ['Accounts', 'API keys', 'Connectors', 'Project context', 'Backups', 'Encrypted cloud backup', 'Phones', 'Message Queue', 'Help']);
  assert.deepEqual(await body.locator('.set-account .set-name').allTextContents(), ['Claude', 'ChatGPT', 'Gemini (Google)']);
  assert.equal(await field(page, 'accounts').locator('[data-account=gemini] .link').textContent(), 'Set up and sign in');
  await compareShot('settings-mac', await body.screenshot({ mask: [body.locator('.set-path')], animations: 'disabled' }));

  // The daily budget: "$" dropped, the same amount or a non-number sends nothing.
  const budget = field(page, 'daily_budget').locator('input');
  assert.equal(await budget.inputValue(), '5.00');
  const cases = [
    ['$7.5', 7.5, 'The wendle may spend $7.50 a day.'],
    ['7.50', null, null],
    ['seven', null, null],
    ['', null, null],
    ['12', 12, 'The wendle may spend $12.00 a day.'],
    ['$0.25', 0.25, 'The wendle may spend $0.25 a day.'],
  ];
  let expected = 5;
  for (const [typed, amount, said] of cases) {
    const before = (await sent(page, 'save_settings')).length;
    await typeAndLeave(budget, typed);
    if (amount != null) {
      await toast(page, said);
      expected = amount;
      // The field is refilled from the setting with two decimals.
      await page.waitForFunction((want) => document.querySelector('[data-field=daily_budget] input').value === want, expected.toFixed(2));
    }
    const saves = await sent(page, 'save_settings');
    assert.equal(saves.length, before + (amount != null ? 1 : 0), `typed ${JSON.stringify(typed)}`);
    if (amount != null) assert.deepEqual(saves.at(-1).patch, { daily_budget: amount });
    assert.equal((await settingsNow(page)).daily_budget, expected);
  }

  // The reset hour offers Midnight to 11pm.
  const hour = field(page, 'budget_reset_hour').locator('select');
  const hours = await hour.locator('option').allTextContents();
  assert.equal(hours.length, 24);
  assert.deepEqual([hours[0], hours[1], hours[12], hours[23]], ['Midnight', '1am', 'Noon', '11pm']);
  await saving(page, () => hour.selectOption({ label: '11pm' }));
  await toast(page, 'Noted in the settings file.');
  assert.equal((await settingsNow(page)).budget_reset_hour, 23);

  // Quiet hours go as typed.
  const quiet = field(page, 'quiet_hours').locator('input');
  await typeAndLeave(quiet, '22-7');
  await toast(page, 'Wendle stays quiet from 22-7.');
  assert.equal((await settingsNow(page)).quiet_hours, '22-7');
  await typeAndLeave(quiet, '');
  await toast(page, 'Phone quiet hours cleared.');
  assert.deepEqual((await sent(page, 'save_settings')).at(-1).patch, { quiet_hours: '' });
  assert.equal((await settingsNow(page)).quiet_hours, '');
  await typeAndLeave(quiet, 'whenever');
  await toast(page, 'quiet hours look like 22-7 (from 10pm to 7am)');

  // Models.
  const snap = await macRequest(page, { op: 'snapshot' });
  const other = snap.models.map((m) => m.id).find((id) => id !== snap.settings.default_model);
  await saving(page, () => field(page, 'default_model').locator('select').selectOption(other));
  await toast(page, 'Noted in the settings file.');
  assert.equal((await settingsNow(page)).default_model, other);
  await saving(page, () => field(page, 'reference_model').locator('select').selectOption(other));
  await toast(page, 'Future tasks compare savings against this model.');
  assert.equal((await settingsNow(page)).reference_model, other);

  // Computer access and its note.
  await saving(page, () => field(page, 'sandbox_mode').getByLabel('Full access: agents act anywhere without asking').click());
  await field(page, 'sandbox_mode').getByText("Agents can run any command and read or change any file this Mac's account can.", { exact: false }).waitFor();
  assert.equal((await settingsNow(page)).sandbox_mode, 'off');
  await saving(page, () => field(page, 'sandbox_mode').getByLabel('Ask first: agents work anywhere, asking before they leave their folder').click());
  await field(page, 'sandbox_mode').getByText('Inside its own folder an agent just works.', { exact: false }).waitFor();
  assert.equal((await settingsNow(page)).sandbox_mode, 'seatbelt');
  await field(page, 'allow-rules').getByText('Nothing is allowed for good yet.', { exact: false }).waitFor();

  // The daily count.
  await field(page, 'usage_count').locator('input').click();
  await toast(page, "Wendle won't send its daily count.");
  assert.equal((await settingsNow(page)).usage_count, false);
  await field(page, 'usage_count').locator('input').click();
  await toast(page, 'Wendle will send its daily count.');
  assert.equal((await settingsNow(page)).usage_count, true);

  // Addresses are sent only when changed.
  const base = field(page, 'openai_base_url').locator('input');
  const savesBefore = (await sent(page, 'save_settings')).length;
  await base.focus();
  await base.blur();
  assert.equal((await sent(page, 'save_settings')).length, savesBefore);
  await saving(page, () => typeAndLeave(base, 'http://127.0.0.1:9/v1'));
  await toast(page, 'Noted in the settings file.');
  assert.equal((await settingsNow(page)).openai_base_url, 'http://127.0.0.1:9/v1');
  await typeAndLeave(base, 'http://example.invalid/v1');
  await toast(page, 'the OpenAI address must start with https:// (plain http only to this computer)');

  // Enter takes every typed field as leaving it does: the stored value typed again sends nothing, and
  // a refused text is said and gives way to the stored value. Each row: the field, a refused text,
  // whether the engine is asked (else the page refuses it), and the refusal.
  await page.getByRole('button', { name: 'Use your own domain instead' }).click();
  const typedFields = [
    ['daily_budget', 'seven', false, '"seven" isn\'t an amount of dollars, like 5.00. It stays at $0.25 a day.'],
    ['quiet_hours', '25-99', true, 'quiet hours look like 22-7 (from 10pm to 7am)'],
    ['openai_base_url', 'http://llm.example.org/v1', true, 'the OpenAI address must start with https:// (plain http only to this computer)'],
    ['ollama_url', 'localhost 11434', true, 'the Ollama address must start with https:// (plain http only to this computer)'],
    ['public_url', 'http://mac.example.net', true, 'the phone address must start with https:// (phones only install and notify over https)'],
  ];
  for (const [name, refused, asked, said] of typedFields) {
    const input = field(page, name).locator('input');
    const now = (await settingsNow(page))[name];
    const stored = name === 'daily_budget' ? now.toFixed(2) : now;
    const shows = (want) => page.waitForFunction(([name, want]) => document.querySelector(`[data-field=${name}] input`).value === want, [name, want]);
    await shows(stored);
    const before = (await sent(page, 'save_settings')).length;
    await input.fill(` ${stored} `);
    await input.press('Enter');
    assert.equal(await input.evaluate((el) => el === document.activeElement), false, name);
    await shows(stored);
    const refuse = async () => {
      await input.fill(refused);
      await input.press('Enter');
    };
    if (asked) await saving(page, refuse);
    else await refuse();
    await toast(page, said);
    await shows(stored);
    assert.equal((await sent(page, 'save_settings')).length, before + (asked ? 1 : 0), name);
    assert.equal((await settingsNow(page))[name], now, name);
  }

  // Theme and time of day.
  await field(page, 'theme').locator('select').selectOption({ label: 'Parchment pages' });
  await page.waitForFunction(() => document.documentElement.dataset.theme === 'parchment');
  await field(page, 'theme').locator('select').selectOption({ label: 'Ledger by lamplight' });
  await page.waitForFunction(() => document.documentElement.dataset.theme === 'ledger');
  await saving(page, () => field(page, 'time_of_day').locator('select').selectOption({ label: 'Always night' }));
  await toast(page, 'Noted in the settings file.');
  assert.equal((await settingsNow(page)).time_of_day, 'night');

  // The diagnostics report.
  await field(page, 'help').getByRole('button', { name: 'Save a diagnostics report' }).click();
  await page.locator('.toast', { hasText: /^Saved \// }).waitFor();
  const saved = (await page.locator('.toast').textContent()).slice('Saved '.length);
  assert.ok(existsSync(saved), saved);

  assert.deepEqual(errors, []);
  await context.close();
});

test('an API key is checked, saved and never shown again', async () => {
  const context = await mac.newContext({ viewport: { width: 1280, height: 900 } });
  await context.addInitScript(recordTraffic);
  const page = await context.newPage();
  const errors = watchErrors(page);
  await openSettings(page, program.url);
  const form = page.locator('[data-key=anthropic]');
  const input = form.locator('input');
  const save = form.getByRole('button', { name: /Save|Checking…/ });
  assert.equal(await input.getAttribute('type'), 'password');
  assert.equal(await input.getAttribute('autocomplete'), 'off');
  assert.equal(await save.isDisabled(), true);
  assert.equal(await form.getByRole('button', { name: 'Remove' }).count(), 0);

  // A refused key: "Checking…" while the provider is asked, then its sentence.
  let release;
  fake.state.hold = new Promise((r) => { release = r; });
  await input.fill(BAD_KEY);
  await save.click();
  await form.getByRole('button', { name: 'Checking…' }).waitFor();
  assert.equal(await form.getByRole('button', { name: 'Checking…' }).isDisabled(), true);
  release();
  fake.state.hold = null;
  await toast(page, "anthropic didn't accept that key");
  assert.equal((await settingsNow(page)).anthropic_key_set, false);

  // A good key, sent with Enter.
  await input.fill(`  ${GOOD_KEY} `);
  await input.press('Enter');
  await toast(page, 'Anthropic key checked and saved.');
  assert.equal(await input.inputValue(), '');
  await page.locator('[data-provider=anthropic] .green', { hasText: 'key set' }).waitFor();
  assert.equal(await input.getAttribute('placeholder'), 'Replace the key');
  const sentKeys = await sent(page, 'set_key');
  assert.deepEqual(sentKeys.at(-1), { op: 'set_key', provider: 'anthropic', key: GOOD_KEY, check: true });

  // The key is in no answer, no event, the page or its storage.
  const traces = await page.evaluate(() => ({
    heard: window.__heard.join('\n'),
    html: document.documentElement.outerHTML,
    storage: JSON.stringify({ ...localStorage }) + JSON.stringify({ ...sessionStorage }),
  }));
  for (const [where, text] of Object.entries(traces)) {
    assert.equal(text.includes(GOOD_KEY), false, `the key shows in ${where}`);
    assert.equal(text.includes(BAD_KEY), false, `the refused key shows in ${where}`);
  }
  assert.equal(JSON.stringify(await macRequest(page, { op: 'snapshot' })).includes(GOOD_KEY), false);

  await form.getByRole('button', { name: 'Remove' }).click();
  await toast(page, 'Anthropic key removed.');
  await page.locator('[data-provider=anthropic] .red', { hasText: 'no key' }).waitFor();
  assert.deepEqual((await sent(page, 'set_key')).at(-1), { op: 'set_key', provider: 'anthropic', key: null, check: true });
  await form.getByRole('button', { name: 'Remove' }).waitFor({ state: 'detached' });
  assert.deepEqual(errors, []);
  await context.close();
});

test('a backup is exported, inspected and restored after the typed word', async () => {
  const context = await mac.newContext({ viewport: { width: 1280, height: 900 } });
  await context.addInitScript(recordTraffic);
  const page = await context.newPage();
  const errors = watchErrors(page);
  await openSettings(page, program.url);
  const backups = field(page, 'backups');

  await backups.getByRole('button', { name: 'Export village' }).click();
  await page.locator('.toast', { hasText: /^Exported to / }).waitFor();
  const path = (await page.locator('.toast').textContent()).slice('Exported to '.length);
  assert.match(path, /\/backups\/Wendle-\d{4}-\d\d-\d\d-\d{6}\.wendle$/);
  assert.equal(statSync(path).mode & 0o777, 0o600);

  // Cancelling the chooser shows nothing.
  rmSync(zenityAnswer, { force: true });
  await backups.getByRole('button', { name: 'Restore from a file…' }).click();
  await page.waitForFunction(() => window.__heard.length > 0 && window.__sent.some((r) => r.op === 'choose_backup_file'));
  await page.waitForFunction(() => window.__heard.some((m) => m.includes('"path":null')));
  assert.equal(await backups.locator('[data-box=backup-ready]').count(), 0);
  assert.equal((await sent(page, 'read_backup')).length, 0);

  writeFileSync(zenityAnswer, `${path}\n`);
  await backups.getByRole('button', { name: 'Restore from a file…' }).click();
  const box = backups.locator('[data-box=backup-ready]');
  await box.waitFor();
  const line = await box.locator('[data-backup-line]').textContent();
  assert.match(line, /^.+ · \d+ agents? · \d+ files? · (\d+ KB|\d+\.\d MB) · made .+$/);
  assert.equal(line.includes('without work folders'), false);
  assert.deepEqual(
    readFileSync(zenityArgs, 'utf8').trim().split('\n'),
    [
      '--file-selection',
      '--title=Choose a Wendle backup (.wendle)',
      // The chooser opens in the folder the export wrote to.
      `--filename=${path.slice(0, path.lastIndexOf('/') + 1)}`,
      '--file-filter=Wendle backups | *.wendle *.zip',
    ],
  );

  // Any other word sends nothing; "restore" in any case goes on.
  const dialog = page.getByRole('dialog', { name: 'Replace this village at next restart?' });
  await box.getByRole('button', { name: 'Restore this backup' }).click();
  await dialog.getByText("The current village is kept in Wendle's backups folder. Type Restore to continue.").waitFor();
  await dialog.locator('input').fill('yes');
  await dialog.getByRole('button', { name: 'Very well' }).click();
  await dialog.waitFor({ state: 'detached' });
  assert.equal((await sent(page, 'restore_backup')).length, 0);
  await box.getByRole('button', { name: 'Restore this backup' }).click();
  await dialog.locator('input').fill('RESTORE');
  await dialog.locator('input').press('Enter');
  const waiting = backups.locator('[data-box=restore-waiting]');
  await waiting.getByText('It moves in when Wendle restarts. Your current village is kept in the backups folder.').waitFor();
  assert.equal(await box.count(), 0);
  assert.deepEqual((await sent(page, 'restore_backup')).map((r) => r.path), [path]);
  // Restart now belongs to the desktop window only.
  assert.equal(await waiting.getByRole('button', { name: 'Restart now' }).count(), 0);
  assert.ok(existsSync(join(program.root, 'home', 'restore-pending')), 'a restore is staged');
  assert.deepEqual(errors, []);
  await context.close();
});

test('cloud backup is turned on with a code shown once, run, restored from the code and turned off', async () => {
  const context = await mac.newContext({ viewport: { width: 1280, height: 900 } });
  await context.addInitScript(recordTraffic);
  const page = await context.newPage();
  const errors = watchErrors(page);
  await openSettings(page, program.url);
  const cloud = field(page, 'cloud-backup');
  const status = cloud.locator('[data-cloud-status]');
  await status.getByText('Off. Backs up daily, encrypted on this Mac; only your recovery code can open it.').waitFor();

  await cloud.getByRole('button', { name: 'Turn on' }).click();
  const codeBox = cloud.locator('[data-box=recovery-code]');
  await codeBox.getByText('Write down this recovery code').waitFor();
  const code = (await codeBox.locator('.set-code').textContent()).trim();
  assert.ok(code.length > 20, code);
  await toast(page, 'Encrypted backup finished.');
  await status.getByText(/^On · last .+ · (\d+ KB|\d+\.\d MB)$/).waitFor();
  assert.equal(fake.state.backups.size, 1);
  assert.ok(fake.state.seen.includes('PUT /v1/backups/{id}'));

  await codeBox.getByRole('button', { name: "I've saved it" }).click();
  await codeBox.waitFor({ state: 'detached' });
  const traces = await page.evaluate(() => ({
    html: document.documentElement.outerHTML,
    storage: JSON.stringify({ ...localStorage }) + JSON.stringify({ ...sessionStorage }),
  }));
  assert.equal(traces.html.includes(code), false);
  assert.equal(traces.storage.includes(code), false);

  await answering(page, 'cloud_backup_now', () => cloud.getByRole('button', { name: 'Back up now' }).click());
  await toast(page, 'Encrypted backup finished.');
  assert.equal(fake.state.seen.filter((s) => s === 'PUT /v1/backups/{id}').length, 2);

  // Restoring from the code: disabled while blank, asked first.
  const restore = cloud.getByRole('button', { name: 'Restore' });
  assert.equal(await restore.isDisabled(), true);
  await cloud.getByLabel('Recovery code').fill(`  ${code}  `);
  await restore.click();
  const ask = page.getByRole('dialog', { name: 'Replace this village at next restart?' });
  await ask.locator('input').fill('restore');
  await ask.getByRole('button', { name: 'Very well' }).click();
  await field(page, 'backups').locator('[data-box=restore-waiting]').waitFor();
  assert.deepEqual((await sent(page, 'cloud_backup_restore')).map((r) => r.code), [code]);
  assert.equal(await cloud.getByLabel('Recovery code').inputValue(), '');

  // Turning off asks for "delete" and deletes the copy.
  await cloud.getByRole('button', { name: 'Turn off' }).click();
  const off = page.getByRole('dialog', { name: 'Turn off cloud backup?' });
  await off.getByText('This deletes the encrypted copy from the server. Type Delete to continue.').waitFor();
  await off.locator('input').fill('no');
  await off.getByRole('button', { name: 'Very well' }).click();
  assert.equal((await sent(page, 'cloud_backup_disable')).length, 0);
  await cloud.getByRole('button', { name: 'Turn off' }).click();
  await off.locator('input').fill('DELETE');
  await off.getByRole('button', { name: 'Very well' }).click();
  await toast(page, 'Cloud backup is off and its copy deleted.');
  await status.getByText('Off. Backs up daily, encrypted on this Mac; only your recovery code can open it.').waitFor();
  assert.equal(fake.state.backups.size, 0);

  // With the copy gone the code finds nothing.
  await cloud.getByLabel('Recovery code').fill(code);
  await restore.click();
  await ask.locator('input').fill('Restore');
  await ask.getByRole('button', { name: 'Very well' }).click();
  await toast(page, "there's no cloud backup for that recovery code");
  assert.deepEqual(errors, []);
  await context.close();
});

test('on a phone the main block is disabled but the theme and time of day change', async () => {
  const macPage = await mac.newPage();
  await macPage.goto(program.url);
  const { code } = await macRequest(macPage, { op: 'pair_start' });
  await macRequest(macPage, { op: 'save_settings', patch: { theme: 'ledger', time_of_day: 'clock' } });

  const context = await phone.newContext({ viewport: { width: 390, height: 844 } });
  await context.addInitScript(recordTraffic);
  const page = await context.newPage();
  const errors = watchErrors(page);
  await openSettings(page, `http://${PHONE_HOST}:${program.port}/#pair=${code}`);
  const body = page.locator('.settings-page');
  await body.getByText('Providers, budget and sandbox are changed on the Mac.').waitFor();
  assert.equal(await page.locator('.set-main').evaluate((el) => el.disabled), true);
  for (const name of ['daily_budget', 'quiet_hours', 'openai_base_url']) assert.equal(await field(page, name).locator('input').isDisabled(), true, name);
  for (const name of ['default_model', 'budget_reset_hour']) assert.equal(await field(page, name).locator('select').isDisabled(), true, name);
  assert.equal(await page.locator('[data-key]').count(), 0);
  assert.equal(await body.locator('.set-account .link').count(), 0);
  await field(page, 'backups').getByText('Backups and restore are managed on your Mac.').waitFor();
  assert.equal(await field(page, 'backups').getByRole('button').count(), 0);
  assert.equal(await body.getByRole('button', { name: 'Save a diagnostics report' }).count(), 0);
  await compareShot('settings-phone', await page.screenshot({ animations: 'disabled' }));

  await field(page, 'theme').locator('select').selectOption('parchment');
  await toast(page, 'Noted in the settings file.');
  await saving(page, () => field(page, 'time_of_day').locator('select').selectOption('quick'));
  await page.waitForFunction(() => document.documentElement.dataset.theme === 'parchment');
  const settings = await settingsNow(macPage);
  assert.equal(settings.theme, 'parchment');
  assert.equal(settings.time_of_day, 'quick');
  assert.deepEqual(errors, []);
  await context.close();
  await macPage.close();
});
