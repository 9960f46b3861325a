// The page's one capture job (a still picture or a clip) and the step that runs it after each drawn
// frame of the village canvas. The share menu starts jobs; the canvas's driver runs them.

import {
  CLIP_MAX_WIDTH,
  CLIP_SECONDS,
  captureSize,
  SKIP_FRAMES,
  STILL_MAX_WIDTH,
  STILL_MOST_MS,
  STILL_SLACK,
  STILL_TIMEOUT_MS,
  stampCaption,
  type StillFailure,
} from './capture';

export interface StillJob {
  kind: 'still';
  skip: number;
  resolve: (surface: HTMLCanvasElement | null) => void;
  // Told the time of every frame drawn while the job waits.
  frame?: (now: number) => void;
}

export interface ClipJob {
  kind: 'clip';
  skip: number;
  surface: HTMLCanvasElement;
  end: number;
  started: boolean;
  start: () => void;
  done: () => void;
}

// One capture job per page, and what the driver offers the share menu.
export const capture = {
  job: null as StillJob | ClipJob | null,
  canvas: null as HTMLCanvasElement | null,
  name: 'Wendle',
  sharpen: null as ((level?: number) => void) | null,
  // When the last few frames were drawn (the driver's clock), for the rate a picture waits by.
  drawn: [] as number[],
};

const DRAWN_KEPT = 6;

// Runs the job after one frame has been drawn: count down the frames to skip, then hand the still
// over or stamp the clip's frame. Answers whether a job was touched.
export function afterFrame(now: number, makeSurface: () => HTMLCanvasElement): boolean {
  capture.drawn.push(now);
  if (capture.drawn.length > DRAWN_KEPT) capture.drawn.shift();
  const job = capture.job;
  const canvas = capture.canvas;
  if (!job || !canvas) return false;
  if (job.kind === 'still') job.frame?.(now);
  if (job.skip > 0) {
    job.skip--;
    return true;
  }
  if (job.kind === 'still') {
    const size = captureSize(canvas.width, canvas.height, STILL_MAX_WIDTH);
    const surface = makeSurface();
    surface.width = size.width;
    surface.height = size.height;
    stampCaption(surface, canvas, capture.name);
    capture.job = null;
    job.resolve(surface);
    return true;
  }
  if (!job.started) {
    const size = captureSize(canvas.width, canvas.height, CLIP_MAX_WIDTH);
    job.surface.width = size.width;
    job.surface.height = size.height;
    stampCaption(job.surface, canvas, capture.name);
    job.end = now + CLIP_SECONDS * 1000;
    job.started = true;
    job.start();
    return true;
  }
  stampCaption(job.surface, canvas, capture.name);
  if (now >= job.end) {
    capture.job = null;
    job.done();
  }
  return true;
}


// The usual time between the frames drawn at `times` (in order): the median of the gaps, so one long
// gap (the page hidden a while, the clock moved on) does not count as slow drawing. Null with fewer
// than two.
export function frameInterval(times: ReadonlyArray<number>): number | null {
  if (times.length < 2) return null;
  const gaps = times.slice(1).map((t, i) => t - times[i]).sort((a, b) => a - b);
  const mid = gaps.length >> 1;
  return gaps.length % 2 ? gaps[mid] : (gaps[mid - 1] + gaps[mid]) / 2;
}

// What a picture that began at `start` does at `now`, having seen `drawn` of its `need` frames:
// wait (so many milliseconds more), or give up. On screen it waits as long as its frames take at the
// measured rate (`interval` per frame), twice over, at least STILL_TIMEOUT_MS; when that wait would
// pass STILL_MOST_MS it gives up at once: drawing is too slow. Off screen no frame comes, and it gives
// up after STILL_TIMEOUT_MS.
export function stillVerdict(w: {
  start: number;
  now: number;
  need: number;
  interval: number | null;
  onScreen: boolean;
}): { wait: number } | { failed: StillFailure } {
  const elapsed = w.now - w.start;
  if (!w.onScreen) return elapsed >= STILL_TIMEOUT_MS ? { failed: 'offscreen' } : { wait: STILL_TIMEOUT_MS - elapsed };
  const limit = Math.max(STILL_TIMEOUT_MS, STILL_SLACK * w.need * (w.interval ?? 0));
  if (limit > STILL_MOST_MS || elapsed >= limit) return { failed: 'slow' };
  return { wait: limit - elapsed };
}

// The clock a picture waits by (the frames' clock), a timer, and whether the village is on screen.
export interface StillWays {
  now: () => number;
  later: (run: () => void, ms: number) => () => void;
  onScreen: () => boolean;
}

export type StillAnswer = { surface: HTMLCanvasElement } | { failed: StillFailure };

// Takes a picture of the first settled frame (after SKIP_FRAMES), waiting for the frames as long as
// the measured frame rate needs (`stillVerdict`): the rate of the frames drawn while it waits, else
// of those drawn just before.
export function stillPicture(ways: StillWays): Promise<StillAnswer> {
  return new Promise((done) => {
    const need = SKIP_FRAMES + 1;
    const start = ways.now();
    const before = [...capture.drawn];
    const seen: number[] = [];
    let cancel: (() => void) | null = null;
    const finish = (answer: StillAnswer) => {
      cancel?.();
      cancel = null;
      if (capture.job === job) capture.job = null;
      done(answer);
    };
    const judge = () => {
      cancel?.();
      cancel = null;
      if (capture.job !== job) return;
      const now = ways.now();
      // The frames drawn while it waits, else those just before; the frame being drawn has taken at
      // least the time since the last one (or since the start).
      const measured = seen.length ? frameInterval([start, ...seen]) : frameInterval(before);
      const since = seen.length ? seen[seen.length - 1] : start;
      const interval = Math.max(measured ?? 0, now - since);
      const verdict = stillVerdict({ start, now, need, interval, onScreen: ways.onScreen() });
      if ('failed' in verdict) finish(verdict);
      else cancel = ways.later(judge, verdict.wait);
    };
    const job: StillJob = {
      kind: 'still',
      skip: SKIP_FRAMES,
      resolve: (surface) => finish(surface ? { surface } : { failed: 'slow' }),
      frame: (now) => {
        seen.push(now);
        // The last frame resolves the job right after this.
        if (seen.length < need) judge();
      },
    };
    capture.job = job;
    judge();
  });
}
