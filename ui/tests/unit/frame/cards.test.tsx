import { act } from 'react';
import { beforeEach, describe, expect, it, vi } from 'vitest';

const client = vi.hoisted(() => ({ request: vi.fn(), onMac: true }));

vi.mock('../../../src/client/client', async () => (await import('../support/dom')).clientModule(client));

import { useStore } from '../../../src/store/store';
import { RecoveryBanner } from '../../../src/frame/cards';
import { answerByOp, button, click, freshRootEachTest, host, root } from '../support/dom';

freshRootEachTest();

const FROM = 'daily-2026-01-01.sqlite';
const TEXT = `Wendle's data was damaged, so it was restored from ${FROM}. Anything since then is lost; the damaged copy is kept. I understand`;

function snapshot(over: Record<string, unknown> = {}) {
  return {
    tolvets: [{ id: 1, name: 'Elm' }], current_tolvet: 1, agents: [], petitions: [], settings: { theme: 'ledger' },
    recovered_from: null, ...over,
  } as any;
}

const banner = () => host.querySelector('.recovery[role=alert]');

describe('the notice that the data was restored from a backup', () => {
  const sent: unknown[] = [];
  let after = snapshot();
  beforeEach(() => {
    sent.length = 0;
    after = snapshot();
    useStore.setState({ snap: null, toast: null });
    answerByOp(client.request, sent, () => ({ dismiss_recovery: () => ({ ok: true }), snapshot: () => after }));
  });

  it('says which copy the data came from, and nothing without one', () => {
    useStore.setState({ snap: snapshot() });
    act(() => root.render(<RecoveryBanner />));
    expect(host.innerHTML).toBe('');

    act(() => useStore.setState({ snap: snapshot({ recovered_from: FROM }) }));
    expect(banner()!.querySelector('.label')!.textContent).toBe('Recovered from backup');
    expect(banner()!.textContent).toBe(`Recovered from backup${TEXT}`);
    expect(banner()!.className).toBe('recovery');
  });

  it('floats over the village when asked to, and is the only notice of its kind', () => {
    useStore.setState({ snap: snapshot({ recovered_from: FROM, kept_from_runs: '/data/kept-from-runs' }) });
    act(() => root.render(<RecoveryBanner floating />));
    expect(banner()!.className).toBe('recovery recovery-float');
    expect(host.querySelectorAll('[role=alert]')).toHaveLength(1);
    expect(host.textContent).not.toContain('kept-from-runs');
  });

  it('"I understand" dismisses it and takes a fresh snapshot, which no longer has it', async () => {
    useStore.setState({ snap: snapshot({ recovered_from: FROM }) });
    act(() => root.render(<RecoveryBanner floating />));
    await click(button('I understand'));
    expect(sent).toEqual([{ op: 'dismiss_recovery' }, { op: 'snapshot' }]);
    expect(banner()).toBeNull();
  });

  it('stays, with the refusal shown, when the dismissal fails', async () => {
    answerByOp(client.request, sent, () => ({}));
    useStore.setState({ snap: snapshot({ recovered_from: FROM }) });
    act(() => root.render(<RecoveryBanner />));
    await click(button('I understand'));
    expect(sent).toEqual([{ op: 'dismiss_recovery' }]);
    expect(useStore.getState().toast).toBe('dismiss_recovery is not available yet');
    expect(banner()).not.toBeNull();
  });
});
