// Screenshots compared with the committed references in refs/: a missing reference is written and
// fails the test once; TOLVET_UPDATE_REFS=1 rewrites them all.

import assert from 'node:assert/strict';
import { existsSync, mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import pixelmatch from 'pixelmatch';
import { PNG } from 'pngjs';
import { shotsDir } from './harness.mjs';

const refs = join(dirname(fileURLToPath(import.meta.url)), 'refs');
const update = process.env.TOLVET_UPDATE_REFS === '1';

// At most `share` of the pixels may differ by more than pixelmatch's threshold 0.15.
export function compare(name, png, share = 0.01) {
  mkdirSync(shotsDir, { recursive: true });
  writeFileSync(join(shotsDir, `${name}.png`), png);
  const ref = join(refs, `${name}.png`);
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
  if (bad > a.width * a.height * share) writeFileSync(join(shotsDir, `${name}-diff.png`), PNG.sync.write(diff));
  assert.ok(bad <= a.width * a.height * share, `${name}: ${bad} pixels differ from the reference`);
}
