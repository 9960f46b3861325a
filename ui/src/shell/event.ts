// The page side of the webview shell's events, loaded on demand.

import { internals } from './core';

export async function listen(event: string, handler: (payload: unknown) => void): Promise<() => void> {
  return await internals().listen(event, handler);
}
