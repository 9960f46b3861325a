import { act } from 'react';
import { beforeEach, describe, expect, it, vi } from 'vitest';

const client = vi.hoisted(() => ({ request: vi.fn(), onMac: true }));

vi.mock('../../../src/client/client', async () => (await import('../support/dom')).clientModule(client));

import { useStore } from '../../../src/store/store';
import { LiveVisitStrip } from '../../../src/shop/LiveVisitStrip';
import { Shop } from '../../../src/shop/Shop';
import { shopData } from '../../../src/shop/shopContext';
import { TradePanel } from '../../../src/shop/TradePanel';
import { frameOf } from '../../../src/shop/trade';
import { button, freshRootEachTest, host, root, settle } from '../support/dom';

freshRootEachTest();

const LINK = 'https://wendle.app/t#from=Upper+Ford&code=WNDL-FR-K7Q2&give=hay%3A3&want=plank%3A2';

const snapshot = (more: Record<string, unknown> = {}) =>
  ({
    current_tolvet: 1,
    tolvets: [{ id: 1, name: 'Orvane' }],
    agents: [{ id: 1, tolvet_id: 1, is_mayor: true, slug: 'mayor', model: 'rehearsal' }],
    petitions: [],
    settings: {},
    stock: [{ tolvet_id: 1, hay: 3, lumber: 2, plank: 5 }],
    villages: [{ tolvet_id: 1, era: 2, era_name: 'Village', landmarks: {}, flocks: [], boats: {}, finds: [], patch_plan: [] }],
    materials: [['hay', 'hay'], ['lumber', 'logs']],
    catalog: [{ id: 'inn', name: 'Inn', kind: 'building', era: 2, cost: [], does: 'Rooms for visitors.' }],
    festivals: [{ id: 'harvest_fair', name: 'Harvest Fair', cost: [], needs: [] }],
    eras: ['Hamlet', 'Village', 'Town'],
    recipes: [],
    built: [{ tolvet_id: 1, kind: 'meeting_hall', level: 1 }, { tolvet_id: 1, kind: 'inn', level: 1 }],
    construction: null,
    construction_shared: null,
    ...more,
  }) as any;

type Answer = unknown | ((req: Record<string, unknown>) => unknown);
let answers: Record<string, Answer>;
const calls = (op: string) => client.request.mock.calls.filter(([r]) => r.op === op).length;
const sent = (op: string) => client.request.mock.calls.filter(([r]) => r.op === op).map(([r]) => r);

async function advance(ms: number) {
  await act(async () => {
    vi.advanceTimersByTime(ms);
  });
  await settle();
}

const panel = () => host.querySelector('.trade-panel') as HTMLElement;
const note = () => host.querySelector('.trade-note')?.textContent ?? null;

async function render() {
  await act(async () => root.render(<Panel />));
  await settle();
}

function Panel() {
  const snap = useStore((s) => s.snap);
  const data = shopData(snap!);
  return data ? <TradePanel data={data} /> : null;
}

async function openPanel() {
  await render();
  await act(async () => button('Open').click());
  await settle();
}

beforeEach(() => {
  vi.useFakeTimers();
  client.request.mockReset();
  answers = {
    snapshot: () => useStore.getState().snap,
    trading: { friends: [{ id: 'f1', name: 'Brook' }], offers: [], share_url: null },
    friend_code: { code: 'WNDL-FR-AAAA' },
    visit_requests: { requests: [{ id: 4, from: 'Mill End' }] },
    guestbook: { guestbook: [{ id: 9, from: 'Ann', text: 'lovely <b>mill</b>', at: '2026-06-01T10:00:00Z', approved: false }] },
    live_host: { visitors: [{ name: 'Ann' }] },
  };
  client.request.mockImplementation(async (req: Record<string, unknown>) => {
    const a = answers[req.op as string];
    if (a instanceof Error) throw a;
    return typeof a === 'function' ? a(req) : a ?? {};
  });
  useStore.setState({ snap: snapshot(), pendingLink: null });
});

