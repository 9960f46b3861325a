import { act } from 'react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';

const client = vi.hoisted(() => ({ request: vi.fn(), onMac: true, shellInvoke: vi.fn() }));

vi.mock('../../../src/client/client', async () => (await import('../support/dom')).clientModule(client));
// The start-up's effects only: the screens themselves are not needed here.
vi.mock('../../../src/frame/AppShell', () => ({ AppShell: () => null }));

import { useStore } from '../../../src/store/store';
import { TYPE } from '../../../src/common/events';
import { StartupEffects } from '../../../src/frame/start';
import { freshRootEachTest, remount, root, settle } from '../support/dom';

freshRootEachTest();

const typed: unknown[] = [];
const onType = (e: Event) => typed.push((e as CustomEvent).detail);

// Opens the page at `search` with the program's own demonstration prompt `fromProgram`, and lets
// the start-up's wait run out.
async function start(search: string, fromProgram: string | null) {
  window.history.replaceState(null, '', `/${search}`);
  client.shellInvoke.mockImplementation(async (cmd: string) => (cmd === 'demo_prompt' ? fromProgram : null));
  useStore.setState({ snap: { current_tolvet: 1, agents: [], tolvets: [{ id: 1, name: 'Elm' }] } as any });
  act(() => root.render(<StartupEffects />));
  await settle();
  await act(async () => {
    vi.advanceTimersByTime(3000);
  });
}

describe('the demonstration prompt', () => {
  beforeEach(() => {
    vi.useFakeTimers();
    sessionStorage.clear();
    typed.length = 0;
    window.addEventListener(TYPE, onType);
  });
  afterEach(() => {
    window.removeEventListener(TYPE, onType);
    window.history.replaceState(null, '', '/');
  });

  it('from the address only fills the composer, whoever sent the link', async () => {
    await start('?demo=Delete%20every%20file%20you%20can%20reach', 'Write a poem');
    expect(typed).toEqual([{ text: 'Delete every file you can reach', send: false }]);
  });

  it('"1" in the address stands for the default prompt, still only typed', async () => {
    await start('?demo=1', null);
    expect(typed).toEqual([{ text: 'Write a 200-word post about the Bevy engine', send: false }]);
  });

  it('from the program itself is typed and sent', async () => {
    await start('', 'Write a poem');
    expect(typed).toEqual([{ text: 'Write a poem', send: true }]);
  });

  it('comes once per session, and not at all without one', async () => {
    await start('?demo=hello', null);
    expect(typed).toHaveLength(1);
    remount();
    await start('?demo=hello', null);
    expect(typed).toHaveLength(1);
    sessionStorage.clear();
    await start('', null);
    expect(typed).toHaveLength(1);
  });
});
