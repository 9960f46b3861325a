// @vitest-environment node
import { afterEach, describe, expect, it, vi } from 'vitest';
import { MAKER_SITE } from '../../../../src/client/maker';
import {
  blobType,
  captionPlate,
  captureFileName,
  captureSize,
  clipFormat,
  clipTurn,
  countdown,
  localStamp,
  recordingBadge,
  stampCaption,
  STILL_MOST_MS,
  stillFailureText,
  villageName,
  type StillFailure,
} from '../../../../src/village/capture/capture';
import { afterFrame, capture, stillPicture, type ClipJob, type StillAnswer, type StillWays } from '../../../../src/village/capture/captureJob';
import { saveCapture, toBase64, type SaveWays } from '../../../../src/village/capture/saveCapture';

describe('capture size', () => {
  it.each([
    ['a canvas narrower than the limit keeps its size', 1000, 640, 2400, 1000, 640],
    ['odd sides round to even', 999, 641, 2400, 1000, 642],
    ['a wide canvas scales to the limit', 4800, 3000, 2400, 2400, 1500],
    ['a clip is at most 1920 wide', 3840, 2161, 1920, 1920, 1080],
    ['tiny sides stay at least 2', 1, 1, 2400, 2, 2],
    ['a flat canvas keeps 2 high', 4000, 1, 2400, 2400, 2],
  ])('%s', (_name, w, h, max, ew, eh) => {
    expect(captureSize(w, h, max)).toEqual({ width: ew, height: eh });
  });
});

describe('file names', () => {
  const at = new Date(2026, 2, 4, 5, 6, 7);
  it.each([
    ['Orvane', 'Wendle-Orvane-2026-03-04-050607.png'],
    ['Salt & Pepper', 'Wendle-Salt-Pepper-2026-03-04-050607.png'],
    ['  Édouard’s  wendle!', 'Wendle--Édouard-s-wendle--2026-03-04-050607.png'],
    ['Wendle', 'Wendle-Wendle-2026-03-04-050607.png'],
  ])('%j', (name, file) => {
    expect(captureFileName(name, 'png', at)).toBe(file);
  });
  it('takes the local time, as the engine names its files', () => {
    expect(localStamp(new Date(2026, 11, 31, 23, 59, 58))).toBe('2026-12-31-235958');
  });
  it.each([
    [[{ id: 1, name: 'Orvane' }, { id: 2, name: 'Saltmere' }], 2, 'Saltmere'],
    [[{ id: 1, name: 'Orvane' }], 5, 'Wendle'],
    [[{ id: 1, name: '   ' }], 1, 'Wendle'],
    [undefined, 1, 'Wendle'],
  ])('the village name of %j at %i is %j', (rows, current, name) => {
    expect(villageName(rows, current)).toBe(name);
  });
});

describe('clips', () => {
  it.each([
    ['every format', ['video/mp4;codecs=avc1', 'video/mp4', 'video/webm;codecs=vp9', 'video/webm'], 'video/mp4;codecs=avc1', 'mp4'],
    ['plain mp4', ['video/mp4', 'video/webm'], 'video/mp4', 'mp4'],
    ['webm with vp9 (Chromium)', ['video/webm;codecs=vp9', 'video/webm'], 'video/webm;codecs=vp9', 'webm'],
    ['plain webm', ['video/webm'], 'video/webm', 'webm'],
  ])('%s', (_name, supported, mime, ext) => {
    expect(clipFormat((m) => supported.includes(m))).toEqual({ mime, ext });
  });
  it('has no format without media recording or without a supported one', () => {
    expect(clipFormat(null)).toBeNull();
    expect(clipFormat(() => false)).toBeNull();
  });
  it('types the file by the format up to its first ";"', () => {
    expect(blobType('video/webm;codecs=vp9')).toBe('video/webm');
    expect(blobType('video/mp4')).toBe('video/mp4');
  });
  it.each([
    [8000, 0, 8],
    [8000, 1, 8],
    [8000, 7001, 1],
    [8000, 8000, 0],
    [8000, 9000, 0],
  ])('ends at %i, now %i: %i seconds left', (end, now, left) => {
    expect(countdown(end, now)).toBe(left);
    expect(recordingBadge(left)).toBe(`● Recording · ${left}s`);
  });
  it('turns the camera 28° over eight seconds, a long frame counting as 0.1 s', () => {
    expect(clipTurn(1 / 30) * 30 * 8).toBeCloseTo((28 * Math.PI) / 180, 10);
    expect(clipTurn(2)).toBeCloseTo(clipTurn(0.1), 12);
  });
});

