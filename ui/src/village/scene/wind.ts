// The village's animation clock: seconds of wind, water, glows and walks, advanced each frame by at
// most a tenth of a second. A page whose window holds `__wendleStill` (a number of seconds) when a
// frame is drawn shows the village at that moment and moves nothing on from frame to frame: the
// browser tests set it before the page starts, so that their reference pictures do not depend on
// how many frames a machine drew in how long. The program never sets it.

declare global {
  interface Window {
    __wendleStill?: number;
  }
}

export const windClock = { time: 0 };

function stillAt(): number | undefined {
  const at = typeof window === 'undefined' ? undefined : window.__wendleStill;
  return typeof at === 'number' ? at : undefined;
}

// Whether the village is held still.
export const heldStill = () => stillAt() !== undefined;

// Moves the clock on by a frame of `dt` seconds, or holds it at the still moment.
export function advanceWind(dt: number) {
  windClock.time = stillAt() ?? windClock.time + Math.min(dt, 0.1);
}

// The seconds a frame of `dt` seconds moves on what turns or steps from frame to frame (beams,
// sails, flocks, walks): at most a tenth, none while the village is held still.
export const frameStep = (dt: number) => (heldStill() ? 0 : Math.min(dt, 0.1));
