// The Share menu over the village view: a picture of the village, or an 8-second clip in which the
// camera turns slowly round, both stamped with the village's name and saved.

import { useEffect, useRef, useState } from 'react';
import { useStore } from '../../store/store';
import {
  blobType,
  CLIP_BITS_PER_SECOND,
  CLIP_FPS,
  CLIP_GUARD_MS,
  CLIP_SECONDS,
  clipFormat,
  countdown,
  RECORDER_SLICE_MS,
  recordingBadge,
  SKIP_FRAMES,
  stillFailureText,
  TEXT,
  villageName,
} from '../capture/capture';
import { capture, stillPicture, type ClipJob, type StillWays } from '../capture/captureJob';
import { saveCapture } from '../capture/saveCapture';
import { errorText } from '../../common/errors';

const toast = (text: string) => useStore.getState().setToast(text);


function recorderFormat() {
  const MR = typeof MediaRecorder !== 'undefined' ? MediaRecorder : null;
  return clipFormat(MR ? (mime) => MR.isTypeSupported(mime) : null);
}

// Whether the village canvas is shown: the page is visible and the canvas lies in the window.
function villageOnScreen(): boolean {
  const c = capture.canvas;
  if (!c || !c.isConnected || document.visibilityState !== 'visible') return false;
  const r = c.getBoundingClientRect();
  return r.width > 0 && r.height > 0 && r.bottom > 0 && r.right > 0 && r.top < window.innerHeight && r.left < window.innerWidth;
}

const STILL_WAYS: StillWays = {
  now: () => performance.now(),
  later: (run, ms) => {
    const timer = setTimeout(run, ms);
    return () => clearTimeout(timer);
  },
  onScreen: villageOnScreen,
};

export async function takePicture(): Promise<void> {
  if (!capture.canvas || capture.job) return;
  capture.sharpen?.(3);
  const answer = await stillPicture(STILL_WAYS);
  capture.sharpen?.();
  if ('failed' in answer) {
    toast(stillFailureText(answer.failed));
    return;
  }
  const surface = answer.surface;
  const blob = await new Promise<Blob | null>((r) => surface.toBlob(r, 'image/png'));
  if (!blob) {
    toast(TEXT.pictureFailed);
    return;
  }
  try {
    const said = await saveCapture(blob, 'png', capture.name);
    if (said) toast(said);
  } catch (e) {
    toast(TEXT.savePictureFailed + errorText(e));
  }
}

export function takeClip(setLeft: (n: number | null) => void): void {
  const format = recorderFormat();
  if (!format) {
    toast(TEXT.noVideo);
    return;
  }
  if (!capture.canvas || capture.job) return;
  capture.sharpen?.(2);
  const surface = document.createElement('canvas');
  const stream = surface.captureStream(CLIP_FPS);
  const recorder = new MediaRecorder(stream, { mimeType: format.mime, videoBitsPerSecond: CLIP_BITS_PER_SECOND });
  const slices: Blob[] = [];
  recorder.ondataavailable = (e) => {
    if (e.data.size > 0) slices.push(e.data);
  };
  let timer: ReturnType<typeof setInterval> | null = null;
  const job: ClipJob = {
    kind: 'clip',
    skip: SKIP_FRAMES,
    surface,
    end: 0,
    started: false,
    start: () => {
      recorder.start(RECORDER_SLICE_MS);
      timer = setInterval(() => setLeft(countdown(job.end, performance.now())), 250);
    },
    done: () => {
      if (timer) clearInterval(timer);
      recorder.stop();
    },
  };
  recorder.onstop = async () => {
    capture.sharpen?.();
    setLeft(null);
    const blob = new Blob(slices, { type: blobType(format.mime) });
    try {
      const said = await saveCapture(blob, format.ext, capture.name);
      if (said) toast(said);
    } catch (e) {
      toast(TEXT.saveClipFailed + errorText(e));
    }
  };
  setLeft(CLIP_SECONDS);
  capture.job = job;
  setTimeout(() => {
    if (capture.job !== job) return;
    capture.job = null;
    if (job.started) {
      job.done();
      return;
    }
    capture.sharpen?.();
    setLeft(null);
    toast(TEXT.keepOnScreen);
  }, CLIP_GUARD_MS);
}

export function ShareMenu({ active }: { active: boolean }) {
  const name = useStore((s) => villageName(s.snap?.tolvets, s.snap?.current_tolvet));
  const [open, setOpen] = useState(false);
  const [left, setLeft] = useState<number | null>(null);
  const box = useRef<HTMLDivElement>(null);
  useEffect(() => {
    capture.name = name;
  }, [name]);
  useEffect(() => {
    if (!open) return;
    const away = (e: MouseEvent) => {
      if (box.current && !box.current.contains(e.target as Node)) setOpen(false);
    };
    document.addEventListener('mousedown', away);
    return () => document.removeEventListener('mousedown', away);
  }, [open]);
  if (!active) return null;
  if (left != null) {
    return (
      <div className="share-box">
        <span className="share-rec">{recordingBadge(left)}</span>
      </div>
    );
  }
  return (
    <div className="share-box" ref={box}>
      <button type="button" className="share-open" title={TEXT.shareTitle} onClick={() => setOpen((o) => !o)}>
        Share
      </button>
      {open && (
        <div className="share-menu" role="menu">
          <button
            type="button"
            role="menuitem"
            onClick={() => {
              setOpen(false);
              void takePicture();
            }}
          >
            {TEXT.picture}
          </button>
          <button
            type="button"
            role="menuitem"
            onClick={() => {
              setOpen(false);
              takeClip(setLeft);
            }}
          >
            {TEXT.clip}
          </button>
        </div>
      )}
    </div>
  );
}
