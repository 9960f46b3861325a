// A WebSocket stand-in that a test drives by hand: it records what the page sends and delivers
// what the test says the bridge sent.

import type { SocketLike } from '../../../src/client/bridge';

export class FakeSocket implements SocketLike {
  readyState = 0;
  sent: any[] = [];
  onopen: ((ev: any) => void) | null = null;
  onmessage: ((ev: any) => void) | null = null;
  onclose: ((ev: any) => void) | null = null;
  onerror: ((ev: any) => void) | null = null;
  closeCalls = 0;

  constructor(public url: string) {}

  open(): void {
    this.readyState = 1;
    this.onopen?.({});
  }

  send(data: string): void {
    if (this.readyState === 3) throw new Error('closed');
    // A socket that is closing drops what it is given, as browsers do.
    if (this.readyState !== 1) return;
    this.sent.push(JSON.parse(data));
  }

  // The page closes: the close event comes later, when the test calls `closed()`.
  close(): void {
    this.closeCalls++;
    if (this.readyState < 2) this.readyState = 2;
  }

  closed(): void {
    this.readyState = 3;
    this.onclose?.({});
  }

  hear(msg: unknown): void {
    this.onmessage?.({ data: JSON.stringify(msg) });
  }

  requests(): any[] {
    return this.sent.filter((m) => 'req' in m);
  }
}

export function memoryStorage() {
  const map = new Map<string, string>();
  return {
    map,
    get: (k: string) => map.get(k) ?? null,
    set: (k: string, v: string) => void map.set(k, v),
    remove: (k: string) => void map.delete(k),
  };
}
