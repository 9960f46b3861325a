import { afterEach, describe, expect, it } from 'vitest';
import { advanceWind, frameStep, heldStill, windClock } from '../../../../src/village/scene/wind';

afterEach(() => {
  delete window.__wendleStill;
  windClock.time = 0;
});

describe('the village clock', () => {
  it('moves on by each frame, at most a tenth of a second at a time', () => {
    windClock.time = 5;
    advanceWind(0.016);
    advanceWind(3);
    expect(windClock.time).toBeCloseTo(5.116, 9);
    expect(heldStill()).toBe(false);
    expect(frameStep(0.05)).toBe(0.05);
    expect(frameStep(2)).toBe(0.1);
  });

  it('held still, stands at the still moment however the frames come and moves nothing on', () => {
    windClock.time = 5;
    window.__wendleStill = 30;
    for (const dt of [0.016, 0.5, 0]) {
      advanceWind(dt);
      expect(windClock.time).toBe(30);
      expect(frameStep(dt)).toBe(0);
    }
    expect(heldStill()).toBe(true);
    // Let go, it runs on from there.
    delete window.__wendleStill;
    advanceWind(0.05);
    expect(windClock.time).toBeCloseTo(30.05, 9);
  });
});