// A 2D context that records what is drawn.
function fakeCanvas(width = 0, height = 0) {
  const calls: Array<[string, ...unknown[]]> = [];
  const ctx = new Proxy(
    { measureText: (t: string) => ({ width: t.length * 7 }) } as Record<string, unknown>,
    {
      get: (o, k: string) => (k in o ? o[k] : (...a: unknown[]) => calls.push([k, ...a])),
      set: (o, k: string, v) => {
        calls.push([`set ${k}`, v]);
        return true;
      },
    },
  );
  return { width, height, calls, getContext: () => ctx } as unknown as HTMLCanvasElement & { calls: typeof calls };
}

describe('the caption plate', () => {
  it('spaces the capitals of the name and names the maker\'s site from the shared constant', () => {
    const p = captionPlate('Orvane', 1800);
    expect(p.title).toBe('O R V A N E');
    expect(p.line).toBe(`made with Wendle · ${MAKER_SITE.replace('https://', '')}`);
    expect(p.scale).toBe(2);
    expect(p.margin).toBe(32);
    expect(p.titleFont).toBe('30px "IM Fell English SC", Georgia, serif');
    expect(captionPlate('x', 600).scale).toBe(1);
  });
  it('draws the canvas scaled, then the plate in the bottom right corner', () => {
    const surface = fakeCanvas(900, 600);
    const source = fakeCanvas(1800, 1200);
    stampCaption(surface, source, 'Orvane');
    const calls = surface.calls;
    expect(calls[0]).toEqual(['drawImage', source, 0, 0, 900, 600]);
    const rect = calls.find((c) => c[0] === 'fillRect')!;
    const line = `made with Wendle · ${MAKER_SITE.replace('https://', '')}`;
    const w = line.length * 7 + 24;
    expect(rect).toEqual(['fillRect', 900 - 16 - w, 600 - 16 - 50, w, 50]);
    expect(calls).toContainEqual(['set fillStyle', 'rgba(20, 18, 14, 0.72)']);
    expect(calls).toContainEqual(['set strokeStyle', 'rgba(216, 207, 184, 0.35)']);
    expect(calls).toContainEqual(['fillText', 'O R V A N E', 900 - 16 - w + 12, 600 - 16 - 50 + 21]);
    expect(calls).toContainEqual(['fillText', line, 900 - 16 - w + 12, 600 - 16 - 50 + 40]);
  });
});

describe('the capture job', () => {
  afterEach(() => {
    capture.job = null;
    capture.canvas = null;
  });
  it('skips three frames, then hands over a still at the canvas\'s even size with its caption', () => {
    capture.canvas = fakeCanvas(1001, 641);
    const resolve = vi.fn();
    capture.job = { kind: 'still', skip: 3, resolve };
    const made: HTMLCanvasElement[] = [];
    const make = () => {
      const c = fakeCanvas();
      made.push(c);
      return c;
    };
    for (let i = 0; i < 3; i++) afterFrame(0, make);
    expect(resolve).not.toHaveBeenCalled();
    afterFrame(0, make);
    expect(resolve).toHaveBeenCalledWith(made[0]);
    expect([made[0].width, made[0].height]).toEqual([1002, 642]);
    expect(capture.job).toBeNull();
    expect(afterFrame(0, make)).toBe(false);
  });
  it('starts a clip on its first frame, stamps each frame and ends eight seconds later', () => {
    capture.canvas = fakeCanvas(3000, 2000);
    const surface = fakeCanvas();
    const job: ClipJob = { kind: 'clip', skip: 0, surface, end: 0, started: false, start: vi.fn(), done: vi.fn() };
    capture.job = job;
    afterFrame(1000, fakeCanvas);
    expect(job.start).toHaveBeenCalledOnce();
    expect([surface.width, surface.height]).toEqual([1920, 1280]);
    expect(job.end).toBe(9000);
    afterFrame(5000, fakeCanvas);
    expect(job.done).not.toHaveBeenCalled();
    afterFrame(9000, fakeCanvas);
    expect(job.done).toHaveBeenCalledOnce();
    expect(capture.job).toBeNull();
    expect((surface as unknown as { calls: unknown[][] }).calls.filter((c) => c[0] === 'drawImage')).toHaveLength(3);
  });
  it('does nothing without a canvas', () => {
    const resolve = vi.fn();
    capture.job = { kind: 'still', skip: 0, resolve };
    expect(afterFrame(0, fakeCanvas)).toBe(false);
    expect(resolve).not.toHaveBeenCalled();
  });
});

