// Sharing the village from the Share menu, against the real program in headless Chromium: a picture
// is saved by the engine into the Downloads folder that user-dirs.dirs names, with the caption
// plate in its corner; an 8-second clip records in the browser's first format, and WebM where MP4
// cannot be recorded; a window without media recording says so.

import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { mkdirSync, readdirSync, readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { PNG } from 'pngjs';
import { PATIENCE, launch, startProgram, watchErrors } from './harness.mjs';
import { macRequest } from './helpers.mjs';

const HELD = new Date('2026-06-01T12:00:00Z');

let program;
let browser;
let shares;

before(async () => {
  const first = await startProgram();
  await first.stop(true);
  shares = join(first.root, 'Shares');
  mkdirSync(shares);
  mkdirSync(join(first.root, '.config'), { recursive: true });
  writeFileSync(join(first.root, '.config', 'user-dirs.dirs'), 'XDG_DOWNLOAD_DIR="$HOME/Shares"\n');
  program = await startProgram({ root: first.root });
  browser = await launch(['--use-gl=angle', '--use-angle=swiftshader', '--enable-unsafe-swiftshader']);
});

after(async () => {
  await browser?.close();
  await program?.stop();
});

async function openVillage(init) {
  const page = await browser.newPage({ viewport: { width: 800, height: 520 } });
  await page.addInitScript(() => {
    localStorage.setItem('wendle-connect-dismissed', '1');
    // The guide and the shop stay out of the pictures of the village.
    localStorage.setItem('wendle-tutorial-seen', '1');
    localStorage.setItem('wendle-shop', 'closed');
  });
  if (init) await page.addInitScript(init);
  await page.clock.install({ time: HELD });
  const errors = watchErrors(page);
  await page.goto(program.url);
  await page.getByRole('tab', { name: 'VILLAGE' }).click();
  await page.locator('.village-stage[data-frame="1"]').waitFor();
  return { page, errors };
}

// The first file in Downloads that `wanted` accepts (an extension or a test).
async function waitForFile(wanted, timeout) {
  const ok = typeof wanted === 'string' ? (f) => f.endsWith(`.${wanted}`) : wanted;
  for (const end = Date.now() + timeout; Date.now() < end; await new Promise((r) => setTimeout(r, 250))) {
    const found = readdirSync(shares).filter(ok);
    if (found.length) return found[0];
  }
  assert.fail(`no such file in Downloads: ${readdirSync(shares).join(', ')}`);
}

test('a picture lands in Downloads with the caption plate; a clip records MP4 or WebM', async () => {
  const { page, errors } = await openVillage();
  const snap = await macRequest(page, { op: 'snapshot' });
  const name = snap.tolvets.find((t) => t.id === snap.current_tolvet).name;

  // The picture: with the clock held, the skipped frames and the still come in a few held steps.
  await page.clock.pauseAt(new Date(HELD.getTime() + 3_600_000));
  const open = page.locator('button.share-open');
  assert.equal(await open.getAttribute('title'), 'Share a picture or clip of your village');
  await open.dispatchEvent('click');
  assert.deepEqual(await page.locator('.share-menu button').allTextContents(), ['A picture', 'An 8-second clip']);
  await page.locator('.share-menu button', { hasText: 'A picture' }).dispatchEvent('click');
  assert.equal(await page.locator('.share-menu').count(), 0);
  await page.clock.runFor(300);
  const file = await waitForFile('png', PATIENCE);
  const slug = name.replace(/[^\p{L}\p{N}]+/gu, '-');
  // The engine names the file: its slug of the name (in lower case) and its own local time.
  assert.match(file, new RegExp(`^Wendle-${slug}-\\d{4}-\\d{2}-\\d{2}-\\d{6}\\.png$`, 'i'));
  // The folder the user's settings name is not called Downloads: the toast says which it is.
  await page.locator('.toast', { hasText: `Saved ${file} to ${shares}.` }).waitFor();

  const png = PNG.sync.read(readFileSync(join(shares, file)));
  const canvasSize = await page.locator('.village-stage canvas').evaluate((c) => [c.width, c.height]);
  assert.deepEqual([png.width, png.height], canvasSize.map((v) => Math.max(2, Math.round(v / 2) * 2)));
  const at = (x, y) => Array.from(png.data.subarray((y * png.width + x) * 4, (y * png.width + x) * 4 + 3));
  // Inside the plate's bottom right corner (16 px from the edges) the dark fill covers the scene;
  // just outside it the scene shows.
  const inside = at(png.width - 20, png.height - 19);
  for (const v of inside) assert.ok(v < 90, `the plate's pixel ${inside} is dark`);
  const outside = at(png.width - 6, png.height - 6);
  assert.ok(outside.reduce((a, b) => a + b) > inside.reduce((a, b) => a + b) + 60, `the scene ${outside} shows outside the plate ${inside}`);

  // The clip runs on the real clock: eight seconds of recording while the camera turns. It takes
  // the first format the browser records (this Chromium records MP4 with H.264, an older one WebM).
  await page.clock.resume();
  const recordClip = async () => {
    const before = new Set(readdirSync(shares));
    await open.dispatchEvent('click');
    await page.locator('.share-menu button', { hasText: 'An 8-second clip' }).dispatchEvent('click');
    const badge = page.locator('.share-rec');
    await badge.waitFor();
    assert.match(await badge.textContent(), /^● Recording · [1-8]s$/);
    // Only one job at a time: no Share button while it records.
    assert.equal(await open.count(), 0);
    const clip = await waitForFile((f) => !before.has(f) && /\.(mp4|webm)$/.test(f), PATIENCE);
    await badge.waitFor({ state: 'detached' });
    return clip;
  };
  const first = await recordClip();
  const mp4 = await page.evaluate(() => MediaRecorder.isTypeSupported('video/mp4;codecs=avc1') || MediaRecorder.isTypeSupported('video/mp4'));
  assert.match(first, new RegExp(`^Wendle-${slug}-\\d{4}-\\d{2}-\\d{2}-\\d{6}\\.${mp4 ? 'mp4' : 'webm'}$`, 'i'));
  const magic = (file) => readFileSync(join(shares, file));
  const isMp4 = (b) => b.subarray(4, 8).toString('latin1') === 'ftyp';
  const isWebm = (b) => b[0] === 0x1a && b[1] === 0x45 && b[2] === 0xdf && b[3] === 0xa3;
  assert.ok(mp4 ? isMp4(magic(first)) : isWebm(magic(first)), `${first} is what its name says`);
  assert.ok(magic(first).length > 1000, 'the clip holds frames');
  // Where MP4 cannot be recorded the clip is WebM.
  await page.evaluate(() => {
    const supported = MediaRecorder.isTypeSupported.bind(MediaRecorder);
    MediaRecorder.isTypeSupported = (m) => !m.startsWith('video/mp4') && supported(m);
  });
  const second = await recordClip();
  assert.match(second, /\.webm$/);
  assert.ok(isWebm(magic(second)), `${second} is a WebM (EBML) file`);
  assert.ok(magic(second).length > 1000, 'the WebM clip holds frames');
  assert.deepEqual(errors, []);
  await page.close();
});

test('a window without media recording offers a picture instead', async () => {
  const { page, errors } = await openVillage(() => {
    delete window.MediaRecorder;
  });
  await page.locator('button.share-open').dispatchEvent('click');
  await page.locator('.share-menu button', { hasText: 'An 8-second clip' }).dispatchEvent('click');
  await page.locator('.toast', { hasText: "This window can't record video; take a picture instead." }).waitFor();
  assert.equal(await page.locator('.share-rec').count(), 0);
  assert.deepEqual(errors, []);
  await page.close();
});
