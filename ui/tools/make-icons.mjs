// Draws Wendle's home-screen icons (a cottage with a red roof and a lit window on dark green hills
// at night, under a crescent moon) and writes them as 8-bit RGB PNG files into public/icons.
// Run with: node tools/make-icons.mjs

import { writeFileSync, mkdirSync } from 'node:fs';
import { deflateSync } from 'node:zlib';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';

const here = dirname(fileURLToPath(import.meta.url));
const out = join(here, '..', 'public', 'icons');

const mix = (a, b, t) => a.map((v, i) => v + (b[i] - v) * t);
const clamp = (v) => Math.max(0, Math.min(1, v));

// Colour at (x, y) in the unit square, y downwards.
function shade(x, y) {
  // Night sky, lighter near the horizon.
  let c = mix([14, 18, 38], [38, 40, 62], clamp(y / 0.7));
  // Warm glow around the window.
  const gx = x - 0.5, gy = y - 0.64;
  c = mix(c, [120, 84, 40], clamp(0.32 - Math.hypot(gx, gy)) * 0.9);
  // Small warm lights in the sky.
  for (const [sx, sy, r] of [[0.14, 0.16, 0.012], [0.3, 0.09, 0.009], [0.46, 0.2, 0.008], [0.86, 0.36, 0.01], [0.2, 0.34, 0.008], [0.6, 0.1, 0.007]]) {
    if (Math.hypot(x - sx, y - sy) < r) c = [255, 214, 140];
  }
  // Crescent moon.
  if (Math.hypot(x - 0.76, y - 0.2) < 0.1 && Math.hypot(x - 0.72, y - 0.17) >= 0.085) c = [246, 232, 190];
  // Rolling hills, the far one lighter.
  const far = 0.7 + 0.05 * Math.sin(x * 7.5 + 0.6);
  if (y > far) c = [30, 62, 40];
  const near = 0.79 + 0.05 * Math.sin(x * 5.2 + 2.4);
  if (y > near) c = [20, 46, 28];
  // Cottage walls.
  const inWall = x > 0.36 && x < 0.64 && y > 0.56 && y < 0.8;
  if (inWall) c = [214, 196, 160];
  // Red roof: a triangle over the walls.
  const roofTop = 0.38, roofBase = 0.57;
  if (y > roofTop && y < roofBase) {
    const half = 0.18 * ((y - roofTop) / (roofBase - roofTop));
    if (Math.abs(x - 0.5) < half + 0.02) c = [178, 48, 36];
  }
  // Chimney.
  if (x > 0.56 && x < 0.6 && y > 0.4 && y < 0.49) c = [120, 40, 32];
  // The lit window and the door.
  if (x > 0.41 && x < 0.49 && y > 0.62 && y < 0.7) c = (Math.abs(x - 0.45) < 0.004 || Math.abs(y - 0.66) < 0.004) ? [150, 90, 30] : [255, 200, 90];
  if (x > 0.53 && x < 0.59 && y > 0.66 && y < 0.8) c = [92, 60, 38];
  return c;
}

function png(size) {
  const ss = 4;
  const rows = [];
  for (let py = 0; py < size; py++) {
    const row = Buffer.alloc(1 + size * 3);
    row[0] = 0;
    for (let px = 0; px < size; px++) {
      let acc = [0, 0, 0];
      for (let sy = 0; sy < ss; sy++) {
        for (let sx = 0; sx < ss; sx++) {
          const c = shade((px + (sx + 0.5) / ss) / size, (py + (sy + 0.5) / ss) / size);
          acc = acc.map((v, i) => v + c[i]);
        }
      }
      for (let i = 0; i < 3; i++) row[1 + px * 3 + i] = Math.round(acc[i] / (ss * ss));
    }
    rows.push(row);
  }
  const crcTable = Array.from({ length: 256 }, (_, n) => {
    let c = n;
    for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
    return c >>> 0;
  });
  const crc = (buf) => {
    let c = 0xffffffff;
    for (const b of buf) c = crcTable[(c ^ b) & 0xff] ^ (c >>> 8);
    return (c ^ 0xffffffff) >>> 0;
  };
  const chunk = (type, data) => {
    const len = Buffer.alloc(4);
    len.writeUInt32BE(data.length);
    const body = Buffer.concat([Buffer.from(type, 'ascii'), data]);
    const sum = Buffer.alloc(4);
    sum.writeUInt32BE(crc(body));
    return Buffer.concat([len, body, sum]);
  };
  const ihdr = Buffer.alloc(13);
  ihdr.writeUInt32BE(size, 0);
  ihdr.writeUInt32BE(size, 4);
  ihdr[8] = 8; // bit depth
  ihdr[9] = 2; // RGB
  return Buffer.concat([
    Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]),
    chunk('IHDR', ihdr),
    chunk('IDAT', deflateSync(Buffer.concat(rows), { level: 9 })),
    chunk('IEND', Buffer.alloc(0)),
  ]);
}

mkdirSync(out, { recursive: true });
for (const [name, size] of [['apple-touch-icon.png', 180], ['icon-192.png', 192], ['icon-512.png', 512]]) {
  writeFileSync(join(out, name), png(size));
}
