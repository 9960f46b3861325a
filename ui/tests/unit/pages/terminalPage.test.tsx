import { act } from 'react';
import { beforeEach, describe, expect, it, vi } from 'vitest';

const client = vi.hoisted(() => ({ request: vi.fn(), onMac: true }));

vi.mock('../../../src/client/client', async () => (await import('../support/dom')).clientModule(client));

import { useStore } from '../../../src/store/store';
import { clearTerminalAgent, showInTerminal } from '../../../src/common/events';
import TerminalPage from '../../../src/pages/TerminalPage';
import { freshRootEachTest, host, remount, root, settle } from '../support/dom';

freshRootEachTest();

const agents = [
  { id: 1, tolvet_id: 1, slug: 'mayor', is_mayor: true },
  { id: 2, tolvet_id: 1, slug: 'bob', is_mayor: false },
];
const chosen = () => host.querySelector<HTMLSelectElement>('select[aria-label="Whose commands"]')!.value;

async function open() {
  await act(async () => root.render(<TerminalPage />));
  await settle();
}

beforeEach(() => {
  clearTerminalAgent();
  // jsdom has neither; the emulator and its fitting only need them to exist.
  globalThis.ResizeObserver ??= class {
    observe() {}
    unobserve() {}
    disconnect() {}
  } as unknown as typeof ResizeObserver;
  window.matchMedia ??= (() => ({ matches: false, addEventListener() {}, removeEventListener() {}, addListener() {}, removeListener() {} })) as unknown as typeof window.matchMedia;
  client.request.mockReset().mockImplementation(async (req: { op: string }) => (req.op === 'terminal_log' ? [] : {}));
  useStore.setState({ snap: { current_tolvet: 1, agents, petitions: [], settings: {} } as any });
});

describe('the terminal page asked to show an agent', () => {
  it('shows the agent asked for before it mounted (the page loads on first use), once', async () => {
    showInTerminal(2);
    await open();
    expect(chosen()).toBe('2');
    expect(host.querySelector('.term-note')?.textContent).toBe("Your commands run in this agent's workspace, sandboxed: no network, no writes outside it.");
    // Opened again later from the menu, it shows every agent.
    remount();
    await open();
    expect(chosen()).toBe('');
  });

  it('follows the request while it is open, and does not keep it for the next opening', async () => {
    await open();
    expect(chosen()).toBe('');
    act(() => showInTerminal(1));
    expect(chosen()).toBe('1');
    remount();
    await open();
    expect(chosen()).toBe('');
  });
});
