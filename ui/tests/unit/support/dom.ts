// What the screen tests share: a stand-in for the page client, a fresh page root for each test,
// answers to requests by operation, and the steps a person takes (pressing a button, typing).

import { act } from 'react';
import { createRoot, type Root } from 'react-dom/client';
import { afterEach, beforeEach, vi, type Mock } from 'vitest';

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

// The state a test file hoists (vi.hoisted) and changes between tests.
export interface FakeClient {
  request: Mock;
  onMac: boolean;
  env?: { inShell: boolean; inPhoneApp: boolean; inDesktopWindow: boolean };
  device?: unknown;
  session?: { local: boolean; device: unknown; justPaired: boolean };
  shellInvoke?: Mock;
}

// The module that stands in for src/client/client:
//   vi.mock('../../../src/client/client', async () => (await import('../support/dom')).clientModule(client));
// `more` adds or replaces members.
export function clientModule(c: FakeClient, more: Record<string, unknown> = {}) {
  return {
    request: c.request,
    subscribe: () => () => {},
    terminalFeed: { emit() {}, on: () => () => {} },
    onTheMac: () => c.onMac,
    currentSession: () => c.session ?? { local: c.onMac, device: c.device ?? null, justPaired: false },
    get env() {
      return c.env ?? { inShell: false, inPhoneApp: false, inDesktopWindow: false };
    },
    shellInvoke: c.shellInvoke ?? (async () => null),
    ...more,
  };
}

// Answers each request with `answers()[op]`, after keeping a copy of it in `sent`; an operation
// without an answer fails as one the Mac does not know.
export function answerByOp(request: Mock, sent: unknown[], answers: () => Record<string, (req: any) => unknown>): void {
  request.mockImplementation(async (req: any) => {
    sent.push(structuredClone(req));
    const reply = answers()[req.op];
    if (!reply) throw new Error(`${req.op} is not available yet`);
    return reply(req);
  });
}

// The page root of the current test (live bindings: read them inside the tests).
export let host: HTMLDivElement;
export let root: Root;

// A fresh root in the document before each test; unmounted and removed after it, with real timers back.
export function freshRootEachTest(): void {
  beforeEach(() => {
    host = document.createElement('div');
    document.body.appendChild(host);
    root = createRoot(host);
  });
  afterEach(() => {
    act(() => root.unmount());
    host.remove();
    vi.useRealTimers();
  });
}

// Unmounts the current root and makes a fresh one on the same host, as a reload of the view would.
export function remount(): void {
  act(() => root.unmount());
  root = createRoot(host);
}

// Lets pending promise callbacks and the renders they cause run.
export async function settle(turns = 10) {
  await act(async () => {
    for (let i = 0; i < turns; i++) await Promise.resolve();
  });
}

// The buttons inside `scope`; a scope that was not found fails.
export function buttons(scope: ParentNode | null = host): HTMLButtonElement[] {
  if (!scope) throw new Error('no such element to look for buttons in');
  return [...scope.querySelectorAll('button')];
}

// The button reading exactly `label`; a missing one fails with the labels there are.
export function button(label: string, scope: ParentNode | null = host): HTMLButtonElement {
  const found = buttons(scope).find((b) => b.textContent === label);
  if (!found) throw new Error(`no button ${label}: ${buttons(scope).map((b) => b.textContent).join(', ')}`);
  return found;
}

export async function click(b: HTMLElement) {
  await act(async () => b.click());
  await settle();
}

// Sets a React-controlled field's value the way typing does (a select is chosen).
export function setValue(el: HTMLInputElement | HTMLTextAreaElement | HTMLSelectElement, value: string) {
  const proto = el instanceof HTMLSelectElement
    ? HTMLSelectElement.prototype
    : el instanceof HTMLTextAreaElement ? HTMLTextAreaElement.prototype : HTMLInputElement.prototype;
  Object.getOwnPropertyDescriptor(proto, 'value')!.set!.call(el, value);
  el.dispatchEvent(new Event(el instanceof HTMLSelectElement ? 'change' : 'input', { bubbles: true }));
}

// setValue inside act.
export function type(el: HTMLInputElement | HTMLTextAreaElement | HTMLSelectElement, value: string) {
  act(() => setValue(el, value));
}
