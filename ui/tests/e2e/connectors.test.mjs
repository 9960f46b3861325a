// The connectors, session service access and project context of the settings page against the real
// program: a preset connected with a token, writing allowed, its write log read, the service granted
// and revoked with its kept copies removed, and disconnected; a Google sign-in finished by the
// browser's return to the loopback callback (Google's token address is a loopback stand-in), and one
// that fails; a connector of its own; a conversation shared between projects. The connectors field's
// picture is compared with its committed reference.

import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { createServer } from 'node:http';
import { mkdirSync, mkdtempSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { launch, shotsDir, startProgram, watchErrors } from './harness.mjs';
import { compareShot, openSettings, recordTraffic } from './helpers.mjs';

const READ_TOKEN = 'ghp_e2eREADtoken0123456789';
const WRITE_TOKEN = 'ghp_e2eWRITEtoken9876543210';

let program;
let browser;
let tokens;

// Google's token address: each exchange is recorded and answered with the next scripted reply.
async function startTokenServer() {
  const state = { seen: [], replies: [] };
  const server = createServer((req, res) => {
    const chunks = [];
    req.on('data', (c) => chunks.push(c));
    req.on('end', () => {
      state.seen.push(Object.fromEntries(new URLSearchParams(Buffer.concat(chunks).toString())));
      const [status, body] = state.replies.shift() ?? [500, { error: 'no reply scripted' }];
      res.writeHead(status, { 'content-type': 'application/json' });
      res.end(JSON.stringify(body));
    });
  });
  await new Promise((r) => server.listen(0, '127.0.0.1', r));
  const stop = () => new Promise((r) => { server.closeAllConnections(); server.close(r); });
  return { state, url: `http://127.0.0.1:${server.address().port}/token`, stop };
}

before(async () => {
  tokens = await startTokenServer();
  const root = mkdtempSync(join(tmpdir(), 'tolvet-e2e-'));
  // The user's own Google client makes the Google sign-in ready in this build.
  mkdirSync(join(root, 'home', 'connectors'), { recursive: true, mode: 0o700 });
  writeFileSync(join(root, 'home', 'connectors', 'google-client.json'),
    JSON.stringify({ installed: { client_id: 'e2e-client.apps.example', client_secret: 'e2e-client-secret' } }), { mode: 0o600 });
  program = await startProgram({ root, env: { TOLVET_TEST_GOOGLE_TOKEN_URL: tokens.url } });
  browser = await launch();
  mkdirSync(shotsDir, { recursive: true });
});

after(async () => {
  await browser?.close();
  await program?.stop();
  await tokens?.stop();
});

// Runs SQL on the program's database, as a store another run left behind would hold it.
function sql(statement) {
  return execFileSync('sqlite3', ['-cmd', '.timeout 10000', join(program.root, 'home', 'tolvet.sqlite'), statement]).toString().trim();
}

// `height`: tall enough for a whole field to be seen at once, for its picture.
async function newPage(height = 900) {
  const context = await browser.newContext({ viewport: { width: 1280, height } });
  await context.addInitScript(recordTraffic);
  const page = await context.newPage();
  return { context, page, errors: watchErrors(page) };
}

const field = (page, name) => page.locator(`[data-field="${name}"]`);
const row = (page, name) => page.locator(`[data-connector="${name}"]`);
const toast = (page, text) => page.locator('.toast', { hasText: text }).waitFor();
const mark = (page, name) => row(page, name).locator('.set-status');

// What the page could give away: its text, its storage and everything it heard.
const pageKeeps = (page) => page.evaluate(() => [
  document.documentElement.outerHTML,
  JSON.stringify({ ...localStorage }),
  JSON.stringify({ ...sessionStorage }),
  window.__heard.join('\n'),
].join('\n'));

test('a preset is connected, writes, logs, is granted and revoked, and disconnected', async () => {
  const { context, page, errors } = await newPage(2600);
  await openSettings(page, program.url);
  const connectors = field(page, 'connectors');
  await row(page, 'github').waitFor();
  assert.deepEqual((await connectors.locator('[data-connector]').evaluateAll((rows) => rows.map((r) => r.dataset.connector))).slice(0, 3),
    ['github', 'gitlab', 'notion']);
  assert.equal(await field(page, 'service-access').count(), 0);
  await connectors.scrollIntoViewIfNeeded();
  await compareShot('connectors-field', await connectors.screenshot({ animations: 'disabled' }));

  // Connected with a token: the answer, the page and its storage never show it.
  await row(page, 'github').getByRole('button', { name: 'Connect' }).click();
  const tokenField = row(page, 'github').locator('input[type=password]');
  assert.equal(await tokenField.getAttribute('autocomplete'), 'off');
  assert.equal(await tokenField.getAttribute('placeholder'), 'paste the token');
  await tokenField.fill(READ_TOKEN);
  await row(page, 'github').getByRole('button', { name: 'Save' }).click();
  await toast(page, 'GitHub is connected.');
  await mark(page, 'github').filter({ hasText: 'connected' }).waitFor();
  assert.equal(await row(page, 'github').getByRole('button').textContent(), 'Manage');
  // Rows with a login come first.
  assert.equal(await connectors.locator('[data-connector]').first().getAttribute('data-connector'), 'github');

  // Writing allowed with a second token.
  await row(page, 'github').getByRole('button', { name: 'Manage' }).click();
  const writing = page.locator('[data-writing=github]');
  assert.equal(await writing.locator('.set-name').textContent(), 'Writing');
  assert.match(await writing.locator('.set-note').textContent(), /^Agents may ask to .+\. Each one waits for your approval, showing exactly what will be sent\. A second fine-grained token with Issues: Read and write, for only the repositories agents may comment on\.$/);
  await writing.locator('input[type=password]').fill(WRITE_TOKEN);
  await writing.getByRole('button', { name: 'Save' }).click();
  await toast(page, 'GitHub writes are allowed, each with your approval.');
  await mark(page, 'github').filter({ hasText: 'reads · writes' }).waitFor();
  const keeps = await pageKeeps(page);
  assert.ok(!keeps.includes(READ_TOKEN) && !keeps.includes(WRITE_TOKEN), 'a token reached the page');

  // The write log, newest first, in the good colour for 2xx only.
  sql(`INSERT INTO connector_log(connector, action, agent, status, summary, at) VALUES
    ('github', 'comment', 'quill', 201, 'commented on #4', '2026-03-01T10:00:00+00:00'),
    ('github', 'issue', 'quill', 403, 'opened an issue', '2026-03-01T10:01:00+00:00'),
    ('github', 'comment', NULL, 0, 'commented on #5', '2026-03-01T10:02:00+00:00'),
    ('gitlab', 'comment', 'quill', 200, 'elsewhere', '2026-03-01T10:03:00+00:00')`);
  await row(page, 'github').getByRole('button', { name: 'Manage' }).click();
  const lines = page.locator('[data-writing=github] .set-log-line');
  await lines.first().waitFor();
  assert.deepEqual(await lines.evaluateAll((ls) => ls.map((l) => [l.textContent, l.querySelector('span').className])), [
    ['commented on #5 failed', 'red'],
    ['opened an issue 403', 'red'],
    ['commented on #4 201', 'green'],
  ]);
  assert.equal(await page.locator('[data-writing=github]').getByText('Writing · allowed').count(), 1);
  await row(page, 'github').getByRole('button', { name: 'Close' }).click();

  // Session access: granted for the general project of this run, revoked with what was kept.
  const access = field(page, 'service-access');
  await access.locator('[data-service=github]').waitFor();
  await access.getByRole('button', { name: 'allow' }).click();
  await toast(page, 'GitHub is allowed for this session.');
  assert.equal(sql("SELECT count(*) FROM grants WHERE kind='service' AND value='github'"), '1');
  sql(`INSERT INTO library(tolvet_id, title, body, tags, author, created_at) VALUES (1, 'Open issues', 'from github', '', 'quill', '2026-03-01T10:00:00+00:00');
       INSERT INTO kv(key, value) VALUES ('library_read:' || last_insert_rowid(), 'github')`);
  await access.getByRole('button', { name: 'revoke' }).click();
  const kept = access.locator('[data-kept=github]');
  await kept.waitFor();
  assert.equal(await kept.textContent(), 'After revoking, Wendle still has 1 library note(s) and 0 agent memory reference(s). remove copies');
  assert.equal(sql("SELECT count(*) FROM grants WHERE kind='service' AND value='github'"), '0');
  await kept.getByRole('button', { name: 'remove copies' }).click();
  await toast(page, 'Retained copies removed.');
  await kept.waitFor({ state: 'detached' });
  assert.equal(sql("SELECT count(*) FROM library WHERE title='Open issues'"), '0');

  // Disconnected: the row is a preset again, without a login, and nothing is writable.
  await row(page, 'github').getByRole('button', { name: 'Manage' }).click();
  await row(page, 'github').getByRole('button', { name: 'Disconnect' }).click();
  await toast(page, 'github is disconnected.');
  await row(page, 'github').getByRole('button', { name: 'Connect' }).waitFor();
  assert.equal(await mark(page, 'github').count(), 0);
  await access.waitFor({ state: 'detached' });
  assert.deepEqual(errors, []);
  await context.close();
});

test('a Google sign-in finishes when the browser comes back, and a failed one says why', async () => {
  const { context, page, errors } = await newPage();
  await openSettings(page, program.url);
  const google = page.locator('[data-provider-row=google]');
  await google.getByRole('button', { name: 'Sign in', exact: true }).waitFor();
  // Providers this build has no client for say why, and offer nothing.
  const slack = page.locator('[data-provider-row=slack]');
  assert.equal(await slack.getByRole('button').count(), 0);
  assert.match(await slack.textContent(), /Slack/);

  // The address the engine opened is in its answer; the browser's return is one HTTP call.
  const signIn = async (button) => {
    const heard = await page.evaluate(() => window.__heard.length);
    await button.click();
    const answer = await page.waitForFunction((n) => window.__heard.slice(n).map((m) => JSON.parse(m)).find((m) => m.ok && typeof m.ok.url === 'string'), heard);
    const url = new URL((await answer.jsonValue()).ok.url);
    const redirect = new URL(url.searchParams.get('redirect_uri'));
    assert.equal(redirect.hostname, '127.0.0.1');
    return { url, back: (query) => fetch(`http://127.0.0.1:${redirect.port}/?${query}&state=${encodeURIComponent(url.searchParams.get('state'))}`) };
  };

  tokens.state.replies.push([200, { access_token: 'ya29.e2e', refresh_token: '1//e2e', expires_in: 3599 }]);
  const first = await signIn(google.getByRole('button', { name: 'Sign in', exact: true }));
  await toast(page, 'Finish signing in to Google in your browser.');
  assert.equal(first.url.searchParams.get('client_id'), 'e2e-client.apps.example');
  const page1 = await first.back('code=e2e-code');
  assert.equal(page1.status, 200);
  assert.match(await page1.text(), /Wendle is connected\. You can close this tab\./);
  // The provider's connectors are added and read through the sign-in.
  await mark(page, 'gmail').filter({ hasText: 'via Google' }).waitFor();
  await mark(page, 'google-calendar').filter({ hasText: 'via Google' }).waitFor();
  await google.locator('.set-status', { hasText: 'signed in' }).waitFor();
  assert.equal(tokens.state.seen.at(-1).code, 'e2e-code');
  assert.equal(tokens.state.seen.at(-1).client_id, 'e2e-client.apps.example');

  // Writing asked for separately; the exchange is refused, and the notice carries the cause.
  tokens.state.replies.push([400, { error: 'invalid_grant', error_description: 'Bad Request' }]);
  const second = await signIn(google.getByRole('button', { name: 'Allow writing' }));
  await toast(page, 'Finish allowing Google writes in your browser.');
  await second.back('code=e2e-write-code');
  const notice = page.locator('.toast', { hasText: 'Google sign-in: ' });
  await notice.waitFor();
  const said = await notice.textContent();
  assert.ok(said.startsWith('Google sign-in: '), said);
  assert.ok(said.slice('Google sign-in: '.length).includes(': '), `no cause in "${said}"`);
  assert.equal(await google.locator('.set-status').textContent(), 'signed in');

  await google.getByRole('button', { name: 'Sign out' }).click();
  await toast(page, 'Signed out of Google.');
  await mark(page, 'gmail').filter({ hasText: 'no token' }).waitFor();
  await google.getByRole('button', { name: 'Sign in', exact: true }).waitFor();
  const keeps = await pageKeeps(page);
  assert.ok(!keeps.includes('ya29.e2e') && !keeps.includes('1//e2e') && !keeps.includes('e2e-client-secret'), 'a login reached the page');
  assert.deepEqual(errors, []);
  await context.close();
});

test('a connector of its own is added, and an own-address preset needs its address', async () => {
  const { context, page, errors } = await newPage();
  await openSettings(page, program.url);
  const add = field(page, 'add-connector');
  await add.waitFor();
  assert.equal(await add.getByRole('button', { name: 'Add' }).isDisabled(), true);
  await add.getByPlaceholder('another service: name').fill(' my-api ');
  assert.equal(await add.getByRole('button', { name: 'Add' }).isDisabled(), true);
  await add.getByPlaceholder('https://api.example.com/v1').fill('http://api.example.com/v2');
  await add.getByRole('button', { name: 'Add' }).click();
  await toast(page, "a connector's address must be https");
  await add.getByPlaceholder('https://api.example.com/v1').fill(' https://api.example.com/v2 ');
  await add.getByRole('button', { name: 'Add' }).click();
  await toast(page, 'my-api is set up. Connect it below to add its token.');
  assert.equal(await add.getByPlaceholder('another service: name').inputValue(), '');
  await row(page, 'my-api').waitFor();
  assert.equal(await row(page, 'my-api').locator('.set-row').textContent(), 'my-apihttps://api.example.com/v2no tokenConnect');

  await row(page, 'my-api').getByRole('button', { name: 'Connect' }).click();
  await row(page, 'my-api').locator('input[type=password]').fill('my-api-secret-token');
  await row(page, 'my-api').getByRole('button', { name: 'Save' }).click();
  await toast(page, "my-api's token is saved.");
  await mark(page, 'my-api').filter({ hasText: 'connected' }).waitFor();

  await row(page, 'jira').getByRole('button', { name: 'Connect' }).click();
  const jira = page.locator('[data-open=jira]');
  assert.equal(await jira.locator('input[type=password]').getAttribute('placeholder'), 'email:api-token');
  await jira.locator('input[type=password]').fill('ada@example.com:jira-token');
  assert.equal(await jira.getByRole('button', { name: 'Save' }).isDisabled(), true);
  await jira.locator('input[type=text]').fill('https://ada.atlassian.net/rest/api/3');
  await jira.getByRole('button', { name: 'Save' }).click();
  await toast(page, 'Jira is connected.');
  assert.equal(await row(page, 'jira').locator('.muted').first().textContent(), 'https://ada.atlassian.net/rest/api/3');
  assert.deepEqual(errors, []);
  await context.close();
});

test('a conversation is shared between projects and the share revoked', async () => {
  const { context, page, errors } = await newPage();
  await openSettings(page, program.url);
  const projects = field(page, 'project-context');
  await projects.getByRole('button', { name: 'Create project' }).waitFor();
  assert.equal(await projects.getByRole('button', { name: 'Create project' }).isDisabled(), true);
  await projects.getByPlaceholder('New project name').fill('Garden');
  await projects.getByRole('button', { name: 'Create project' }).click();
  await toast(page, "Project created. Start a chat in it from an agent's chat: new chat in…");
  const [from, to] = [projects.getByLabel('From project'), projects.getByLabel('To project')];
  await to.locator('option', { hasText: 'To Garden' }).waitFor({ state: 'attached' });
  await to.selectOption({ label: 'To Garden' });
  assert.equal(await from.locator('option:checked').textContent(), 'From General');

  const chats = projects.locator('[data-conversation]');
  await chats.first().waitFor();
  const title = (await chats.first().textContent()).trim();
  assert.match(title, /^Chat with @/);
  const share = projects.getByRole('button', { name: 'Share selected context' });
  assert.equal(await share.isDisabled(), true);
  await chats.first().locator('input').check();
  await share.click();
  await toast(page, 'A copy was shared.');
  const line = projects.locator('[data-share]').first();
  await line.waitFor();
  assert.equal(await line.locator('span').textContent(), `General → Garden · snapshot · Conversation: ${title}`);
  assert.equal(await chats.first().locator('input').isChecked(), false);

  await line.getByRole('button', { name: 'Revoke' }).click();
  await toast(page, 'Future access revoked. Chats that already used it keep what they saw.');
  await line.locator('span', { hasText: ' · revoked' }).waitFor();
  assert.equal(await line.getByRole('button').count(), 0);

  // The new project has no lasting conversations yet.
  await from.selectOption({ label: 'From Garden' });
  await projects.getByText('No lasting conversations in this project yet.').waitFor();
  assert.equal(await share.isDisabled(), true);
  assert.deepEqual(errors, []);
  await context.close();
});
