// Time of day: the day fraction of each mode and the shared sky state every part of the view reads.

import { Color, Vector3 } from 'three';
import { smoothstep } from './curve';

export interface SkyState {
  t: number;
  day: number;
  night: number;
  h: number;
  sunDir: Vector3;
}

export const skyState: SkyState = { t: 0.5, day: 1, night: 0, h: 1, sunDir: new Vector3(0.4, 1, 0.3).normalize() };

// The fraction of the day (0 at midnight) for a time-of-day mode at the given moment.
export function dayFraction(mode: string | undefined, now: Date): number {
  if (mode === 'day') return 0.45;
  if (mode === 'night') return 0.93;
  if (mode === 'quick') return (now.getTime() / 240000) % 1;
  return (now.getHours() + now.getMinutes() / 60 + now.getSeconds() / 3600) / 24;
}

export function skyAt(t: number, out: SkyState = { t, day: 0, night: 0, h: 0, sunDir: new Vector3() }): SkyState {
  const h = Math.sin((t - 0.25) * 2 * Math.PI);
  const a = 2 * Math.PI * t;
  out.t = t;
  out.h = h;
  out.day = smoothstep(h, -0.12, 0.3);
  out.night = 1 - smoothstep(h, -0.2, 0.08);
  out.sunDir.set(0.8 * Math.cos(a), Math.max(0.08, h), 0.6 * Math.sin(a) + 0.4).normalize();
  return out;
}

export function updateSky(mode: string | undefined, now: Date = new Date()): SkyState {
  return skyAt(dayFraction(mode, now), skyState);
}

const NIGHT = new Color('#0b1020');
const DAY = new Color('#a3c2d6');
const DUSK = new Color('#c9845c');

export function skyColour(day: number, h: number, out = new Color()): Color {
  out.copy(NIGHT).lerp(DAY, day);
  return out.lerp(DUSK, Math.max(0, 1 - 5 * Math.abs(h)) * 0.55);
}

const TOP_NIGHT = new Color('#060a16');
const TOP_DAY = new Color('#4a86cc');

export function skyTop(day: number, out = new Color()): Color {
  return out.copy(TOP_NIGHT).lerp(TOP_DAY, day);
}
