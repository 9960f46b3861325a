// Helpers of the browser tests: requests sent the way the Mac's page sends them, a recorder of the
// page's bridge traffic, opening the settings page, a TLS relay so that a phone reaches the bridge at
// an https address with a host name, and pictures compared with their references.

import { execFileSync } from 'node:child_process';
import assert from 'node:assert/strict';
import { existsSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { createConnection } from 'node:net';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { createServer } from 'node:tls';
import pixelmatch from 'pixelmatch';
import { PNG } from 'pngjs';
import { launch, shotsDir, watchErrors } from './harness.mjs';

// Sends one request over the page's own bridge socket, as a caller on the Mac.
export async function macRequest(page, req) {
  return page.evaluate((req) => new Promise((resolve, reject) => {
    const ws = new WebSocket(`ws://${location.host}/ws`);
    ws.onmessage = (e) => {
      const msg = JSON.parse(e.data);
      if (msg.auth === 'ok') ws.send(JSON.stringify({ id: 1, req }));
      if (msg.id === 1) {
        ws.close();
        if (msg.err) reject(new Error(msg.err));
        else resolve(msg.ok);
      }
    };
    ws.onerror = () => reject(new Error('the bridge socket failed'));
  }), req);
}

// An init script (page.addInitScript(stillVillage)): holds the village's animations (beams, sails,
// water, grass, fireflies, flocks, villagers) at one moment, so that a picture of the village is the
// same however many frames a machine drew before it. It runs inside the page.
export function stillVillage() {
  window.__wendleStill = 30;
}

// A page of the program at `url` as a returning person sees it: the first-run screens and the realm
// hint skipped, the agent panel folded away (the village gets the whole width), the shop `shop`
// ('open' or 'closed'), the page clock installed at `held` and the village held still. Answers once
// the composer shows, with the errors the page logs.
export async function openHeldPage(browser, url, held, { width = 1000, height = 640, shop = 'closed' } = {}) {
  const page = await browser.newPage({ viewport: { width, height } });
  await page.addInitScript(stillVillage);
  await page.addInitScript((shop) => {
    localStorage.setItem('wendle-connect-dismissed', '1');
    localStorage.setItem('wendle-tutorial-seen', '1');
    localStorage.setItem('wendle-shop', shop);
    localStorage.setItem('wendle-realm-hint', '1');
    localStorage.setItem('wendle-mayor-panel', 'closed');
  }, shop);
  await page.clock.install({ time: held });
  const errors = watchErrors(page);
  await page.goto(url);
  await page.locator('.composer input[aria-label=Message]').waitFor();
  return { page, errors };
}

// Pauses the page clock at `time`, puts the camera at `at` and lets a few frames draw.
export async function lookAt(page, at, time) {
  await page.clock.pauseAt(time);
  await page.evaluate((a) => window.__wendleLook(...a), at);
  await page.clock.runFor(100);
}

// An init script (context.addInitScript(recordTraffic)): keeps on the window every request the page
// sends over its bridge sockets (`__sent`, with their ids in `__ids`), every message it hears
// (`__heard`), the ids answered (`__answered`) and how many sockets signed in (`__signedIn`); and
// skips the first-run screens. It runs inside the page, so it uses nothing from outside itself.
export function recordTraffic() {
  window.__sent = [];
  window.__ids = [];
  window.__heard = [];
  window.__answered = new Set();
  window.__signedIn = 0;
  const Base = window.WebSocket;
  window.WebSocket = class extends Base {
    constructor(...args) {
      super(...args);
      this.addEventListener('message', (e) => {
        window.__heard.push(String(e.data));
        try {
          const msg = JSON.parse(e.data);
          if (msg.auth === 'ok') window.__signedIn++;
          if (msg.id != null && ('ok' in msg || 'err' in msg)) window.__answered.add(msg.id);
        } catch {
          // not JSON
        }
      });
    }
    send(data) {
      try {
        const msg = JSON.parse(data);
        if (msg.req) {
          window.__sent.push(msg.req);
          window.__ids.push(msg.id);
        }
      } catch {
        // not a request
      }
      return super.send(data);
    }
  };
  localStorage.setItem('wendle-connect-dismissed', '1');
  localStorage.setItem('wendle-tutorial-seen', '1');
}

// The requests of `op` the page has sent, as recorded by recordTraffic.
export const sent = (page, op) => page.evaluate((op) => window.__sent.filter((r) => r.op === op), op);

// Presses a page's tab: a tab of the desktop layout, else the button of the phone's switcher.
export async function openTab(page, name) {
  const tab = page.getByRole('tab', { name });
  if (await tab.count()) await tab.click();
  else await page.locator('.switcher button', { hasText: name }).click();
}

// Opens `url` and, once the page is up, its settings page.
export async function openSettings(page, url) {
  await page.goto(url);
  await page.locator('.composer input[aria-label=Message]').waitFor();
  await openTab(page, 'SETTINGS');
  await page.locator('.settings-page').waitFor();
}

// Listens on 127.0.0.1 (port 0) with a fresh self-signed certificate for `host` and relays each
// connection to the bridge's port. Resolves with { port, stop }.
export async function startTlsRelay(host, targetPort) {
  const dir = mkdtempSync(join(tmpdir(), 'tolvet-tls-'));
  const key = join(dir, 'key.pem');
  const cert = join(dir, 'cert.pem');
  execFileSync('/usr/bin/openssl', [
    'req', '-x509', '-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:prime256v1', '-nodes', '-keyout', key,
    '-out', cert, '-days', '2', '-subj', `/CN=${host}`, '-addext', `subjectAltName=DNS:${host}`,
  ], { stdio: 'ignore' });
  const sockets = new Set();
  const server = createServer({ key: readFileSync(key), cert: readFileSync(cert) }, (client) => {
    const upstream = createConnection({ host: '127.0.0.1', port: targetPort });
    for (const s of [client, upstream]) {
      sockets.add(s);
      s.on('close', () => sockets.delete(s));
      s.on('error', () => { client.destroy(); upstream.destroy(); });
    }
    client.pipe(upstream).pipe(client);
  });
  rmSync(dir, { recursive: true, force: true });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  const stop = async () => {
    for (const s of sockets) s.destroy();
    await new Promise((resolve) => server.close(resolve));
  };
  return { port: server.address().port, stop };
}

// Files a budget petition: today's allowance set to nothing halts the wendle.
export async function fileBudgetPetition(page) {
  await macRequest(page, { op: 'raise_today', amount: 0 });
  const snap = await macRequest(page, { op: 'snapshot' });
  const p = snap.petitions.find((x) => x.kind === 'budget');
  if (!p) throw new Error('no budget petition was filed');
  return p;
}

const refs = join(dirname(fileURLToPath(import.meta.url)), 'refs');

// Compares a picture with its committed reference in refs/ (at most 1% of the pixels may differ);
// TOLVET_UPDATE_REFS=1 writes the references instead. A missing reference is written and fails.
export function compareShot(name, png) {
  writeFileSync(join(shotsDir, `${name}.png`), png);
  const ref = join(refs, `${name}.png`);
  const update = process.env.TOLVET_UPDATE_REFS === '1';
  if (update || !existsSync(ref)) {
    writeFileSync(ref, png);
    if (!update) assert.fail(`no reference for ${name}: one was written, look at it and commit it`);
    return;
  }
  const a = PNG.sync.read(readFileSync(ref));
  const b = PNG.sync.read(png);
  assert.equal(b.width, a.width, `${name}: width`);
  assert.equal(b.height, a.height, `${name}: height`);
  const diff = new PNG({ width: a.width, height: a.height });
  const bad = pixelmatch(a.data, b.data, diff.data, a.width, a.height, { threshold: 0.15 });
  if (bad > a.width * a.height * 0.01) writeFileSync(join(shotsDir, `${name}-diff.png`), PNG.sync.write(diff));
  assert.ok(bad <= a.width * a.height * 0.01, `${name}: ${bad} pixels differ from the reference`);
}

// The host name under which the phone's browser reaches the program on this machine.
export const PHONE_HOST = 'phone.test';

// The two browsers of a test that has the Mac's page and a phone's: the phone's resolves PHONE_HOST
// to this machine.
export async function launchMacAndPhone() {
  const mac = await launch();
  const phone = await launch([`--host-resolver-rules=MAP ${PHONE_HOST} 127.0.0.1`]);
  return { mac, phone };
}
