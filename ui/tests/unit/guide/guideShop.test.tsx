import { act } from 'react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';

const client = vi.hoisted(() => ({ request: vi.fn(), onMac: true }));

vi.mock('../../../src/client/client', async () => (await import('../support/dom')).clientModule(client));

import { useStore } from '../../../src/store/store';
import { GUIDE_SEEN_KEY, openQuickGuide, openVillageGuide, useQuickGuide } from '../../../src/guide/guide';
import { Shop } from '../../../src/shop/Shop';
import { VillageGuide } from '../../../src/guide/VillageGuide';
import { button as buttonIn, freshRootEachTest, root, settle } from '../support/dom';

freshRootEachTest();

const types: unknown[] = [];
const onType = (e: Event) => types.push((e as CustomEvent).detail);

const snapshot = (more: Record<string, unknown> = {}) =>
  ({
    current_tolvet: 1,
    tolvets: [{ id: 1, name: 'Orvane' }],
    agents: [{ id: 1, tolvet_id: 1, is_mayor: true, slug: 'mayor', model: 'claude-sonnet' }],
    petitions: [],
    settings: { default_model: 'claude-sonnet', accounts: {}, anthropic_key_set: true },
    stock: [{ tolvet_id: 1, hay: 3, lumber: 0 }],
    villages: [{ tolvet_id: 1, era: 1, era_name: 'Tolvet', next_landmark: 'meeting_hall', landmarks: {}, flocks: [], boats: {}, finds: [], patch_plan: [] }],
    materials: [['hay', 'hay'], ['lumber', 'logs']],
    catalog: [{ id: 'meeting_hall', name: 'Meeting Hall', kind: 'landmark', era: 1, cost: [['hay', 5]], does: 'A hall.' }],
    recipes: [],
    built: [],
    construction: null,
    ...more,
  }) as any;

// The guide's dialog is not inside the root's host.
const button = (label: string) => buttonIn(label, document);

const dialog = () => document.querySelector('[role=dialog][aria-label="How your village works"]');
const title = () => dialog()?.querySelector('.guide-title')?.textContent;

function QuickGuideHost() {
  useQuickGuide();
  return <VillageGuide />;
}

beforeEach(() => {
  localStorage.clear();
  types.length = 0;
  window.addEventListener('tolvet-type', onType);
  client.request.mockReset();
  client.onMac = true;
  useStore.setState({ snap: snapshot(), tutorialOpen: false, tutorialShort: false, toast: null });
});

afterEach(() => {
  window.removeEventListener('tolvet-type', onType);
});

