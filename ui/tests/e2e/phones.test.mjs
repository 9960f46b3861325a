// Settings → Phones against the real program: on the Mac a phone address from an invite (a loopback
// stand-in of the maker's service and a stand-in cloudflared), the background service (a stand-in
// systemctl first on the program's search path), pairing with its dialog, countdown and copy, and
// the phone list; on a phone at a test host name over https, pairing by typing the code, Face ID
// with the DevTools virtual authenticator and notifications. Pictures of the pairing dialog and of
// the phone's section are compared with the committed references.

import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { createServer } from 'node:http';
import { chmodSync, copyFileSync, existsSync, mkdirSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { buildDir, launch, shotsDir, startProgram, watchErrors } from './harness.mjs';
import { compareShot, macRequest, startTlsRelay } from './helpers.mjs';

const HOST = 'phone.test';
const INVITE = 'WNDL-7QX2-K9PA';

let bin;
let fake;
let program;
let relay;
let mac;
let phone;

// The maker's service: registration answers the relay's https address; leaving is accepted.
async function startFakeCloud() {
  const state = { seen: [], bodies: [], publicUrl: '' };
  const server = createServer((req, res) => {
    const chunks = [];
    req.on('data', (c) => chunks.push(c));
    req.on('end', () => {
      state.seen.push(`${req.method} ${req.url}`);
      const body = Buffer.concat(chunks).toString();
      const json = (status, value) => {
        res.writeHead(status, { 'content-type': 'application/json' });
        res.end(JSON.stringify(value));
      };
      if (req.method === 'POST' && req.url === '/v1/register') {
        state.bodies.push(JSON.parse(body));
        return json(200, { public_url: state.publicUrl, mac_id: 'mac-e2e', secret: 'secret-e2e', tunnel_token: 'tunnel-e2e' });
      }
      if (req.method === 'DELETE' && req.url === '/v1/mac') return json(200, {});
      json(404, { error: 'not here' });
    });
  });
  await new Promise((r) => server.listen(0, '127.0.0.1', r));
  const stop = () => new Promise((r) => { server.closeAllConnections(); server.close(r); });
  return { state, url: `http://127.0.0.1:${server.address().port}`, stop };
}

function script(path, text) {
  writeFileSync(path, text);
  chmodSync(path, 0o755);
}

before(async () => {
  // A copy of the test program with its neighbours: "tolvet" (the service program the unit would
  // start), cloudflared, and a systemctl that records its calls and says "active" while told to.
  bin = mkdtempSync(join(tmpdir(), 'tolvet-phones-'));
  chmodSync(bin, 0o755);
  copyFileSync(join(buildDir, 'core', 'tolvet-ui-bridge'), join(bin, 'tolvet-ui-bridge'));
  chmodSync(join(bin, 'tolvet-ui-bridge'), 0o755);
  script(join(bin, 'tolvet'), '#!/bin/sh\nexit 0\n');
  script(join(bin, 'cloudflared'), '#!/bin/sh\nexec sleep 600\n');
  script(join(bin, 'systemctl'), `#!/bin/sh\nprintf '%s\\n' "$*" >> '${bin}/calls'\n`
    + `if [ "$2" = is-active ]; then if [ -f '${bin}/active' ]; then echo active; exit 0; fi; echo inactive; exit 3; fi\nexit 0\n`);
  fake = await startFakeCloud();
  program = await startProgram({
    program: join(bin, 'tolvet-ui-bridge'),
    settings: `[cloud]\nurl = "${fake.url}"\n`,
    env: { PATH: `${bin}:/usr/bin:/bin` },
  });
  relay = await startTlsRelay(HOST, program.port);
  fake.state.publicUrl = `https://${HOST}:${relay.port}`;
  mac = await launch();
  phone = await launch([`--host-resolver-rules=MAP ${HOST} 127.0.0.1`, '--ignore-certificate-errors']);
  mkdirSync(shotsDir, { recursive: true });
});

after(async () => {
  await phone?.close();
  await mac?.close();
  await relay?.stop();
  await program?.stop();
  await fake?.stop();
  if (bin) rmSync(bin, { recursive: true, force: true });
});

const seenGuides = () => {
  localStorage.setItem('wendle-tutorial-seen', '1');
  localStorage.setItem('wendle-connect-dismissed', '1');
};
const toast = (page, text) => page.locator('.toast', { hasText: text }).waitFor();
const field = (page, name) => page.locator(`[data-field="${name}"]`);

async function openSettings(page, url) {
  await page.goto(url);
  await page.locator('.composer input[aria-label=Message]').waitFor();
  const tab = page.getByRole('tab', { name: 'SETTINGS' });
  if (await tab.count()) await tab.click();
  else await page.locator('.switcher button', { hasText: 'SETTINGS' }).click();
  await page.locator('.phones-section').waitFor();
}

async function macPage(options = {}) {
  const context = await mac.newContext({ viewport: { width: 1280, height: 900 }, ...options });
  await context.addInitScript(seenGuides);
  return { context, page: await context.newPage() };
}

const unitFile = () => join(program.root, '.config', 'systemd', 'user', 'town.tolvet.service');

test('on the Mac: the background service, and a phone address from an invite', async () => {
  const { context, page } = await macPage();
  const errors = watchErrors(page);
  await openSettings(page, program.url);
  const phones = page.locator('.phones-section');
  assert.equal(await phones.locator('.label').first().textContent(), 'Phones');

  // Without an address there is nothing to pair with.
  await phones.getByRole('button', { name: 'Pair a phone' }).click();
  await toast(page, 'This Mac needs a phone address first: enter your invite code above and choose Get address.');
  assert.equal(await page.getByRole('dialog', { name: 'Pair a phone' }).count(), 0);

  // The background row: off, turned on (the unit is written, systemctl says active), then
  // installed but not running, then off again.
  const background = field(page, 'background');
  await background.getByText('off: phones reach Wendle only while its window is open').waitFor();
  writeFileSync(join(bin, 'active'), '');
  await background.getByRole('button', { name: 'Turn on' }).click();
  await toast(page, 'Wendle will now keep running in the background.');
  await background.getByText('on: starts at login, phones can always reach it').waitFor();
  assert.ok(existsSync(unitFile()), 'the unit file is written');
  rmSync(join(bin, 'active'));
  await page.getByRole('tab', { name: 'CHAT' }).click();
  await page.getByRole('tab', { name: 'SETTINGS' }).click();
  await background.getByText('on, but not running right now').waitFor();
  await background.getByRole('button', { name: 'Turn off' }).click();
  await toast(page, 'Wendle no longer runs in the background.');
  await background.getByText('off: phones reach Wendle only while its window is open').waitFor();
  assert.equal(existsSync(unitFile()), false, 'the unit file is gone');

  // The invite: eight letters and digits enable the button, whatever the separators.
  const invite = field(page, 'phone-invite');
  const code = invite.getByRole('textbox', { name: 'Invite code' });
  assert.match(await code.getAttribute('placeholder'), /^Invite code, e\.g\. WNDL-[A-Z0-9]{4}-[A-Z0-9]{4}$/);
  const get = invite.getByRole('button', { name: 'Get address' });
  await code.fill('WNDL-7QX');
  assert.equal(await get.isDisabled(), true);
  await code.fill(`  ${INVITE} `);
  assert.equal(await get.isDisabled(), false);
  await get.click();
  await toast(page, 'This Mac has a phone address. Pair your phone next.');
  const address = field(page, 'phone-address');
  await address.locator('code', { hasText: fake.state.publicUrl }).waitFor();
  await address.getByText('From the Wendle service. Wendle keeps its tunnel running while it runs.').waitFor();
  assert.equal(await field(page, 'public_url').count(), 0, 'no own-domain field beside the service address');
  assert.deepEqual(fake.state.bodies.map((b) => b.invite), [INVITE]);
  assert.equal(typeof fake.state.bodies[0].port, 'number');
  assert.equal((await page.content()).includes(INVITE), false, 'the invite is not kept in the page');
  assert.deepEqual(errors, []);
  await context.close();
});

test('the pairing dialog counts down on the clock and copies its code', async () => {
  const { context, page } = await macPage();
  await context.grantPermissions(['clipboard-read', 'clipboard-write'], { origin: program.url.replace(/\/$/, '') });
  await context.clock.install();
  const errors = watchErrors(page);
  await openSettings(page, program.url);
  await page.locator('.phones-section').getByRole('button', { name: 'Pair a phone' }).click();
  const dialog = page.getByRole('dialog', { name: 'Pair a phone' });
  await dialog.waitFor();
  const countdown = dialog.locator('.pair-countdown');
  assert.match(await countdown.textContent(), /^Works once, for (10:00|9:5\d) more\.$/);
  await page.clock.runFor(61_000);
  assert.match(await countdown.textContent(), /^Works once, for (8:5\d|9:0\d) more\.$/);
  await page.clock.runFor(600_000);
  assert.equal(await countdown.textContent(), 'This code has expired.');
  assert.equal(await dialog.isVisible(), true, 'the dialog stays open after the expiry');

  const code = await dialog.locator('.pair-code').textContent();
  const copy = dialog.locator('.pair-row').nth(1).getByRole('button');
  await copy.click();
  await dialog.getByRole('button', { name: 'Copied' }).waitFor();
  assert.equal(await page.evaluate(() => navigator.clipboard.readText()), code);
  await page.clock.runFor(2_000);
  assert.equal(await copy.textContent(), 'Copy');
  await dialog.getByRole('button', { name: 'Done' }).click();
  await dialog.waitFor({ state: 'detached' });
  assert.deepEqual(errors, []);
  await context.close();
});

// Stands in for the browser's push service, which cannot be reached offline: the page's push
// manager keeps one subscription in memory.
function stubPushManager() {
  let current = null;
  PushManager.prototype.getSubscription = async function getSubscription() {
    return current;
  };
  PushManager.prototype.subscribe = async function subscribe(options) {
    const key = await crypto.subtle.generateKey({ name: 'ECDH', namedCurve: 'P-256' }, true, ['deriveBits']);
    const raw = new Uint8Array(await crypto.subtle.exportKey('raw', key.publicKey));
    const b64 = (bytes) => btoa(String.fromCharCode(...bytes)).replace(/\+/g, '-').replace(/\//g, '_').replace(/=+$/, '');
    const sub = {
      options: { applicationServerKey: options.applicationServerKey.buffer ?? options.applicationServerKey, userVisibleOnly: true },
      endpoint: 'https://push.example.net/send/e2e',
      unsubscribe: async () => {
        current = null;
        return true;
      },
      toJSON: () => ({ endpoint: sub.endpoint, expirationTime: null, keys: { p256dh: b64(raw), auth: b64(crypto.getRandomValues(new Uint8Array(16))) } }),
    };
    current = sub;
    return sub;
  };
}

test('a phone pairs by typing the code, sets up Face ID, turns notifications on and off, and unpairs', async () => {
  const { context: macContext, page: macView } = await macPage();
  const macErrors = watchErrors(macView);
  await openSettings(macView, program.url);
  const list = field(macView, 'phones');
  await list.getByText('No phones paired yet.').waitFor();
  await macView.locator('.phones-section').getByRole('button', { name: 'Pair a phone' }).click();
  const dialog = macView.getByRole('dialog', { name: 'Pair a phone' });
  await dialog.waitFor();
  assert.equal(await dialog.locator('.pair-address').textContent(), fake.state.publicUrl);
  const qr = dialog.locator('svg.qr');
  assert.equal(await qr.getAttribute('width'), '220');
  assert.equal(await qr.locator('rect').getAttribute('fill'), '#f1e9d4');
  assert.equal(await qr.locator('path').getAttribute('fill'), '#1b1a17');
  const code = await dialog.locator('.pair-code').textContent();
  assert.match(code, /^[A-Z2-9]{4}-[A-Z2-9]{4}$/);
  // The whole dialog for a person to look at; the reference masks what changes with each code.
  await dialog.screenshot({ path: join(shotsDir, 'pairing-dialog-full.png') });
  await compareShot('pairing-dialog', await dialog.screenshot({
    mask: [qr, dialog.locator('.pair-code'), dialog.locator('.pair-address'), dialog.locator('.pair-countdown')],
    animations: 'disabled',
  }));

  const origin = fake.state.publicUrl;
  const context = await phone.newContext({ viewport: { width: 390, height: 844 }, ignoreHTTPSErrors: true });
  await context.addInitScript(seenGuides);
  await context.grantPermissions(['notifications'], { origin });
  const page = await context.newPage();
  const errors = watchErrors(page);
  const cdp = await context.newCDPSession(page);
  await cdp.send('WebAuthn.enable');
  await cdp.send('WebAuthn.addVirtualAuthenticator', {
    options: { protocol: 'ctap2', transport: 'internal', hasResidentKey: true, hasUserVerification: true, isUserVerified: true, automaticPresenceSimulation: true },
  });
  await page.goto(`${origin}/`);
  const gate = page.locator('#tolvet-gate');
  await gate.locator('input[name=code]').fill(code);
  await gate.getByRole('button', { name: 'Pair' }).click();
  await page.locator('.composer input[aria-label=Message]').waitFor();

  // The Mac's dialog closes by itself and its list shows the new phone.
  await dialog.waitFor({ state: 'detached' });
  const row = list.locator('.phone-row');
  await row.locator('.set-note', { hasText: 'Face ID setup open' }).waitFor();
  const name = await row.locator('.set-name').textContent();
  assert.deepEqual(await row.getByRole('button').allTextContents(), ['Remove']);

  // Right after pairing the phone offers Face ID once.
  const offer = page.getByRole('dialog', { name: 'Paired. Set up Face ID?' });
  await offer.waitFor();
  const setUp = offer.getByRole('button', { name: 'Set up Face ID' });
  await page.waitForFunction(() => {
    const b = [...document.querySelectorAll('.faceid-offer button')].find((x) => x.textContent === 'Set up Face ID');
    return b && !b.disabled;
  });
  await setUp.click();
  await toast(page, 'Face ID is set up. This phone can now approve commands and budget raises.');
  await offer.waitFor({ state: 'detached' });
  await row.locator('.set-note', { hasText: 'Face ID on' }).waitFor();
  assert.deepEqual(await row.getByRole('button').allTextContents(), ['Reset Face ID', 'Remove']);

  // The phone's own section.
  await page.locator('.switcher button', { hasText: 'SETTINGS' }).click();
  const mine = page.locator('.phones-section');
  await mine.waitFor();
  assert.equal(await field(page, 'this-device').locator('.set-note').textContent(), name);
  await field(page, 'approvals').getByText('Commands outside the sandbox, writes to your services and budget raises ask for Face ID before they run.').waitFor();
  const notify = field(page, 'notifications');
  await notify.getByRole('button', { name: 'Notify me' }).waitFor();

  // A real subscription needs the browser's push service, which is not reachable here.
  await notify.getByRole('button', { name: 'Notify me' }).click();
  const failure = await page.waitForFunction(() => {
    const t = document.querySelector('.toast')?.textContent ?? '';
    return t && !t.startsWith('Face ID is set up') ? t : null;
  }).then((h) => h.jsonValue());
  assert.notEqual(failure, 'Petitions will now reach this phone.');
  assert.equal((await macRequest(macView, { op: 'devices' }))[0].push, false, 'nothing reached the Mac');
  await notify.getByRole('button', { name: 'Notify me' }).waitFor();

  // With the push manager stubbed the subscription reaches the Mac, and turning off removes it.
  await page.evaluate(stubPushManager);
  await notify.getByRole('button', { name: 'Notify me' }).click();
  await toast(page, 'Petitions will now reach this phone.');
  await notify.locator('.green', { hasText: 'on' }).waitFor();
  await row.locator('.set-note', { hasText: 'notifications on' }).waitFor();
  assert.deepEqual(await row.getByRole('button').allTextContents(), ['Reset Face ID', 'Test', 'Remove']);
  await notify.getByRole('button', { name: 'Turn off' }).click();
  await toast(page, 'Notifications are off.');
  await notify.getByRole('button', { name: 'Notify me' }).waitFor();
  await row.locator('.set-note', { hasText: 'no notifications' }).waitFor();
  await compareShot('phones-phone', await mine.screenshot({ animations: 'disabled' }));

  // Face ID setup opened again from the Mac.
  await row.getByRole('button', { name: 'Reset Face ID' }).click();
  await toast(macView, `${name} can set up Face ID for the next 15 minutes, in Settings → Phones on the phone.`);
  await field(page, 'approvals').getByRole('button', { name: 'Set up Face ID' }).waitFor();

  // Unpairing forgets the sign-in: the phone is back at the pairing form and gone from the list.
  await mine.getByRole('button', { name: 'Unpair this device' }).click();
  await page.locator('#tolvet-gate input[name=code]').waitFor();
  await list.getByText('No phones paired yet.').waitFor();
  assert.deepEqual(errors, []);
  assert.deepEqual(macErrors, []);
  await context.close();
  await macContext.close();
});

test('the address is given back only for "remove", and an own domain must be https', async () => {
  const { context, page } = await macPage();
  const errors = watchErrors(page);
  await openSettings(page, program.url);
  const ask = page.getByRole('dialog', { name: 'Give the address back?' });
  for (const word of ['keep', 'Remove']) {
    await field(page, 'phone-address').getByRole('button', { name: 'Give this address back' }).click();
    await ask.getByText('Paired phones will stop reaching this Mac. Type the word remove').waitFor();
    await ask.locator('input').fill(word);
    await ask.getByRole('button', { name: 'Very well' }).click();
    await ask.waitFor({ state: 'detached' });
    if (word === 'keep') assert.equal(fake.state.seen.filter((s) => s === 'DELETE /v1/mac').length, 0);
  }
  await toast(page, "The address is gone. Phones can't reach this Mac now.");
  assert.equal(fake.state.seen.filter((s) => s === 'DELETE /v1/mac').length, 1);
  await field(page, 'phone-invite').waitFor();

  await page.getByRole('button', { name: 'Use your own domain instead' }).click();
  const own = field(page, 'public_url').locator('input');
  await own.fill('http://mac.example.net');
  await own.blur();
  await toast(page, 'the phone address must start with https://');
  await own.fill(`  ${fake.state.publicUrl}  `);
  await own.blur();
  await toast(page, 'Phones will use this address.');
  assert.equal((await macRequest(page, { op: 'snapshot' })).settings.public_url, fake.state.publicUrl);
  await field(page, 'phone-invite').waitFor({ state: 'detached' });
  assert.equal(await own.inputValue(), fake.state.publicUrl);
  assert.deepEqual(errors, []);
  await context.close();
});
