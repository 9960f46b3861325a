import { inDesktopWindow, request } from '../client/client';
import { megabytes } from '../settings/settings';

// Opens an attachment or a workspace file: the Mac opens it in the desktop window; elsewhere the
// browser downloads it.
export async function openFile(target: { attachmentId: number } | { agentId: number; path: string }): Promise<void> {
  if (inDesktopWindow) {
    await request('attachmentId' in target
      ? { op: 'open_file', attachment_id: target.attachmentId }
      : { op: 'open_file', agent_id: target.agentId, path: target.path });
    return;
  }
  const file = await request<{ data: string; name: string }>('attachmentId' in target
    ? { op: 'attachment_file', id: target.attachmentId }
    : { op: 'workspace_file', agent_id: target.agentId, path: target.path });
  saveBytes(file.name, [Uint8Array.from(atob(file.data), (c) => c.charCodeAt(0))]);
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