describe('the trade panel', () => {
  it('polls trading every 20 s, the door every 15 s and live visitors every 3 s, and stops when closed', async () => {
    await render();
    expect(panel().textContent).toBe('Trade with friends Open');
    expect(client.request).not.toHaveBeenCalled();
    await act(async () => button('Open').click());
    await settle();
    const counts = () => ['trading', 'friend_code', 'visit_requests', 'guestbook', 'live_host'].map(calls);
    expect(counts()).toEqual([1, 1, 1, 1, 1]);
    await advance(3_000);
    expect(counts()).toEqual([1, 1, 1, 1, 2]);
    await advance(12_000);
    expect(counts()).toEqual([1, 1, 2, 2, 6]);
    await advance(5_000);
    expect(counts()).toEqual([2, 1, 2, 2, 7]);
    // Every good trading load reads the snapshot again.
    expect(calls('snapshot')).toBe(2);

    expect(panel().textContent).toContain('Your friend code: WNDL-FR-AAAA');
    expect(panel().textContent).toContain('Mill End would like to visit.');
    expect(panel().textContent).toContain('Ann wrote: lovely <b>mill</b>');
    // What other villages send is shown as text.
    expect([...panel().querySelectorAll('b')].map((b) => b.textContent)).toEqual(['WNDL-FR-AAAA']);
    expect(panel().textContent).toContain('Ann is visiting live.');
    answers.live_host = { visitors: [{ name: 'Ann' }, { name: 'Bo' }] };
    await advance(3_000);
    expect(panel().textContent).toContain('Ann, Bo are visiting live.');

    await act(async () => button('Close').click());
    await settle();
    const closed = client.request.mock.calls.length;
    await advance(120_000);
    expect(client.request.mock.calls.length).toBe(closed);
    expect(panel().textContent).toBe('Trade with friends Open');
  });

  it('lists the trades waiting for the service, and nothing once there are none', async () => {
    answers.trading = {
      friends: [{ id: 'f1', name: 'Brook' }],
      offers: [],
      share_url: null,
      pending: [
        { id: 3, kind: 'accept', paid: { plank: 2 }, gets: { egg: 6 }, offer: 5, with: 'Mill End', since: null },
        { id: 4, kind: 'offer', paid: { hay: 3 }, gets: {}, offer: null, with: '<b>Brook</b>', since: null },
      ],
    };
    await openPanel();
    const lines = () => [...panel().querySelectorAll('.trade-pending li')].map((li) => li.textContent);
    expect(lines()).toEqual([
      "Waiting for the Wendle service: 2 plank paid for Mill End's offer.",
      'Waiting for the Wendle service: 3 hay held aside for your offer to <b>Brook</b>.',
    ]);
    expect(panel().querySelector('.trade-pending b')).toBeNull();
    answers.trading = { friends: [], offers: [], share_url: null, pending: [] };
    await advance(20_000);
    expect(panel().querySelector('.trade-pending')).toBeNull();
    expect(panel().textContent).not.toContain('Waiting for the Wendle service');
  });

  it('shows only a failed load until the next good poll', async () => {
    answers.trading = new Error('the Wendle service refused');
    await openPanel();
    expect(panel().querySelector('[role=alert]')?.textContent).toBe('the Wendle service refused');
    expect(panel().textContent).toBe('Trade with friends ? Closethe Wendle service refused');
    answers.trading = { friends: [{ id: 'f1', name: 'Brook' }], offers: [], share_url: 'https://wendle.app/v/orvane' };
    await advance(20_000);
    expect(panel().querySelector('[role=alert]')).toBeNull();
    expect(panel().textContent).toContain("Your village's link: wendle.app/v/orvane");
  });

  it('answers the door and notes each outcome, reading the door again', async () => {
    await openPanel();
    const doorReads = calls('visit_requests');
    await act(async () => button('Welcome').click());
    await settle();
    expect(sent('answer_social').slice(-1)[0]).toEqual({ op: 'answer_social', what: 'visit', id: 4, approve: true });
    expect(note()).toBe('Visit approved for a day.');
    expect(calls('visit_requests')).toBe(doorReads + 1);
    const declines = [...host.querySelectorAll('button')].filter((b) => b.textContent === 'Decline');
    await act(async () => declines[1].click());
    await settle();
    expect(sent('answer_social').slice(-1)[0]).toEqual({ op: 'answer_social', what: 'note', id: 9, approve: false });
    expect(note()).toBe('Note declined.');
    answers.answer_social = new Error('that request is gone');
    await act(async () => button('Keep').click());
    await settle();
    expect(note()).toBe('that request is gone');
  });

  it('offers, gives and contributes only what the stores hold', async () => {
    answers.visit_requests = { requests: [] };
    answers.guestbook = { guestbook: [] };
    answers.trading = {
      friends: [{ id: 'f1', name: 'Brook', shared: { thing: 'inn', needs: { plank: 4 } } }, { id: 'f2', name: 'Mill End' }],
      offers: [
        { id: 7, mine: true, with: 'Brook', give: { hay: 2 }, want: { wheat: 1 } },
        { id: 8, mine: false, with: 'Mill End', give: { egg: 6 }, want: { plank: 2 } },
      ],
      share_url: null,
    };
    await openPanel();
    const count = host.querySelector('[aria-label="Count to give"]') as HTMLInputElement;
    const setCount = async (v: string) => {
      await act(async () => {
        const set = Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value')!.set!;
        set.call(count, v);
        count.dispatchEvent(new Event('input', { bubbles: true }));
      });
    };
    // 2 logs in the stores.
    await setCount('2');
    expect(button('Offer').disabled).toBe(false);
    expect(button('Contribute').disabled).toBe(false);
    expect(button('Give 2 logs as a gift').disabled).toBe(false);
    await setCount('3');
    expect(button('Offer').disabled).toBe(true);
    expect(button('Contribute').disabled).toBe(true);
    expect(button('Give 3 logs as a gift').disabled).toBe(true);
    expect(panel().textContent).toContain('Brook is building Inn · still needs 4 plank');
    expect(panel().textContent).toContain('You offered Brook 2 hay for 1 wheat');
    expect(panel().textContent).toContain('Mill End offers 6 egg for 2 plank');

    await setCount('2');
    const friend = host.querySelector('[aria-label=Friend]') as HTMLSelectElement;
    expect([...friend.options].map((o) => o.textContent)).toEqual(['from Brook', 'from Mill End']);
    await act(async () => {
      friend.value = 'f2';
      friend.dispatchEvent(new Event('change', { bubbles: true }));
    });
    const loads = calls('trading');
    await act(async () => button('Offer').click());
    await settle();
    expect(sent('trade_offer').slice(-1)[0]).toEqual({ op: 'trade_offer', to: 'f2', give: { lumber: 2 }, want: { stone: 1 } });
    expect(note()).toBe('Offered. The goods are held aside until they answer.');
    expect(calls('trading')).toBe(loads + 1);
    await act(async () => button('Give 2 logs as a gift').click());
    await settle();
    expect(sent('trade_offer').slice(-1)[0]).toEqual({ op: 'trade_offer', to: 'f2', give: { lumber: 2 }, want: {} });
    expect(note()).toBe('Gift offered. Your friend can accept it whenever they are online.');
    await act(async () => button('Contribute').click());
    await settle();
    expect(sent('trade_offer').slice(-1)[0]).toEqual({ op: 'trade_offer', to: 'f1', give: { lumber: 2 }, want: {}, project: 'inn' });
    expect(note()).toBe("Sent 2 logs to Brook's project.");

    for (const [label, req, text] of [
      ['Call off', { op: 'trade_answer', id: 7, action: 'cancel' }, 'Called off; the goods are back.'],
      ['Accept', { op: 'trade_accept', id: 8 }, 'Traded.'],
      ['Decline', { op: 'trade_answer', id: 8, action: 'decline' }, 'Declined.'],
    ] as const) {
      await act(async () => button(label).click());
      await settle();
      expect(client.request.mock.calls.filter(([r]) => r.op === req.op).slice(-1)[0]?.[0]).toEqual(req);
      expect(note()).toBe(text);
    }
    answers.trade_accept = new Error('the stores haven\'t what they want');
    await act(async () => button('Accept').click());
    await settle();
    expect(note()).toBe("the stores haven't what they want");
  });

  it('takes a trade link that reached the program into its field and opens', async () => {
    await render();
    await act(async () => useStore.setState({ pendingLink: 'https://wendle.app/p#pair=1' }));
    await settle();
    expect(panel().textContent).toBe('Trade with friends Open');
    await act(async () => useStore.setState({ pendingLink: LINK }));
    await settle();
    expect(useStore.getState().pendingLink).toBeNull();
    expect(host.querySelector('.trade-incoming')?.textContent).toBe('Upper Ford would give 3 hay for 2 plank. Send them this trade not now');
    answers.trade_from_link = { friend: { id: 'up' }, offer: 3 };
    await act(async () => button('Send them this trade').click());
    await settle();
    expect(sent('trade_from_link')).toEqual([{ op: 'trade_from_link', code: 'WNDL-FR-K7Q2', give: { hay: 3 }, want: { plank: 2 } }]);
    expect(note()).toBe('Sent to Upper Ford: your 2 plank are held aside until they accept.');
    expect((host.querySelector('[aria-label="paste a trade link"]') as HTMLInputElement).value).toBe('');
  });

  it("walks round a friend's village with its live strip, and leaving stops its polls", async () => {
    answers.visit = {
      village: { name: 'Brook', era: 2, cottages: 3, festival: 'harvest_fair', built: { inn: 1, cottage: 3 }, finds: 2 },
      guestbook: Array.from({ length: 12 }, (_, i) => ({ id: i, from: `Guest ${i}`, text: `note ${i}`, at: '2026-06-01T10:00:00Z', approved: true })),
    };
    answers.live_visit = { online: true, frame: { time_of_day: 'Evening', villagers: [{ plot: 2, home: false, look: 9 }, { plot: 1, home: true, look: 47 }] } };
    await openPanel();
    await act(async () => button('visit').click());
    await settle();
    const visit = host.querySelector('.trade-visit') as HTMLElement;
    expect(visit.querySelector('.trade-visit-head')?.textContent).toBe('Brook · Village · 3 cottages leave');
    expect(visit.textContent).toContain('A harvest fair is on. Pull up a chair.');
    expect(visit.querySelector('.trade-built')?.textContent).toBe('Inn · cottage ×3');
    expect(visit.textContent).toContain('2 finds and keepsakes on show.');
    expect(visit.querySelectorAll('.trade-notes li').length).toBe(8);
    expect(visit.querySelector('.trade-live-caption')?.textContent).toBe('Live now · Evening · 1 of 2 at home');
    expect(visit.querySelector('svg')?.getAttribute('data-night')).toBe('1');
    const field = visit.querySelector('[aria-label="leave a note"]') as HTMLInputElement;
    expect(field.maxLength).toBe(280);
    expect(button('Sign').disabled).toBe(true);

    const polls = calls('live_visit');
    await advance(3_000);
    expect(calls('live_visit')).toBe(polls + 1);
    // A failed poll clears the frame.
    answers.live_visit = new Error('gone');
    await advance(3_000);
    expect(host.querySelector('.trade-live')).toBeNull();
    await act(async () => button('leave').click());
    await settle();
    const left = calls('live_visit');
    await advance(30_000);
    expect(calls('live_visit')).toBe(left);
    expect(host.querySelector('.trade-visit')).toBeNull();
  });
});

