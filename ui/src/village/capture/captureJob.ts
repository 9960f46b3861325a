// The page's one capture job (a still picture or a clip) and the step that runs it after each drawn
// frame of the village canvas. The share menu starts jobs; the canvas's driver runs them.

import { CLIP_MAX_WIDTH, CLIP_SECONDS, captureSize, STILL_MAX_WIDTH, stampCaption } from './capture';

export interface StillJob {
  kind: 'still';
  skip: number;
  resolve: (surface: HTMLCanvasElement | null) => void;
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
};

// Runs the job after one frame has been drawn: count down the frames to skip, then hand the still
// over or stamp the clip's frame. Answers whether a job was touched.
export function afterFrame(now: number, makeSurface: () => HTMLCanvasElement): boolean {
  const job = capture.job;
  const canvas = capture.canvas;
  if (!job || !canvas) return false;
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

