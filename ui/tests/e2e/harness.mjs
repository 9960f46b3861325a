// Runs the real engine and bridge (the test program tolvet-ui-bridge) on a fresh data home, and
// headless Debian Chromium against it.

import { spawn } from 'node:child_process';
import { existsSync, mkdirSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, dirname, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';

const here = dirname(fileURLToPath(import.meta.url));
export const uiRoot = resolve(here, '..', '..');
export const buildDir = process.env.TOLVET_BUILD_DIR || resolve(uiRoot, '..', 'build');
export const shotsDir = process.env.TOLVET_SHOTS || join(buildDir, 'ui-shots');

// How long a test waits for what must come (a page element, an answer, the program's start): far
// longer than anything takes on the slowest machine, so that only a fault, never a slow machine,
// fails a wait; a wait in vain still ends, with its own message.
export const PATIENCE = 10 * 60_000;

const CHROMIUM_FLAGS = [
  '--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
  '--disable-background-networking', '--disable-component-update', '--disable-sync',
];

// Starts the engine and bridge on a fresh data home (or the given one, on the given port); resolves
// with { port, url, root, stop }. `stop(true)` keeps the data home for a restart. `settings` is the
// text of a settings file written before the first start; `env` adds variables to the program's;
// `program` runs a copy of the test program from elsewhere.
export async function startProgram({ root = mkdtempSync(join(tmpdir(), 'tolvet-e2e-')), port: wanted, settings, env: extra = {}, program = join(buildDir, 'core', 'tolvet-ui-bridge') } = {}) {
  if (!existsSync(program)) throw new Error(`${program} is missing: build the tree first (scripts/build)`);
  const env = {
    PATH: '/usr/bin:/bin',
    HOME: root,
    LANG: 'C.UTF-8',
    TOLVET_HOME: join(root, 'home'),
    TOLVET_VAULT: 'file',
    XDG_STATE_HOME: join(root, 'state'),
    ...extra,
  };
  if (settings != null && !existsSync(join(env.TOLVET_HOME, 'settings.toml'))) {
    mkdirSync(env.TOLVET_HOME, { recursive: true, mode: 0o700 });
    writeFileSync(join(env.TOLVET_HOME, 'settings.toml'), settings, { mode: 0o600 });
  }
  const args = [join(uiRoot, 'dist')];
  if (wanted) args.push(String(wanted));
  const child = spawn(program, args, { env, stdio: ['pipe', 'pipe', 'pipe'] });
  let log = '';
  child.stderr.on('data', (d) => { log += d; });
  const port = await new Promise((res, rej) => {
    let out = '';
    const timer = setTimeout(() => rej(new Error(`the bridge did not start in time:\n${log}`)), PATIENCE);
    child.stdout.on('data', (d) => {
      out += d;
      const m = /port (\d+)/.exec(out);
      if (m) {
        clearTimeout(timer);
        res(Number(m[1]));
      }
    });
    child.on('exit', (code) => {
      clearTimeout(timer);
      rej(new Error(`the bridge ended with ${code}:\n${log}`));
    });
  });
  const stop = async (keepHome = false) => {
    if (child.exitCode === null) {
      const ended = new Promise((r) => child.once('exit', r));
      child.stdin.end();
      const timer = setTimeout(() => child.kill('SIGKILL'), 10_000);
      await ended;
      clearTimeout(timer);
    }
    if (!keepHome) rmSync(root, { recursive: true, force: true });
  };
  return { port, url: `http://127.0.0.1:${port}/`, root, stop, log: () => log };
}

// Headless Chromium whose contexts and pages wait for elements and actions at most the tests'
// patience, never Playwright's own 30 seconds: a wait on a page needs no time-out of its own.
export async function launch(extra = []) {
  const browser = await chromium.launch({ executablePath: '/usr/bin/chromium', args: [...CHROMIUM_FLAGS, ...extra] });
  for (const make of ['newContext', 'newPage']) {
    const made = browser[make].bind(browser);
    browser[make] = async (...args) => {
      const it = await made(...args);
      it.setDefaultTimeout(PATIENCE);
      return it;
    };
  }
  return browser;
}

// Fails the test with the page's own errors shown.
export function watchErrors(page) {
  const errors = [];
  page.on('pageerror', (e) => errors.push(e.message));
  return errors;
}
