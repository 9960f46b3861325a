import { act } from 'react';
import { beforeEach, describe, expect, it, vi } from 'vitest';

const client = vi.hoisted(() => ({ request: vi.fn(), onMac: true }));

vi.mock('../../../src/client/client', async () => (await import('../support/dom')).clientModule(client));

import { useStore } from '../../../src/store/store';
import { FloatingNotices, KeptFromRunsBanner } from '../../../src/frame/cards';
import { answerByOp, button, click, freshRootEachTest, host, root } from '../support/dom';

freshRootEachTest();

const KEPT = '/home/ada/.local/share/wendle/kept-from-runs';
const TEXT =
  "Earlier versions of Wendle moved what agents' commands seemed to make among your home folders' hidden files into " +
  `${KEPT}. Wendle no longer moves anything, and leaves that folder as it is: look through it, and delete it when you no longer need it. I understand`;

function snapshot(over: Record<string, unknown> = {}) {
  return {
    tolvets: [{ id: 1, name: 'Elm' }], current_tolvet: 1, agents: [], petitions: [], settings: { theme: 'ledger' },
    recovered_from: null, kept_from_runs: null, ...over,
  } as any;
}

const banner = () => host.querySelector('[data-notice="kept-from-runs"]');

describe('the notice of the folder kept from earlier runs', () => {
  const sent: unknown[] = [];
  let after = snapshot();
  beforeEach(() => {
    sent.length = 0;
    after = snapshot();
    useStore.setState({ snap: null, toast: null });
    answerByOp(client.request, sent, () => ({ dismiss_kept_from_runs: () => ({ ok: true }), snapshot: () => after }));
  });

  it('says where the folder is, and nothing without one', () => {
    useStore.setState({ snap: snapshot() });
    act(() => root.render(<KeptFromRunsBanner />));
    expect(host.innerHTML).toBe('');

    act(() => useStore.setState({ snap: snapshot({ kept_from_runs: KEPT }) }));
    expect(banner()?.getAttribute('role')).toBe('alert');
    expect(banner()!.querySelector('.label')!.textContent).toBe('Kept from earlier runs');
    expect(banner()!.textContent).toBe(`Kept from earlier runs${TEXT}`);
  });

  it('"I understand" dismisses it and takes a fresh snapshot, which no longer has it', async () => {
    useStore.setState({ snap: snapshot({ kept_from_runs: KEPT }) });
    act(() => root.render(<KeptFromRunsBanner />));
    await click(button('I understand'));
    expect(sent).toEqual([{ op: 'dismiss_kept_from_runs' }, { op: 'snapshot' }]);
    expect(banner()).toBeNull();
  });

  it('stays, with the refusal shown, when the dismissal fails', async () => {
    answerByOp(client.request, sent, () => ({}));
    useStore.setState({ snap: snapshot({ kept_from_runs: KEPT }) });
    act(() => root.render(<KeptFromRunsBanner />));
    await click(button('I understand'));
    expect(sent).toEqual([{ op: 'dismiss_kept_from_runs' }]);
    expect(useStore.getState().toast).toBe('dismiss_kept_from_runs is not available yet');
    expect(banner()).not.toBeNull();
  });

  it('floats over the village beside the recovery notice, each with its own dismissal', async () => {
    after = snapshot({ recovered_from: 'daily-2026-01-01.sqlite' });
    useStore.setState({ snap: snapshot({ recovered_from: 'daily-2026-01-01.sqlite', kept_from_runs: KEPT }) });
    act(() => root.render(<FloatingNotices />));
    const shown = () => [...host.querySelectorAll('.notices-float > [role=alert] .label')].map((l) => l.textContent);
    expect(shown()).toEqual(['Recovered from backup', 'Kept from earlier runs']);
    await click(button('I understand', banner()));
    expect(sent).toEqual([{ op: 'dismiss_kept_from_runs' }, { op: 'snapshot' }]);
    expect(shown()).toEqual(['Recovered from backup']);
  });
});