// A clock, a timer and frames under the test's hand: `to(t)` runs the timers due up to t, `frame(t)`
// draws a frame at t.
function frameSource(onScreen = true) {
  let now = 0;
  const screen = { on: onScreen };
  const timers: Array<{ at: number; run: () => void; live: boolean }> = [];
  const ways: StillWays = {
    now: () => now,
    later: (run, ms) => {
      const t = { at: now + ms, run, live: true };
      timers.push(t);
      return () => {
        t.live = false;
      };
    },
    onScreen: () => screen.on,
  };
  const to = (at: number) => {
    for (;;) {
      const due = timers.filter((t) => t.live && t.at <= at).sort((a, b) => a.at - b.at)[0];
      if (!due) break;
      due.live = false;
      now = due.at;
      due.run();
    }
    now = at;
  };
  const frame = (at: number) => {
    to(at);
    afterFrame(at, () => fakeCanvas());
  };
  return { ways, to, frame, screen };
}

describe('a picture waits for its frames by the measured frame rate', () => {
  afterEach(() => {
    capture.job = null;
    capture.canvas = null;
    capture.drawn = [];
  });
  // Starts a picture with frames drawn `every` milliseconds before it; its answer once given.
  function start(every: number | null, onScreen = true, drawn?: number[]) {
    capture.canvas = fakeCanvas(800, 600);
    capture.drawn = drawn ?? (every == null ? [] : [-3 * every, -2 * every, -every, 0]);
    const source = frameSource(onScreen);
    const got: { answer: StillAnswer | null } = { answer: null };
    void stillPicture(source.ways).then((a) => (got.answer = a));
    return { ...source, got };
  }
  const settled = () => new Promise((r) => setTimeout(r, 0));
  const outcome = (a: StillAnswer | null) => (a == null ? 'waiting' : 'failed' in a ? a.failed : 'picture');

  it.each([
    ['a quick renderer', 16],
    ['a renderer at one frame in two seconds', 2000],
    ['a renderer at one frame in seven seconds', 7000],
  ])('%s gets its picture after four frames', async (_name, every) => {
    const s = start(every);
    for (let k = 1; k <= 3; k++) {
      s.frame(k * every);
      await settled();
      expect(outcome(s.got.answer)).toBe('waiting');
    }
    s.frame(4 * every);
    await settled();
    expect(outcome(s.got.answer)).toBe('picture');
    expect(capture.job).toBeNull();
  });

  it('takes frames from before a long pause (the page hidden, the clock moved on) at their usual rate', async () => {
    const s = start(16, true, [-3_600_048, -3_600_032, -3_600_016, -16, 0]);
    await settled();
    expect(outcome(s.got.answer)).toBe('waiting');
    for (const t of [16, 32, 48, 64]) s.frame(t);
    await settled();
    expect(outcome(s.got.answer)).toBe('picture');
  });

  const ON_SCREEN = "Keep the village on screen while it's captured, then try again.";
  const TOO_SLOW = "Couldn't take the picture: drawing is too slow here. A smaller window draws faster.";
  type Source = ReturnType<typeof start>;
  // A picture with frames drawn `every` milliseconds before it, on screen or not; what happens while it
  // still waits (null: it gives up at once), then what makes it give up; why, and what the share menu says.
  const giveUps: Array<[string, number, boolean, ((s: Source) => void) | null, (s: Source) => void, StillFailure, string]> = [
    ['on a village off screen after three seconds', 16, false, (s) => s.to(2999), (s) => s.to(3000), 'offscreen', ON_SCREEN],
    ['at once when twice the time of its frames at the measured rate would pass the most it waits', 10_000, true, null, () => {}, 'slow', TOO_SLOW],
    // One frame in nine seconds: four, twice over, would pass the most it waits.
    ['as too slow when drawing slows down while it waits', 16, true, (s) => s.to(5000), (s) => s.frame(9000), 'slow', TOO_SLOW],
    ['within the most it waits, on a village on screen that stops drawing', 16, true, () => {}, (s) => s.to(STILL_MOST_MS), 'slow', TOO_SLOW],
    ['off screen when the village is hidden during a slow wait', 2000, true, (s) => s.frame(2000), (s) => {
      s.screen.on = false;
      s.to(STILL_MOST_MS);
    }, 'offscreen', ON_SCREEN],
  ];

  it.each(giveUps)('gives up %s', async (_name, every, onScreen, meanwhile, then, failed, said) => {
    const s = start(every, onScreen);
    if (meanwhile) {
      meanwhile(s);
      await settled();
      expect(outcome(s.got.answer)).toBe('waiting');
    }
    then(s);
    await settled();
    expect(outcome(s.got.answer)).toBe(failed);
    expect(stillFailureText(failed)).toBe(said);
    expect(capture.job).toBeNull();
    // A frame after that takes no picture.
    s.frame(STILL_MOST_MS + 10);
    await settled();
    expect(outcome(s.got.answer)).toBe(failed);
  });
});

