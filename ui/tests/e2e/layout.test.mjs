// What lies over what on the village stage, in headless Chromium against the real program on the
// rehearsal model: the open shop leaves the Share button free, the placement hint stands beside the
// open shop, the LIBRARY tag and the budget meter's words keep apart, and the meter's words are
// readable by day; and a file sent with a message shows in the chat's Attachments row at once.

import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { mkdirSync } from 'node:fs';
import { join } from 'node:path';
import { launch, shotsDir, startProgram, watchErrors } from './harness.mjs';
import { lookAt, macRequest, openHeldPage } from './helpers.mjs';

const HELD = new Date('2026-06-01T12:00:00Z');
// The camera positions to look from: over the green from the south, close by, low, and from beyond
// the library board (north-west of the meter) at three heights, where the board's tag comes in line
// with the meter's words.
const VIEWS = {
  over: [0, 85, 55, 0, 0, 4],
  close: [0, 30, 40, 0, 0, 0],
  low: [0, 14, 30, 0, 2, 0],
  beyond24: [-37.7, 20.3, -25.8, 0, 0, 0],
  beyond30: [-35.7, 25.0, -24.5, 0, 0, 0],
  beyond36: [-33.4, 29.4, -22.9, 0, 0, 0],
};

let program;
let browser;

before(async () => {
  program = await startProgram();
  browser = await launch(['--use-gl=angle', '--use-angle=swiftshader', '--enable-unsafe-swiftshader']);
  mkdirSync(shotsDir, { recursive: true });
});

after(async () => {
  await browser?.close();
  await program?.stop();
});

async function openVillage({ width = 1000, height = 640, shop = 'open' } = {}) {
  const { page, errors } = await openHeldPage(browser, program.url, HELD, { width, height, shop });
  await page.getByRole('tab', { name: 'VILLAGE' }).click();
  await page.locator('.village-stage[data-frame="1"]').waitFor();
  return { page, errors };
}

// Holds the clock (each look a second after the one before) and puts the camera in place.
const look = (page, at, step = 0) => lookAt(page, at, new Date(HELD.getTime() + 3_600_000 + step * 1000));

const box = (locator) => locator.evaluate((el) => {
  const r = el.getBoundingClientRect();
  return { left: r.left, top: r.top, right: r.right, bottom: r.bottom };
});

function apart(a, b, what) {
  const overlap = a.left < b.right && b.left < a.right && a.top < b.bottom && b.top < a.bottom;
  assert.ok(!overlap, `${what} overlap: ${JSON.stringify(a)} and ${JSON.stringify(b)}`);
}

// The element a click at the middle of the locator's box reaches.
const onTop = (locator) => locator.evaluate((el) => {
  const r = el.getBoundingClientRect();
  const hit = document.elementFromPoint((r.left + r.right) / 2, (r.top + r.bottom) / 2);
  return hit === el || el.contains(hit);
});

test('the open shop leaves the Share button free, and the placement hint stands beside it', async () => {
  for (const [width, height] of [[1000, 640], [1440, 900]]) {
    const { page, errors } = await openVillage({ width, height });
    const shop = page.locator('section.shop');
    await shop.waitFor();
    const share = page.locator('button.share-open');
    apart(await box(share), await box(shop), `at ${width}: the Share button and the shop`);
    assert.ok(await onTop(share), `at ${width}: the Share button can be pressed`);

    // A chosen building waits for its spot: the hint asks for one while the shop stays open.
    await macRequest(page, { op: 'choose_construction', thing: 'quarry' });
    const hint = page.locator('.placement-hint', { hasText: 'Choose a clear spot for the quarry' });
    await hint.waitFor();
    await page.screenshot({ path: join(shotsDir, `layout-placing-${width}.png`) });
    apart(await box(hint), await box(shop.locator('.shop-head')), `at ${width}: the placement hint and the shop's header`);
    apart(await box(hint), await box(shop), `at ${width}: the placement hint and the shop`);
    assert.ok(await onTop(hint.getByRole('button', { name: 'cancel' })), `at ${width}: the hint's cancel can be pressed`);
    // Software drawing is slow: the press is sent without waiting for still frames.
    await hint.getByRole('button', { name: 'cancel' }).dispatchEvent('click');
    await macRequest(page, { op: 'abandon_construction' });
    assert.deepEqual(errors, []);
    await page.close();
  }
});

