// Saving a captured picture or clip: through the phone app's share sheet, else through the engine
// into the Downloads folder, else the browser's file sharing, else a download.

import { env, request, shellInvoke } from '../../client/client';
import { captureFileName } from './capture';

// Standard base64 of the bytes, in chunks so large files do not overflow the argument list.
export function toBase64(bytes: Uint8Array): string {
  let text = '';
  for (let i = 0; i < bytes.length; i += 0x8000) text += String.fromCharCode(...bytes.subarray(i, i + 0x8000));
  return btoa(text);
}

// Where the engine put the file, for the toast: "Downloads" for a folder of that name, else the
// whole folder (the user's settings may name another).
export function savedWhere(path: string | null | undefined): string {
  const cut = path ? path.lastIndexOf('/') : -1;
  if (!path || cut < 0) return 'Downloads';
  const folder = path.slice(0, cut) || '/';
  return folder.slice(folder.lastIndexOf('/') + 1) === 'Downloads' ? 'Downloads' : folder;
}

export interface SaveWays {
  inPhoneApp: boolean;
  phoneShare: (name: string, data: string) => Promise<unknown>;
  engineSave: (name: string, ext: string, data: string) => Promise<{ file?: string | null; path?: string | null }>;
  canShare: (file: File) => boolean;
  share: (file: File) => Promise<void>;
  download: (blob: Blob, name: string) => void;
  now: () => Date;
}

// Saves the file and answers the toast to show ("" when there is none to show).
export async function saveCapture(blob: Blob, ext: string, village: string, ways: SaveWays = browserWays()): Promise<string> {
  const name = captureFileName(village, ext, ways.now());
  const data = toBase64(new Uint8Array(await blob.arrayBuffer()));
  if (ways.inPhoneApp) {
    await ways.phoneShare(name, data);
    return '';
  }
  try {
    const answer = await ways.engineSave(village, ext, data);
    return `Saved ${answer.file ?? name} to ${savedWhere(answer.path)}.`;
  } catch {
    // The engine could not save it here (a phone, a plain browser): share or download it instead.
  }
  const file = new File([blob], name, { type: blob.type });
  if (ways.canShare(file)) {
    await ways.share(file);
    return '';
  }
  ways.download(blob, name);
  return `Saved ${name}.`;
}

function browserWays(): SaveWays {
  const nav = typeof navigator !== 'undefined' ? navigator : null;
  return {
    inPhoneApp: env.inPhoneApp,
    phoneShare: (name, data) => shellInvoke('plugin:tolvet-push|share', { name, data }),
    engineSave: (name, ext, data) => request({ op: 'save_share', name, ext, data }),
    canShare: (file) => !!nav?.share && !!nav.canShare && nav.canShare({ files: [file] }),
    share: (file) => nav!.share({ files: [file] }),
    download: (blob, name) => {
      const url = URL.createObjectURL(blob);
      const a = document.createElement('a');
      a.href = url;
      a.download = name;
      document.body.appendChild(a);
      a.click();
      a.remove();
      setTimeout(() => URL.revokeObjectURL(url), 10_000);
    },
    now: () => new Date(),
  };
}
