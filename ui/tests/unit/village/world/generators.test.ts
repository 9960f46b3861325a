// @vitest-environment node
import { describe, expect, it } from 'vitest';
import { cottagePalette, fnvHash, lcg, parkMiller, seededRandom } from '../../../../src/village/world/random';

const take = (r: () => number, n: number) => Array.from({ length: n }, () => r());

describe('seeded generators', () => {
  it.each([
    [1, [0.70369, 0.34689, 0.35461]],
    [42, [0.55432, 0.18348, 0.57059]],
    [-1, [0.53983, 0.82207]],
  ])('xorshift from seed %d', (seed, want) => {
    expect(take(seededRandom(seed), want.length)).toEqual(want);
  });

  it('starts a zero seed from 1', () => {
    expect(take(seededRandom(0), 5)).toEqual(take(seededRandom(1), 5));
  });

  it('Park–Miller from 1', () => {
    const got = take(parkMiller(1), 3);
    [16807 / 2147483647, 282475249 / 2147483647, 1622650073 / 2147483647].forEach((w, i) => expect(got[i]).toBeCloseTo(w, 15));
  });

  it('the linear congruential generator from 0', () => {
    expect(take(lcg(0), 3)).toEqual([49297 / 233280, 165494 / 233280, 127551 / 233280]);
  });
});

describe('fnvHash over UTF-16 code units', () => {
  it.each([
    ['', 2166136261],
    ['a', 3826002220],
    ['mayor', 4031354427],
    ['é', 1812687940],
    // a surrogate pair hashes as its two code units
    ['😀', 3409036472],
  ])('%j', (text, want) => {
    expect(fnvHash(text)).toBe(want);
  });
});

describe('cottagePalette', () => {
  it.each([
    ['mayor', '#8a5a7a', '#d4c7a8', '#a3b07e'],
    ['scribe', '#8a5a7a', '#d4c7a8', '#9d9fb8'],
  ])('%s', (slug, roof, wall, body) => {
    expect(cottagePalette(slug)).toEqual({ roof, wall, body });
  });
});
