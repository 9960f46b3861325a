import { inDesktopWindow, request } from '../client/client';
import { megabytes, tildeHome } from '../settings/settings';

// What the Mac answers when it opened a file: the file's name, and for a document of an agent's
// workspace the path of the private copy it opened instead.
export interface Opened { opened: string | null; copy?: string }

// How long the notice of an opened copy shows: long enough to read its path.
export const COPY_NOTICE_MS = 12_000;

// What the window says when the Mac opened a private copy: that it is one, where it is, and that
// what is saved to it stays there. Nothing for a file opened where it lies.
export function openedNotice(answer: Opened | null | undefined): string | null {
  if (!answer || typeof answer.copy !== 'string' || answer.copy === '') return null;
  const name = answer.opened || answer.copy.slice(answer.copy.lastIndexOf('/') + 1);
  return `Opened a copy of ${name}, at ${tildeHome(answer.copy)}: edits saved to it stay in the copy and don't reach the agent's file.`;
}

// Opens an attachment or a workspace file: the Mac opens it in the desktop window, and answers with
// the notice to show when it opened a copy; elsewhere the browser downloads it.
export async function openFile(target: { attachmentId: number } | { agentId: number; path: string }): Promise<string | null> {
  if (inDesktopWindow) {
    return openedNotice(await request<Opened>('attachmentId' in target
      ? { op: 'open_file', attachment_id: target.attachmentId }
      : { op: 'open_file', agent_id: target.agentId, path: target.path }));
  }
  const file = await request<{ data: string; name: string }>('attachmentId' in target
    ? { op: 'attachment_file', id: target.attachmentId }
    : { op: 'workspace_file', agent_id: target.agentId, path: target.path });
  saveBytes(file.name, [Uint8Array.from(atob(file.data), (c) => c.charCodeAt(0))]);
  return null;
}

// Hands the bytes to the browser as a download named `name`.
export function saveBytes(name: string, parts: BlobPart[]): void {
  const url = URL.createObjectURL(new Blob(parts));
  const a = document.createElement('a');
  a.href = url;
  a.download = name;
  document.body.append(a);
  a.click();
  a.remove();
  setTimeout(() => URL.revokeObjectURL(url), 60_000);
}

export function formatSize(bytes: number): string {
  if (bytes < 1024) return `${bytes} B`;
  const kb = Math.round(bytes / 1024);
  return kb < 1024 ? `${kb} KB` : megabytes(bytes);
}

export function readBase64(file: File): Promise<string> {
  return new Promise((resolve, reject) => {
    const reader = new FileReader();
    reader.onload = () => {
      const url = String(reader.result);
      resolve(url.slice(url.indexOf(',') + 1));
    };
    reader.onerror = () => reject(reader.error ?? new Error("couldn't read the file"));
    reader.readAsDataURL(file);
  });
}
