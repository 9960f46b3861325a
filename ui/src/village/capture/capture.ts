// Sharing a picture or a clip of the village: sizes, the caption plate, file names, the clip
// formats a browser can record and the texts the share menu shows.

import { MAKER_SITE } from '../../client/maker';

export const CLIP_SECONDS = 8;
export const CLIP_TURN_DEGREES = 28;
export const SKIP_FRAMES = 3;
export const STILL_MAX_WIDTH = 2400;
export const CLIP_MAX_WIDTH = 1920;
export const CLIP_FPS = 30;
export const CLIP_BITS_PER_SECOND = 5_000_000;
export const RECORDER_SLICE_MS = 500;
// A picture waits for its frames at least this long, and longer as slow drawing needs (twice the
// measured time of its frames), but never past the most.
export const STILL_TIMEOUT_MS = 3000;
export const STILL_MOST_MS = 60_000;
export const STILL_SLACK = 2;
export const CLIP_GUARD_MS = 11_000;

export const TEXT = {
  keepOnScreen: "Keep the village on screen while it's captured, then try again.",
  noVideo: "This window can't record video; take a picture instead.",
  pictureFailed: "Couldn't take the picture.",
  drawingTooSlow: "Couldn't take the picture: drawing is too slow here. A smaller window draws faster.",
  savePictureFailed: "Couldn't save the picture: ",
  saveClipFailed: "Couldn't save the clip: ",
  shareTitle: 'Share a picture or clip of your village',
  picture: 'A picture',
  clip: `An ${CLIP_SECONDS}-second clip`,
};

export const recordingBadge = (seconds: number) => `● Recording · ${seconds}s`;

// Why a picture was given up: the village was off screen, or drawing too slow for its frames.
export type StillFailure = 'offscreen' | 'slow';

// What the share menu says when a picture is given up.
export function stillFailureText(failed: StillFailure): string {
  return failed === 'slow' ? TEXT.drawingTooSlow : TEXT.keepOnScreen;
}

// Sides scaled to at most `maxWidth` wide, each even and at least 2.
export function captureSize(width: number, height: number, maxWidth: number): { width: number; height: number } {
  const scale = width > 0 ? Math.min(1, maxWidth / width) : 1;
  const side = (v: number) => Math.max(2, Math.round((v * scale) / 2) * 2);
  return { width: side(width), height: side(height) };
}

// The current settlement's name, or "Wendle" without one.
export function villageName(tolvets: unknown, current: unknown): string {
  const row = Array.isArray(tolvets) ? tolvets.find((t) => t && t.id === current) : null;
  const name = typeof row?.name === 'string' ? row.name : '';
  return name.trim() ? name : 'Wendle';
}

const pad = (n: number, w = 2) => String(n).padStart(w, '0');

// The local time as the engine's saved shares name it: year-month-day-hourminutesecond.
export function localStamp(at: Date): string {
  return `${at.getFullYear()}-${pad(at.getMonth() + 1)}-${pad(at.getDate())}-${pad(at.getHours())}${pad(at.getMinutes())}${pad(at.getSeconds())}`;
}

// "Wendle-" + the name with each run of characters other than letters and digits as one hyphen,
// "-", the local time, the extension.
export function captureFileName(name: string, ext: string, at: Date): string {
  const slug = name.replace(/[^\p{L}\p{N}]+/gu, '-');
  return `Wendle-${slug}-${localStamp(at)}.${ext}`;
}

export const CLIP_FORMATS: ReadonlyArray<{ mime: string; ext: string }> = [
  { mime: 'video/mp4;codecs=avc1', ext: 'mp4' },
  { mime: 'video/mp4', ext: 'mp4' },
  { mime: 'video/webm;codecs=vp9', ext: 'webm' },
  { mime: 'video/webm', ext: 'webm' },
];

// The first format the browser can record, or null without media recording.
export function clipFormat(supports: ((mime: string) => boolean) | null): { mime: string; ext: string } | null {
  if (!supports) return null;
  return CLIP_FORMATS.find((f) => supports(f.mime)) ?? null;
}

export const blobType = (mime: string) => mime.split(';')[0];

export const countdown = (endTime: number, now: number) => Math.max(0, Math.ceil((endTime - now) / 1000));

// The camera's turn about its target for one frame of a clip.
export const clipTurn = (dt: number) => ((CLIP_TURN_DEGREES * Math.PI) / 180 / CLIP_SECONDS) * Math.min(dt, 0.1);

export interface Plate {
  scale: number;
  margin: number;
  title: string;
  line: string;
  titleFont: string;
  lineFont: string;
}

// The caption plate's texts and sizes for a surface `width` wide.
export function captionPlate(name: string, width: number): Plate {
  const s = Math.max(1, width / 900);
  return {
    scale: s,
    margin: 16 * s,
    title: [...name.toUpperCase()].join(' '),
    line: `made with Wendle · ${MAKER_SITE.replace(/^https?:\/\//, '')}`,
    titleFont: `${15 * s}px "IM Fell English SC", Georgia, serif`,
    lineFont: `italic ${14 * s}px "EB Garamond", Georgia, serif`,
  };
}

// Draws the canvas scaled onto the surface and the caption plate in its bottom right corner.
export function stampCaption(surface: HTMLCanvasElement, canvas: HTMLCanvasElement, name: string): void {
  const g = surface.getContext('2d');
  if (!g) return;
  const { width, height } = surface;
  g.drawImage(canvas, 0, 0, width, height);
  const p = captionPlate(name, width);
  const s = p.scale;
  g.font = p.titleFont;
  const titleWidth = g.measureText(p.title).width;
  g.font = p.lineFont;
  const lineWidth = g.measureText(p.line).width;
  const w = Math.max(titleWidth, lineWidth) + 24 * s;
  const h = 50 * s;
  const left = width - p.margin - w;
  const top = height - p.margin - h;
  g.fillStyle = 'rgba(20, 18, 14, 0.72)';
  g.fillRect(left, top, w, h);
  g.strokeStyle = 'rgba(216, 207, 184, 0.35)';
  g.lineWidth = s;
  g.strokeRect(left + 0.5, top + 0.5, w - 1, h - 1);
  g.fillStyle = '#efe5cc';
  g.font = p.titleFont;
  g.fillText(p.title, left + 12 * s, top + 21 * s);
  g.fillStyle = '#c8bea6';
  g.font = p.lineFont;
  g.fillText(p.line, left + 12 * s, top + 40 * s);
}