describe('the village guide', () => {
  it("names on its first page who lives in this village", async () => {
    const starters = ['typewriter', 'archivist', 'translator'].map((slug, i) => ({ id: i + 2, tolvet_id: 1, is_mayor: false, slug, placed: true }));
    const elsewhere = { id: 9, tolvet_id: 2, is_mayor: false, slug: 'far', placed: true };
    useStore.setState({ snap: snapshot({ agents: [...snapshot().agents, ...starters, elsewhere] }), tutorialOpen: false });
    await act(async () => root.render(<VillageGuide />));
    act(() => openVillageGuide());
    expect(title()).toBe('Meet the Mayor');
    const first = dialog()!.querySelector('p')!.textContent;
    expect(first).toBe('This Wendle holds the Mayor and 3 neighbours, each in a cottage of its own: @typewriter, @archivist and @translator. Ask the Mayor anything as you would in ChatGPT or Claude.');
    expect(dialog()!.textContent).not.toContain('just the Mayor');
  });

  it('opens the short guide once; each way of closing marks it seen', async () => {
    for (const close of ['Skip', 'veil', 'Got it'] as const) {
      localStorage.clear();
      useStore.setState({ tutorialOpen: false });
      await act(async () => root.render(<QuickGuideHost />));
      await settle();
      expect(title(), close).toBe('Meet the Mayor');
      expect(dialog()?.querySelector('.guide-count')?.textContent).toBe('1 of 3');
      if (close === 'Skip') act(() => button('Skip').click());
      else if (close === 'veil') {
        const veil = dialog()!.parentElement!;
        act(() => veil.dispatchEvent(new MouseEvent('mousedown', { bubbles: true })));
      } else {
        act(() => button('Next').click());
        act(() => button('Next').click());
        expect(title()).toBe('Try it');
        act(() => button('Got it').click());
      }
      expect(dialog(), close).toBeNull();
      expect(localStorage.getItem(GUIDE_SEEN_KEY)).toBe('1');
      expect(useStore.getState().tutorialOpen).toBe(false);
      // A new snapshot does not bring it back.
      act(() => useStore.setState({ snap: snapshot() }));
      await settle();
      expect(dialog(), close).toBeNull();
      act(() => root.render(<></>));
    }
  });

  it('waits for the Connect an AI screen on the Mac, and asks to connect there when no AI is set', async () => {
    const noAi = snapshot({ agents: [{ id: 1, tolvet_id: 1, is_mayor: true, slug: 'mayor', model: 'rehearsal' }], settings: { accounts: {}, anthropic_key_set: false } });
    useStore.setState({ snap: noAi });
    await act(async () => root.render(<QuickGuideHost />));
    await settle();
    expect(dialog()).toBeNull();
    // Dismissed, the screen opens the short guide; its last step then asks to connect.
    localStorage.setItem('wendle-connect-dismissed', '1');
    act(() => openQuickGuide());
    act(() => button('Next').click());
    act(() => button('Next').click());
    expect(title()).toBe('Connect an AI to begin');
    const opened: unknown[] = [];
    const onOpen = (e: Event) => opened.push((e as CustomEvent).detail);
    window.addEventListener('tolvet-open', onOpen);
    act(() => button('Open Settings → Accounts').click());
    window.removeEventListener('tolvet-open', onOpen);
    expect(opened).toEqual(['settings']);
  });

  it('steps through the full guide from its first step, and its demo only fills the composer', async () => {
    localStorage.setItem(GUIDE_SEEN_KEY, '1');
    await act(async () => root.render(<QuickGuideHost />));
    await settle();
    expect(dialog()).toBeNull();
    const composer = document.createElement('div');
    composer.className = 'composer';
    composer.innerHTML = '<input aria-label="Message">';
    document.body.append(composer);
    act(() => openVillageGuide());
    const titles = [title()];
    for (let i = 0; i < 6; i++) {
      act(() => button('Next').click());
      titles.push(title());
    }
    expect(titles).toEqual([
      'Meet the Mayor',
      'Work brings in raw goods',
      'Workshops turn them into better goods',
      'Goods pay for buildings and landmarks',
      'Next for you: the Meeting Hall',
      'Try a labelled demo',
      "Set up your provider when you're ready",
    ]);
    expect(dialog()?.querySelector('.guide-count')?.textContent).toBe('7 of 7');
    act(() => button('Back').click());
    act(() => button('Put the demo prompt in the Mayor chat').click());
    expect(types).toEqual([{ text: 'Help me plan a gentle first week for my village.', send: false }]);
    expect(client.request).not.toHaveBeenCalled();
    act(() => button('Back').click());
    expect(dialog()?.textContent).toContain('It needs 5 hay. Here\'s what\'s missing, in order:');
    expect(dialog()?.textContent).toContain('Gather 2 more hay');
    act(() => button('Skip').click());
    // Opening it again starts at the first step.
    act(() => openVillageGuide());
    expect(title()).toBe('Meet the Mayor');
    composer.remove();
  });
});

