// @vitest-environment node
import { describe, expect, it } from 'vitest';
import { Color, Vector3 } from 'three';
import { easeOut, fovFor, labelLine, maxDistanceFor, modeMove, movePosition, realmMove } from '../../../../src/village/world/camera';
import { dayFraction, skyAt, skyColour } from '../../../../src/village/world/sky';
import { beamLayout, beamOpacity } from '../../../../src/village/world/beams';
import { isSmallDevice, isSoftwareRenderer } from '../../../../src/village/scene/device';

describe('field of view', () => {
  it.each([
    [1440, 900, 38],
    [900, 900, 38],
    [500, 1000, 76.75517398599195],
    [400, 1000, 85],
    [400, 0, 38],
  ])('%d × %d', (w, h, want) => {
    expect(fovFor(w, h)).toBeCloseTo(want, 9);
  });
});

describe('time of day', () => {
  const noonish = new Date(2026, 0, 1, 18, 0, 0);
  it.each([
    ['day', 0.45],
    ['night', 0.93],
    ['clock', 0.75],
    ['anything else', 0.75],
    [undefined, 0.75],
  ])('mode %s', (mode, want) => {
    expect(dayFraction(mode, noonish)).toBeCloseTo(want, 12);
  });

  it('runs a whole day every four minutes in quick mode', () => {
    expect(dayFraction('quick', new Date(240000 * 1000 + 60000))).toBeCloseTo(0.25, 12);
    expect(dayFraction('quick', new Date(240000 * 7 + 180000))).toBeCloseTo(0.75, 12);
  });

  it.each([
    // t, sun height, day, night
    [0.45, 0.9510565162951535, 1, 0],
    [0.93, -0.9048270524660196, 0, 1],
    [0.25, 0, 0.19825072886297376, 0.1982507288629738],
    [0.5, 1, 1, 0],
  ])('at %d of the day', (t, h, day, night) => {
    const s = skyAt(t);
    expect(s.h).toBeCloseTo(h, 9);
    expect(s.day).toBeCloseTo(day, 9);
    expect(s.night).toBeCloseTo(night, 9);
    expect(s.sunDir.length()).toBeCloseTo(1, 9);
    expect(s.sunDir.y).toBeGreaterThan(0);
  });

  it('turns the horizon orange at dusk and not at noon or midnight', () => {
    const night = new Color('#0b1020'), day = new Color('#a3c2d6'), dusk = new Color('#c9845c');
    expect(skyColour(1, 1).equals(day)).toBe(true);
    expect(skyColour(0, -1).equals(night)).toBe(true);
    const want = night.clone().lerp(day, 0.3).lerp(dusk, 0.55);
    const got = skyColour(0.3, 0);
    expect(got.r).toBeCloseTo(want.r, 9);
    expect(got.g).toBeCloseTo(want.g, 9);
    expect(got.b).toBeCloseTo(want.b, 9);
    expect(got.r).toBeGreaterThan(got.b);
  });

  it('draws nine beams, or five on a small device, from the same generator', () => {
    expect(beamLayout(9)).toHaveLength(9);
    expect(beamLayout(5)).toEqual(beamLayout(9).slice(0, 5));
    const b = beamLayout(1)[0];
    expect(b.a).toBeCloseTo((16420439 / 2147483647) * 2 * Math.PI, 12);
    expect(b.d).toBeCloseTo(10 + (1100411457 / 2147483647) * 46, 12);
    expect(beamOpacity(1, 0.1)).toBeCloseTo(0.4, 12);
    expect(beamOpacity(1, 0.9)).toBeCloseTo(0.17, 12);
    expect(beamOpacity(0, 0.5)).toBe(0);
  });

  it.each([
    [1440, 'Mozilla/5.0 (X11; Linux x86_64)', false],
    [699, 'Mozilla/5.0 (X11; Linux x86_64)', true],
    [1024, 'Mozilla/5.0 (iPad; CPU OS 17_0 like Mac OS X)', true],
    [1024, 'Mozilla/5.0 (Linux; Android 14)', true],
  ])('a window %d wide is small: %s', (w, ua, want) => {
    expect(isSmallDevice(w, ua)).toBe(want);
  });

  it.each([
    ['ANGLE (Google, Vulkan 1.3.0 (SwiftShader Device (Subzero) (0x0000C0DE)), SwiftShader driver)', true],
    ['Google SwiftShader', true],
    ['llvmpipe (LLVM 15.0.6, 256 bits)', true],
    ['Mesa Intel(R) UHD Graphics 620 (KBL GT2)', false],
    ['ANGLE (NVIDIA, NVIDIA GeForce RTX 3060 Direct3D11 vs_5_0 ps_5_0, D3D11)', false],
    ['Apple GPU', false],
    ['', false],
  ])('the renderer %j draws in software: %s', (name, want) => {
    expect(isSoftwareRenderer(name)).toBe(want);
  });
});

