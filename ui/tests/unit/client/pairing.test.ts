import { describe, expect, it } from 'vitest';
import { deviceLabel } from '../../../src/client/device';
import { NOT_A_CODE, TYPE_BOTH, readPairingLink, readTypedPairing } from '../../../src/client/pairlink';
import { isIslandSeed } from '../../../src/village/world/land';

describe('pairing links', () => {
  it.each([
    ['https://wendle.app/p#u=https://mac.phone.example.net&pair=ABCD-2345', { server: 'https://mac.phone.example.net', code: 'ABCD-2345' }],
    ['https://wendle.app/p#u=http://mac.example.net&pair=ABCD-2345', { error: NOT_A_CODE }],
    ['https://wendle.app/p#u=https://mac&pair=ABCD-2345', { error: NOT_A_CODE }],
    ['https://wendle.app/p#u=https://mac.example.net/extra&pair=ABCD-2345', { error: NOT_A_CODE }],
    ['https://mac.example.net/some/page#pair=WXYZ-6789', { server: 'https://mac.example.net', code: 'WXYZ-6789' }],
    ['http://mac.example.net/#pair=WXYZ-6789', { error: NOT_A_CODE }],
    ['no link at all', { error: NOT_A_CODE }],
  ])('%s', (text, result) => {
    expect(readPairingLink(text)).toEqual(result);
  });
});

describe('typed pairing', () => {
  it.each([
    ['mac.example.net', 'ABCD 2345', { server: 'https://mac.example.net', code: 'ABCD2345' }],
    ['http://127.0.0.1:7777/', 'ABCD-2345', { server: 'http://127.0.0.1:7777', code: 'ABCD2345' }],
    ['http://localhost', 'abcd2345', { server: 'http://localhost', code: 'abcd2345' }],
    ['http://mac.example.net', 'ABCD2345', { error: TYPE_BOTH }],
    ['https://mac.example.net', 'ABCD234', { error: TYPE_BOTH }],
    ['', 'ABCD2345', { error: TYPE_BOTH }],
  ])('%s and %s', (address, code, result) => {
    expect(readTypedPairing(address, code)).toEqual(result);
  });
});

describe('device names', () => {
  const safariIPhone = 'Mozilla/5.0 (iPhone; CPU iPhone OS 17_0 like Mac OS X) AppleWebKit/605.1.15 Version/17.0 Mobile/15E148 Safari/604.1';
  it.each([
    [safariIPhone, false, 'iPhone (Safari)'],
    [safariIPhone, true, 'iPhone (home screen)'],
    ['Mozilla/5.0 (Linux; Android 14) AppleWebKit/537.36 Chrome/120 Mobile Safari/537.36', false, 'Android phone (Chrome)'],
    ['Mozilla/5.0 (Macintosh; Intel Mac OS X 14_0) Gecko/20100101 Firefox/121.0', false, 'Mac (Firefox)'],
    ['curl/8', false, 'Browser'],
  ])('%s', (ua, home, label) => {
    expect(deviceLabel(ua, home)).toBe(label);
  });
});

describe('land style', () => {
  it('a missing seed is never an island, and about a third of seeds are', () => {
    expect(isIslandSeed(0)).toBe(false);
    expect(isIslandSeed(null)).toBe(false);
    expect(isIslandSeed(1)).toBe(true);
    expect(isIslandSeed(2)).toBe(false);
    let islands = 0;
    for (let s = 1; s <= 3000; s++) if (isIslandSeed(s)) islands++;
    expect(islands).toBeGreaterThan(800);
    expect(islands).toBeLessThan(1200);
  });
});
