// A paired phone approves a budget petition with a Face ID step-up: WebAuthn through Chromium's
// DevTools virtual authenticator, over https on a test host name relayed to the bridge.

import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { join } from 'node:path';
import { mkdirSync } from 'node:fs';
import { launch, shotsDir, startProgram, watchErrors } from './harness.mjs';
import { fileBudgetPetition, macRequest, startTlsRelay } from './helpers.mjs';

const HOST = 'phone.test';

let program;
let relay;
let mac;
let phone;

before(async () => {
  program = await startProgram();
  relay = await startTlsRelay(HOST, program.port);
  mac = await launch();
  phone = await launch([`--host-resolver-rules=MAP ${HOST} 127.0.0.1`, '--ignore-certificate-errors']);
  mkdirSync(shotsDir, { recursive: true });
});

after(async () => {
  await phone?.close();
  await mac?.close();
  await relay?.stop();
  await program?.stop();
});

// Sets up this phone's Face ID key over a socket of its own, signed in with the page's device token.
async function registerPasskey(page) {
  return page.evaluate(() => new Promise((resolve, reject) => {
    const b64 = (buf) => btoa(String.fromCharCode(...new Uint8Array(buf))).replace(/\+/g, '-').replace(/\//g, '_').replace(/=+$/, '');
    const bytes = (text) => Uint8Array.from(atob(text.replace(/-/g, '+').replace(/_/g, '/') + '==='.slice((text.length + 3) % 4)), (c) => c.charCodeAt(0));
    const ws = new WebSocket(`wss://${location.host}/ws`);
    let next = 1;
    const waiting = new Map();
    const call = (req) => new Promise((res, rej) => {
      const id = next++;
      waiting.set(id, [res, rej]);
      ws.send(JSON.stringify({ id, req }));
    });
    ws.onmessage = async (e) => {
      const msg = JSON.parse(e.data);
      if (msg.auth === 'required') ws.send(JSON.stringify({ auth: { token: localStorage.getItem('tolvet-device-token') } }));
      if (msg.id && waiting.has(msg.id)) {
        const [res, rej] = waiting.get(msg.id);
        waiting.delete(msg.id);
        if (msg.err) rej(new Error(msg.err));
        else res(msg.ok);
      }
      if (msg.auth !== 'ok') return;
      try {
        const o = await call({ op: 'passkey_options' });
        const c = await navigator.credentials.create({ publicKey: {
          challenge: bytes(o.challenge),
          rp: { id: o.rp_id, name: 'Wendle' },
          user: { id: bytes(o.user_id), name: o.user_name, displayName: `Wendle · ${o.user_name}` },
          pubKeyCredParams: [{ type: 'public-key', alg: -7 }],
          authenticatorSelection: { authenticatorAttachment: 'platform', userVerification: 'required', residentKey: 'preferred' },
          attestation: 'none',
          timeout: o.timeout_ms,
        } });
        const answer = await call({ op: 'passkey_register', credential: {
          credential_id: b64(c.rawId),
          client_data_json: b64(c.response.clientDataJSON),
          attestation_object: b64(c.response.attestationObject),
        } });
        ws.close();
        resolve(answer.device);
      } catch (err) {
        ws.close();
        reject(err);
      }
    };
  }));
}

test('a phone confirms a budget raise with Face ID; without it the raise is refused', async () => {
  const macPage = await mac.newPage();
  await macPage.goto(program.url);
  await macRequest(macPage, { op: 'save_settings', patch: { public_url: `https://${HOST}:${relay.port}` } });
  const { code } = await macRequest(macPage, { op: 'pair_start' });

  const context = await phone.newContext({ viewport: { width: 390, height: 844 }, ignoreHTTPSErrors: true });
  // The short village guide, which a paired phone shows once, is not what this test looks at.
  await context.addInitScript(() => localStorage.setItem('wendle-tutorial-seen', '1'));
  const page = await context.newPage();
  const errors = watchErrors(page);
  await page.goto(`https://${HOST}:${relay.port}/#pair=${code}`);
  await page.locator('.composer input[aria-label=Message]').waitFor();
  // A phone away from the Mac is never asked to connect an AI.
  assert.equal(await page.getByRole('dialog', { name: 'Connect an AI' }).count(), 0);

  const cdp = await context.newCDPSession(page);
  await cdp.send('WebAuthn.enable');
  await cdp.send('WebAuthn.addVirtualAuthenticator', {
    options: { protocol: 'ctap2', transport: 'internal', hasResidentKey: true, hasUserVerification: true, isUserVerified: true, automaticPresenceSimulation: true },
  });
  const device = await registerPasskey(page);
  assert.equal(device.passkey, true);

  const petition = await fileBudgetPetition(macPage);
  await page.locator('.switcher button', { hasText: 'PETITIONS' }).click();
  const card = page.locator(`[data-petition="${petition.id}"]`);
  await card.waitFor();
  await page.getByPlaceholder('A reason, a reply, or an amount').fill('3');
  await card.getByRole('button', { name: 'Raise' }).click();

  const dialog = page.getByRole('dialog', { name: 'Raise the budget?' });
  await dialog.waitFor();
  await dialog.getByText("Raise today's budget: 3.").waitFor();
  const confirm = dialog.getByRole('button', { name: 'Confirm with Face ID' });
  await page.waitForFunction(() => {
    const b = [...document.querySelectorAll('.step-up button')].find((x) => x.textContent === 'Confirm with Face ID');
    return b && !b.disabled;
  });
  await page.screenshot({ path: join(shotsDir, 'step-up-390.png') });
  // Nothing was answered yet: the dialog only asked for a challenge.
  assert.equal((await macRequest(macPage, { op: 'snapshot' })).petitions.length, 1);

  await confirm.click();
  await dialog.waitFor({ state: 'detached' });
  assert.equal(await page.locator('.toast').textContent(), 'Budget raised.');
  await card.waitFor({ state: 'detached' });
  const snap = await macRequest(macPage, { op: 'snapshot' });
  assert.equal(snap.budget, 3);
  assert.equal(snap.petitions.length, 0);

  // The same approval sent from the phone without a proof is refused by the bridge.
  const again = await fileBudgetPetition(macPage);
  const refused = await page.evaluate((id) => new Promise((resolve) => {
    const ws = new WebSocket(`wss://${location.host}/ws`);
    ws.onmessage = (e) => {
      const msg = JSON.parse(e.data);
      if (msg.auth === 'required') ws.send(JSON.stringify({ auth: { token: localStorage.getItem('tolvet-device-token') } }));
      if (msg.auth === 'ok') ws.send(JSON.stringify({ id: 1, req: { op: 'answer', petition_id: id, action: 'approve', text: '9' } }));
      if (msg.id === 1) {
        ws.close();
        resolve(msg.err ?? null);
      }
    };
  }), again.id);
  assert.ok(refused, 'an approval without Face ID is refused');
  assert.equal((await macRequest(macPage, { op: 'snapshot' })).petitions.length, 1);
  assert.deepEqual(errors, []);
  await context.close();
  await macPage.close();
});
