// @vitest-environment node
import { describe, expect, it } from 'vitest';
import {
  fitDistance,
  glideWeight,
  PORTRAIT_POSES,
  portraitKind,
  QUILT_COLOURS,
  quiltColour,
} from '../../../../src/village/capture/portrait';

describe('the portrait fitter', () => {
  const d = (m: number) => m / (2 * Math.atan((Math.PI * 30) / 360));
  it.each([
    ['a wide canvas keeps the plain distance', 4, 1.5, 1.35 * d(4)],
    ['a square canvas', 4, 1, 1.35 * d(4)],
    ['a narrow canvas moves back by its aspect', 4, 0.5, 1.35 * d(4) * 2],
    ['a bigger subject', 12, 1.6, 1.35 * d(12)],
  ])('%s', (_name, side, aspect, want) => {
    expect(fitDistance(side, aspect)).toBeCloseTo(want, 10);
  });
  it('glides by 1 − e^(−5w) + 0.007 w and lands exactly at the end', () => {
    expect(glideWeight(0)).toBe(0);
    expect(glideWeight(0.2)).toBeCloseTo(1 - Math.exp(-1) + 0.0014, 12);
    expect(glideWeight(0.5)).toBeCloseTo(1 - Math.exp(-2.5) + 0.0035, 12);
    expect(glideWeight(1)).toBe(1);
    expect(glideWeight(3)).toBe(1);
  });
});

describe('fixed poses and subjects', () => {
  it('keeps the lighthouse and the grain patch at their own poses', () => {
    expect(PORTRAIT_POSES).toEqual({
      lighthouse: { at: [21, 13, 26], look: [0, 6.2, 0] },
      grain_patch: { at: [6.2, 4.6, 8.4], look: [0, 0.35, 0] },
    });
  });
  it.each([
    [0, 0, false, QUILT_COLOURS[1]],
    [0, 0, true, QUILT_COLOURS[5]],
    [1, 0, false, QUILT_COLOURS[4]],
    [5, 4, false, QUILT_COLOURS[(15 + 8 + 1) % 7]],
    [5, 4, true, QUILT_COLOURS[(15 + 8 + 5) % 7]],
  ])('quilt patch column %i row %i (back %s)', (c, r, back, colour) => {
    expect(quiltColour(c, r, back)).toBe(colour);
  });
  it.each([
    ['?portrait=inn', 'inn'],
    ['?client=1&portrait=lighthouse', 'lighthouse'],
    ['?portrait=', ''],
    ['?panel=chat', null],
    ['', null],
  ])('the address %j asks for %j', (search, kind) => {
    expect(portraitKind(search)).toBe(kind);
  });
});