describe('saving', () => {
  const at = new Date(2026, 0, 2, 3, 4, 5);
  const blob = new Blob([new Uint8Array([137, 80, 78, 71])], { type: 'image/png' });
  const ways = (over: Partial<SaveWays>): SaveWays & { log: string[] } => {
    const log: string[] = [];
    return {
      log,
      inPhoneApp: false,
      phoneShare: async (name, data) => log.push(`phone ${name} ${data}`),
      engineSave: async (name, ext) => {
        log.push(`engine ${name} ${ext}`);
        return { file: `Wendle-${name}-x.${ext}` };
      },
      canShare: () => true,
      share: async (file) => {
        log.push(`share ${file.name}`);
      },
      download: (_b, name) => log.push(`download ${name}`),
      now: () => at,
      ...over,
    };
  };
  it('goes through the phone app\'s share sheet inside the phone app, with nothing to toast', async () => {
    const w = ways({ inPhoneApp: true });
    expect(await saveCapture(blob, 'png', 'Orvane', w)).toBe('');
    expect(w.log).toEqual(['phone Wendle-Orvane-2026-01-02-030405.png iVBORw==']);
  });
  it('saves through the engine into Downloads', async () => {
    const w = ways({});
    expect(await saveCapture(blob, 'png', 'Orvane', w)).toBe('Saved Wendle-Orvane-x.png to Downloads.');
    expect(w.log).toEqual(['engine Orvane png']);
  });
  it('says which folder the engine saved into', async () => {
    const cases: Array<[string | null, string]> = [
      ['/home/ann/Downloads/Wendle-Orvane-x.png', 'Downloads'],
      ['/home/ann/Téléchargements/Wendle-Orvane-x.png', '/home/ann/Téléchargements'],
      ['/srv/Downloads-old/Wendle-Orvane-x.png', '/srv/Downloads-old'],
      ['/Wendle-Orvane-x.png', '/'],
      [null, 'Downloads'],
    ];
    for (const [path, where] of cases) {
      const w = ways({ engineSave: async () => ({ file: 'Wendle-Orvane-x.png', path }) });
      expect(await saveCapture(blob, 'png', 'Orvane', w)).toBe(`Saved Wendle-Orvane-x.png to ${where}.`);
    }
  });
  it('falls back to the browser\'s sharing when the engine fails, silently', async () => {
    const w = ways({ engineSave: async () => Promise.reject(new Error('no')) });
    expect(await saveCapture(blob, 'webm', 'Orvane', w)).toBe('');
    expect(w.log).toEqual(['share Wendle-Orvane-2026-01-02-030405.webm']);
  });
  it('else offers a download under its file name', async () => {
    const w = ways({ engineSave: async () => Promise.reject(new Error('no')), canShare: () => false });
    expect(await saveCapture(blob, 'png', 'Salt & Pepper', w)).toBe('Saved Wendle-Salt-Pepper-2026-01-02-030405.png.');
    expect(w.log).toEqual(['download Wendle-Salt-Pepper-2026-01-02-030405.png']);
  });
  it('encodes large files in standard base64', () => {
    const bytes = new Uint8Array(100_000).map((_, i) => (i * 7) % 256);
    let text = '';
    for (const b of bytes) text += String.fromCharCode(b);
    expect(toBase64(bytes)).toBe(btoa(text));
    expect(toBase64(new Uint8Array([0xfb, 0xff]))).toBe('+/8=');
  });
});