test("the LIBRARY tag and the meter's words keep apart, and the words are readable on the grass by day", async () => {
  const page0 = await browser.newPage();
  await page0.goto(program.url + 'manifest.webmanifest');
  await macRequest(page0, { op: 'save_settings', patch: { time_of_day: 'day' } });
  await page0.close();
  const { page, errors } = await openVillage({ shop: 'closed' });
  const meter = page.locator('.meter-label');
  const library = page.locator('.nametag', { hasText: /^LIBRARY/ });
  for (const [step, [name, at]] of Object.entries(VIEWS).entries()) {
    await look(page, at, step);
    await meter.waitFor();
    await library.waitFor();
    await page.locator('.village-stage').screenshot({ path: join(shotsDir, `layout-green-${name}.png`) });
    apart(await box(meter), await box(library), `from the ${name} view: the meter's words and the LIBRARY tag`);
  }
  // The words stand on a dark tag of their own, whatever the grass behind them: contrast of at least
  // 4.5 to 1 between the letters and the tag.
  const colours = await meter.evaluate((el) => {
    const s = getComputedStyle(el);
    return { text: s.color, back: s.backgroundColor };
  });
  const rgba = (c) => c.match(/[\d.]+/g).map(Number);
  const [tr, tg, tb] = rgba(colours.text);
  const [br, bg, bb, ba = 1] = rgba(colours.back);
  assert.ok(ba >= 0.7, `the tag is nearly opaque: ${colours.back}`);
  const lum = (r, g, b) => {
    const f = (v) => ((v /= 255) <= 0.03928 ? v / 12.92 : ((v + 0.055) / 1.055) ** 2.4);
    return 0.2126 * f(r) + 0.7152 * f(g) + 0.0722 * f(b);
  };
  // The tag over the brightest grass there could be (white), as a worst case.
  const over = (c) => c * ba + 255 * (1 - ba);
  const back = lum(over(br), over(bg), over(bb));
  const text = lum(tr, tg, tb);
  const ratio = (Math.max(text, back) + 0.05) / (Math.min(text, back) + 0.05);
  assert.ok(ratio >= 4.5, `contrast ${ratio.toFixed(2)} of ${colours.text} on ${colours.back}`);
  assert.deepEqual(errors, []);
  await page.close();
});

test('a file sent with a message shows in the Attachments row at once', async () => {
  const page = await browser.newPage({ viewport: { width: 1440, height: 900 } });
  await page.addInitScript(() => {
    localStorage.setItem('wendle-connect-dismissed', '1');
    localStorage.setItem('wendle-tutorial-seen', '1');
  });
  const errors = watchErrors(page);
  await page.goto(program.url);
  const field = page.locator('.composer input[aria-label=Message]');
  await field.waitFor();
  await page.locator('.composer-to', { hasText: 'TO THE MAYOR' }).waitFor();
  await page.locator('.composer input[type=file]').setInputFiles({ name: 'harvest-notes.txt', mimeType: 'text/plain', buffer: Buffer.from('Barley by the river.\n') });
  await field.fill('have a look');
  await field.press('Enter');
  await page.locator('.entry.human', { hasText: 'have a look' }).waitFor();
  const row = page.locator('.chat-line', { hasText: 'Attachments' });
  await row.getByRole('button', { name: 'harvest-notes.txt' }).waitFor();
  assert.deepEqual(errors, []);
  await page.close();
});