describe('the folded shop', () => {
  it('offers CONTRIBUTE only while the project has a spot, and toasts the goods by id', async () => {
    localStorage.setItem('wendle-shop', 'closed');
    await act(async () => root.render(<Shop />));
    expect(button('SHOP ›')).toBeTruthy();
    expect(() => button('CONTRIBUTE')).toThrow();
    act(() => useStore.setState({ snap: snapshot({ construction: { thing: 'meeting_hall', placement: { id: 4 }, progress: {}, cost: [['hay', 5]], waiting: null } }) }));
    client.request.mockImplementation(async (req: { op: string }) =>
      req.op === 'contribute_construction' ? { finished: false, added: { hay: 3, lumber: 1 }, waiting: 'waiting for 2 hay' } : snapshot(),
    );
    await act(async () => button('CONTRIBUTE').click());
    await settle();
    expect(useStore.getState().toast).toBe('Put in 3 hay, 1 lumber.');
    expect(client.request.mock.calls.map(([r]) => r.op)).toEqual(['contribute_construction', 'snapshot']);
    // Unfolding is remembered.
    act(() => button('SHOP ›').click());
    expect(localStorage.getItem('wendle-shop')).toBe('open');
    expect(document.querySelector('[aria-label="The village shop"]')).not.toBeNull();
  });

  it('unfolds at the Builder board when the village is opened at "builder"', async () => {
    localStorage.setItem('wendle-shop', 'closed');
    await act(async () => root.render(<Shop />));
    expect(document.querySelector('.shop')).toBeNull();
    act(() => window.dispatchEvent(new CustomEvent('tolvet-open', { detail: 'builder' })));
    expect(document.querySelector('.shop')).not.toBeNull();
  });

  it('approving a cottage plan places that agent\'s cottage once a snapshot has the agent', async () => {
    localStorage.setItem('wendle-shop', 'open');
    const board = { plans: [{ id: 7, tolvet_id: 1, kind: 'cottage', what: 'scribe', status: 'planned', waiting: 'waits for approval' }] };
    useStore.setState({ snap: snapshot(board) });
    const placed: unknown[] = [];
    const onPlace = (e: Event) => placed.push((e as CustomEvent).detail);
    window.addEventListener('wendle-place-cottage', onPlace);
    // The approval's own refresh does not have the agent yet; a later snapshot does.
    client.request.mockImplementation(async (req: { op: string }) => (req.op === 'plan_approve' ? { id: 7, status: 'approved' } : snapshot(board)));
    await act(async () => root.render(<Shop />));
    expect(document.querySelector('.shop-plan')?.textContent).toContain("scribe's cottage");
    await act(async () => button('approve').click());
    await settle();
    expect(document.querySelector('.shop-note')?.textContent).toBe('Plan approved.');
    expect(placed).toEqual([]);
    const agents = [
      { id: 1, tolvet_id: 1, is_mayor: true, slug: 'mayor', model: 'claude-sonnet' },
      { id: 9, tolvet_id: 2, is_mayor: false, slug: 'scribe', model: 'claude-sonnet' },
    ];
    // An agent of that name in another settlement is not the one.
    act(() => useStore.setState({ snap: snapshot({ agents }) }));
    expect(placed).toEqual([]);
    act(() => useStore.setState({ snap: snapshot({ agents: [...agents, { id: 12, tolvet_id: 1, is_mayor: false, slug: 'scribe', model: 'x' }] }) }));
    act(() => useStore.setState({ snap: snapshot({ agents: [...agents, { id: 12, tolvet_id: 1, is_mayor: false, slug: 'scribe', model: 'x' }] }) }));
    window.removeEventListener('wendle-place-cottage', onPlace);
    expect(placed).toEqual([{ agentId: 12 }]);
  });

  it('asks for a spot for a chosen project, and says it is placed once the snapshot has the spot', async () => {
    localStorage.setItem('wendle-shop', 'open');
    const unplaced = { thing: 'meeting_hall', placement: null, progress: {}, cost: [['hay', 5]], waiting: null };
    let current = snapshot();
    client.request.mockImplementation(async (req: { op: string }) => {
      if (req.op === 'choose_construction') {
        current = snapshot({ construction: unplaced });
        return unplaced;
      }
      return current;
    });
    const asked: unknown[] = [];
    const onPlace = () => asked.push('place');
    window.addEventListener('wendle-place-construction', onPlace);
    await act(async () => root.render(<Shop />));
    await act(async () => button('Choose project').click());
    await settle();
    window.removeEventListener('wendle-place-construction', onPlace);
    expect(asked).toEqual(['place']);
    const note = () => document.querySelector('.shop-note')?.textContent;
    expect(note()).toBe('Choose a spot for the meeting hall on the village map.');
    // A snapshot without the spot (another refresh) keeps asking.
    act(() => useStore.setState({ snap: snapshot({ construction: unplaced }) }));
    expect(note()).toBe('Choose a spot for the meeting hall on the village map.');
    act(() => useStore.setState({ snap: snapshot({ construction: { ...unplaced, placement: { id: 31 } } }) }));
    expect(note()).toBe('Placed. You can move it again any time.');
  });
});
