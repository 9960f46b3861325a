import { request } from '../client/client';
import type { ChatItem } from '../store/types';
import { formatSize } from './files';

// The stored message's id: the part of the item's id before the first ":".
export function messageIdOf(itemId: string): number {
  return Number(itemId.split(':')[0]);
}

// A long message the chat shows by the head of its text: the bytes shown and the whole text's.
export interface Clipped {
  shown: number;
  size: number;
}

// The head's bytes and the whole size, when the item is only the head of a longer text.
export function clippedOf(item: ChatItem): Clipped | null {
  const size = item.size;
  if (typeof size !== 'number' || !Number.isFinite(size)) return null;
  const shown = new TextEncoder().encode(item.text).length;
  return shown < size ? { shown, size } : null;
}

// The line above a clipped message, as much of it as is shown.
export function clippedNote(c: Clipped): string {
  if (c.shown >= c.size) return `This message is ${formatSize(c.size)}; all of it is shown.`;
  return `This message is ${formatSize(c.size)}; the first ${formatSize(c.shown)} are shown.`;
}

// One stretch of a message's whole text as the Mac answers it.
export interface Part {
  data: string;
  name: string;
  next: number | null;
  size: number;
}

function bytesOf(base64: string): Uint8Array<ArrayBuffer> {
  return Uint8Array.from(atob(base64), (c) => c.charCodeAt(0));
}

// The next stretch of the message after the `offset` bytes already read: its bytes and where the
// following one starts (null at the end).
export async function readPart(itemId: string, offset: number): Promise<{ bytes: Uint8Array<ArrayBuffer>; next: number | null; name: string }> {
  const part = await request<Part>({ op: 'message_part', message_id: messageIdOf(itemId), offset });
  return { bytes: bytesOf(part.data ?? ''), next: typeof part.next === 'number' ? part.next : null, name: part.name };
}

// Every stretch of the message from its start, read one after another.
export async function readWhole(itemId: string): Promise<{ parts: Uint8Array<ArrayBuffer>[]; name: string }> {
  const parts: Uint8Array<ArrayBuffer>[] = [];
  let name = `message-${messageIdOf(itemId)}.txt`;
  let offset: number | null = 0;
  while (offset !== null) {
    const part: Awaited<ReturnType<typeof readPart>> = await readPart(itemId, offset);
    parts.push(part.bytes);
    name = part.name || name;
    // A stretch that brings nothing ends the reading, whatever the answer says.
    offset = part.bytes.length > 0 ? part.next : null;
  }
  return { parts, name };
}
