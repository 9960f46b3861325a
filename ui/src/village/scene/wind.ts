// Seconds of wind, advanced each frame by at most a tenth of a second.
export const windClock = { time: 0 };