describe('the shop', () => {
  it('holds the trade panel only once the Meeting Hall stands', async () => {
    localStorage.setItem('wendle-shop', 'open');
    useStore.setState({ snap: snapshot({ built: [{ tolvet_id: 1, kind: 'inn', level: 1 }, { tolvet_id: 2, kind: 'meeting_hall', level: 1 }] }) });
    await act(async () => root.render(<Shop />));
    await settle();
    expect(host.querySelector('.shop')).not.toBeNull();
    expect(host.querySelector('.trade-panel')).toBeNull();
    await act(async () => useStore.setState({ snap: snapshot() }));
    await settle();
    expect(host.querySelector('.trade-panel')?.textContent).toBe('Trade with friends Open');
    localStorage.clear();
  });
});

describe('the live strip', () => {
  it('draws 56 units per villager, the ground by day and night, and the dashed mark of one out at work', async () => {
    for (const [time, ground, door] of [['day', '#8fae6b', '#6b4a2e'], ['NIGHT', '#3d4a3a', '#f2c45a'], ['dusk', '#3d4a3a', '#f2c45a']]) {
      const frame = frameOf({ time_of_day: time, villagers: [{ plot: 5, home: false, look: 3 }, { plot: 1, home: true, look: 9 }] })!;
      await act(async () => root.render(<LiveVisitStrip frame={frame} />));
      const svg = host.querySelector('svg')!;
      expect(svg.getAttribute('viewBox')).toBe('0 0 112 64');
      expect(svg.getAttribute('aria-label')).toBe('1 villagers at home, 1 out at work');
      expect(svg.style.maxWidth).toBe('112px');
      const strip = svg.querySelector(':scope > rect')!;
      expect([strip.getAttribute('y'), strip.getAttribute('height'), strip.getAttribute('fill')]).toEqual(['52', '12', ground]);
      const houses = svg.querySelectorAll('g');
      expect([...houses].map((g) => g.querySelector('title')?.textContent)).toEqual(['At home', 'Out at work']);
      expect(houses[1].querySelector('polygon')?.getAttribute('points')).toBe('62,26 82,10 102,26');
      expect(houses[0].querySelectorAll('rect')[1].getAttribute('fill')).toBe(door);
      // Look 9: coat 1, hair 1.
      expect(houses[0].querySelectorAll('rect')[2].getAttribute('fill')).toBe('#4f7a4a');
      expect(houses[0].querySelector('path')?.getAttribute('fill')).toBe('#7a4b28');
      const mark = houses[1].querySelector('ellipse')!;
      expect([mark.getAttribute('cx'), mark.getAttribute('cy'), mark.getAttribute('rx'), mark.getAttribute('ry'), mark.getAttribute('stroke-dasharray')]).toEqual(['101.5', '52', '5', '1.5', '2 2']);
    }
    await act(async () => root.render(<LiveVisitStrip frame={frameOf({ time_of_day: 'day', villagers: [] })!} />));
    expect(host.querySelector('svg')?.getAttribute('viewBox')).toBe('0 0 56 64');
  });
});
