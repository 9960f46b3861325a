// Helpers of the petitions, step-up and new-agent tests: requests sent the way the Mac's page sends
// them, and a TLS relay so that a phone reaches the bridge at an https address with a host name.

import { execFileSync } from 'node:child_process';
import { mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { createConnection } from 'node:net';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { createServer } from 'node:tls';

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