describe('camera moves', () => {
  it('eases out over the move', () => {
    expect([easeOut(0), easeOut(0.5), easeOut(1), easeOut(2)]).toEqual([0, 0.875, 1, 1]);
  });

  it('keeps the horizontal direction and lifts by the elevation', () => {
    const p = movePosition({ target: new Vector3(10, 0, 0), distance: 10, elevation: 0 }, new Vector3(0, 50, 5), new Vector3(0, 0, 0));
    expect(p.toArray().map((v) => +v.toFixed(9))).toEqual([10, 0, 10]);
    const q = movePosition({ target: new Vector3(), distance: 2, elevation: Math.PI / 2 }, new Vector3(0, 9, 0), new Vector3());
    expect(q.y).toBeCloseTo(2, 12);
  });

  it.each([
    ['one settlement', [{ x: 10, z: 20 }], [10, 20], 190],
    ['a realm of 300', [{ x: 0, z: 0 }, { x: 300, z: 100 }], [150, 50], 480],
    ['a realm of 400', [{ x: 0, z: 0 }, { x: 0, z: 400 }], [0, 200], 640],
  ])('realm of %s', (_, places, [x, z], distance) => {
    const m = realmMove(places);
    expect([m.target.x, m.target.z]).toEqual([x, z]);
    expect(m.distance).toBeCloseTo(distance, 9);
    expect(m.elevation).toBe(0.9);
    // the controls never hold the camera closer than the realm move aims
    expect(maxDistanceFor(m)).toBeGreaterThanOrEqual(m.distance);
    expect(maxDistanceFor(m)).toBeGreaterThanOrEqual(520);
  });

  it.each([
    ['tolvet', null, [100, 0, 50], 56],
    ['follow', 1, [100, 0, 50], 56], // the Mayor frames the whole settlement
    ['follow', 2, [100 - 15.658246219367172, 1, 50 - 5.202818979521935], 19],
    ['follow', 99, [100, 0, 50], 56],
    ['follow', 'library', [103.6, 0, 52.8], 26],
    ['follow', 3, [130, 1, 68], 19], // a cottage placed away from its plot is followed where it stands
  ])('%s of %s', (mode, selected, [x, y, z], distance) => {
    const agents = [
      { id: 1, plot: 0, is_mayor: true },
      { id: 2, plot: 1, is_mayor: false },
      { id: 3, plot: 2, is_mayor: false, at: { x: 30, z: 18 } },
    ];
    const m = modeMove(mode, selected, { x: 100, z: 50 }, agents, [{ x: 100, z: 50 }]);
    expect(m.target.x).toBeCloseTo(x, 9);
    expect(m.target.y).toBeCloseTo(y, 9);
    expect(m.target.z).toBeCloseTo(z, 9);
    expect(m.distance).toBe(distance);
  });

  it.each([
    [1, true, '1 cottage · you are here'],
    [0, false, '0 cottages'],
    [3, false, '3 cottages'],
  ])('labels %d', (n, here, want) => {
    expect(labelLine(n, here)).toBe(want);
  });
});
