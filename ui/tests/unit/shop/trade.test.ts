import { describe, expect, it } from 'vitest';
import {
  COATS,
  HAIRS,
  STRIP_MAX,
  builtText,
  coatOf,
  cottagesText,
  festivalLine,
  frameOf,
  goodsText,
  hairOf,
  isNight,
  liveCaption,
  liveVisitors,
  lookOf,
  offerText,
  parseTradeLink,
  pendingLine,
  pendingOf,
  villageOfVisit,
  waitingNotes,
} from '../../../src/shop/trade';
import { formatStamp } from '../../../src/store/format';

const GOOD = 'https://wendle.app/t#from=Upper+Ford&code=WNDL-FR-K7Q2&give=hay%3A3&want=plank%3A2';

describe('trade links', () => {
  it('reads the sender, code and goods of a link', () => {
    expect(parseTradeLink(GOOD)).toEqual({ from: 'Upper Ford', code: 'WNDL-FR-K7Q2', give: { hay: 3 }, want: { plank: 2 } });
    expect(parseTradeLink(`  ${GOOD}\n`)?.code).toBe('WNDL-FR-K7Q2');
    expect(parseTradeLink('https://wendle.app/t#code=WNDL-FR-ABCDEFGHIJ&give=hay:1,lumber:9999,gold:3&want=cut_stone:12')).toEqual({
      from: 'A village',
      code: 'WNDL-FR-ABCDEFGHIJ',
      give: { hay: 1, lumber: 9999 },
      want: { cut_stone: 12 },
    });
  });

  const cases: Array<[string, string, ReturnType<typeof parseTradeLink>]> = [
    ['a code of 3 characters', 'https://wendle.app/t#code=WNDL-FR-K7Q&give=hay:3&want=plank:2', null],
    ['a code of 11 characters', 'https://wendle.app/t#code=WNDL-FR-ABCDEFGHIJK&give=hay:3&want=plank:2', null],
    ['a code in small letters', 'https://wendle.app/t#code=WNDL-FR-k7q2&give=hay:3&want=plank:2', null],
    ['another prefix', 'https://wendle.app/t#code=WNDL-XX-K7Q2&give=hay:3&want=plank:2', null],
    ['five-digit counts', 'https://wendle.app/t#code=WNDL-FR-K7Q2&give=hay:10000&want=plank:2', null],
    ['only untradable goods', 'https://wendle.app/t#code=WNDL-FR-K7Q2&give=gold:3,fish:1&want=plank:2', null],
    ['counts of nought', 'https://wendle.app/t#code=WNDL-FR-K7Q2&give=hay:0&want=plank:2', null],
    ['nothing wanted', 'https://wendle.app/t#code=WNDL-FR-K7Q2&give=hay:3&want=', null],
    ['no goods at all', 'https://wendle.app/t#code=WNDL-FR-K7Q2', null],
    ['another host', 'https://wendle.example/t#code=WNDL-FR-K7Q2&give=hay:3&want=plank:2', null],
    ['a host ending in the site', 'https://evilwendle.app/t#code=WNDL-FR-K7Q2&give=hay:3&want=plank:2', null],
    ['a host beginning with the site', 'https://wendle.app.example/t#code=WNDL-FR-K7Q2&give=hay:3&want=plank:2', null],
    ['the site as a user name', 'https://wendle.app@example.com/t#code=WNDL-FR-K7Q2&give=hay:3&want=plank:2', null],
    ['another port', 'https://wendle.app:8443/t#code=WNDL-FR-K7Q2&give=hay:3&want=plank:2', null],
    ['http', 'http://wendle.app/t#code=WNDL-FR-K7Q2&give=hay:3&want=plank:2', null],
    ['another path', 'https://wendle.app/v/t#code=WNDL-FR-K7Q2&give=hay:3&want=plank:2', null],
    ['the link inside other words', `have a look: ${GOOD}`, null],
    ['plain words', 'WNDL-FR-K7Q2 hay:3 plank:2', null],
    ['the goods in the query, not the fragment', 'https://wendle.app/t?code=WNDL-FR-K7Q2&give=hay:3&want=plank:2', null],
  ];
  it.each(cases)('is not a trade link with %s', (_, link, want) => {
    expect(parseTradeLink(link)).toEqual(want);
  });

  it('cuts the sender to 60 characters and names no sender "A village"', () => {
    const long = 'B'.repeat(61);
    expect(parseTradeLink(`https://wendle.app/t#from=${long}&code=WNDL-FR-K7Q2&give=hay:3&want=plank:2`)?.from).toBe('B'.repeat(60));
    expect(parseTradeLink(`https://wendle.app/t#from=${'🏡'.repeat(61)}&code=WNDL-FR-K7Q2&give=hay:3&want=plank:2`)?.from).toBe('🏡'.repeat(60));
    expect(parseTradeLink('https://wendle.app/t#code=WNDL-FR-K7Q2&give=hay:3&want=plank:2')?.from).toBe('A village');
    expect(parseTradeLink('https://wendle.app/t#from=&code=WNDL-FR-K7Q2&give=hay:3&want=plank:2')?.from).toBe('A village');
    expect(parseTradeLink('https://wendle.app/t#from=%3Cb%3Ehi%3C%2Fb%3E&code=WNDL-FR-K7Q2&give=hay:3&want=plank:2')?.from).toBe('<b>hi</b>');
  });
});

describe('goods text', () => {
  it.each([
    [{ hay: 3 }, '3 hay'],
    [{ lumber: 2, hay: 0, cut_stone: 1, seed_grain: 12 }, '2 logs, 1 cut stone, 12 seeds'],
    [{ plank: -1, egg: 'x', wool: 1.5, bread: 2 }, '2 bread'],
    [{}, ''],
    [null, ''],
    [[3], ''],
  ])('%j reads "%s"', (goods, text) => {
    expect(goodsText(goods)).toBe(text);
  });

  it('words offers of either side, a gift asking for nothing', () => {
    expect(offerText({ id: 1, mine: true, with: 'Brook', give: { hay: 4 }, want: { wheat: 2 } })).toBe('You offered Brook 4 hay for 2 wheat');
    expect(offerText({ id: 2, mine: false, with: 'Brook', give: { lumber: 1 }, want: { stone: 3 } })).toBe('Brook offers 1 logs for 3 stone');
    expect(offerText({ id: 3, mine: false, with: 'Brook', give: { egg: 6 }, want: {} })).toBe('Brook offers 6 egg for nothing');
  });
});

describe('villager colours', () => {
  it.each([
    [0, 0],
    [7, 7],
    [999_999, 999_999],
    [1_000_000, 0],
    [1_234_567, 234_567],
    [-5, 5],
    [3.9, 3],
    [-12.5, 12],
    [Number.MAX_VALUE, Number.MAX_VALUE % 1_000_000],
    [Infinity, 0],
    [NaN, 0],
    [undefined, 0],
    [null, 0],
    ['17', 17],
    ['blue', 0],
  ])('a look of %s is %s', (look, whole) => {
    const n = lookOf(look);
    expect(n).toBe(whole);
    expect(Number.isInteger(n) && n >= 0 && n <= 999_999).toBe(true);
  });

  it.each([
    [0, COATS[0], HAIRS[0]],
    [9, COATS[1], HAIRS[1]],
    [47, COATS[7], HAIRS[5]],
    [48, COATS[0], HAIRS[0]],
    [413, COATS[5], HAIRS[51 % 6]],
    [-9, COATS[1], HAIRS[1]],
    [1e300, COATS[lookOf(1e300) % 8], HAIRS[Math.floor(lookOf(1e300) / 8) % 6]],
    [undefined, COATS[0], HAIRS[0]],
  ])('a look of %s wears %s with hair %s', (look, coat, hair) => {
    expect(coatOf(look)).toBe(coat);
    expect(hairOf(look)).toBe(hair);
  });

  it.each([
    ['night', true],
    ['Night', true],
    ['late evening', true],
    ['DUSK', true],
    ['midnight', true],
    ['dawn', false],
    ['day', false],
    ['', false],
    [undefined, false],
    [7, false],
  ])('"%s" is night: %s', (time, night) => {
    expect(isNight(time)).toBe(night);
  });
});

describe('live visits', () => {
  it('says who visits live', () => {
    expect(liveVisitors(['Ann'])).toBe('Ann is visiting live.');
    expect(liveVisitors(['Ann', 'Bo'])).toBe('Ann, Bo are visiting live.');
    expect(liveVisitors([])).toBe('');
  });

  it('orders a frame by plot, brings looks into range and draws a bounded number', () => {
    const frame = frameOf({
      time_of_day: 'day',
      villagers: [
        { plot: 3, home: true, look: 17 },
        { plot: 1, home: false, look: -4 },
        { plot: 2, home: 'yes', look: 'x' },
        'stray',
      ],
    });
    expect(frame?.villagers).toEqual([
      { plot: 1, home: false, look: 4 },
      { plot: 2, home: false, look: 0 },
      { plot: 3, home: true, look: 17 },
    ]);
    expect(liveCaption(frame!)).toBe('Live now · day · 1 of 3 at home');
    const crowd = frameOf({ time_of_day: 'night', villagers: Array.from({ length: 5000 }, (_, i) => ({ plot: i, home: i % 2 === 0, look: i })) });
    expect(crowd?.villagers.length).toBe(STRIP_MAX);
    expect(liveCaption(crowd!)).toBe('Live now · night · 2500 of 5000 at home');
    expect(frameOf(null)).toBeNull();
    expect(frameOf({ villagers: 'none' })).toEqual({ time_of_day: '', villagers: [], total: 0, home: 0 });
  });
});

describe("a friend's village", () => {
  const festivals = [{ id: 'harvest_fair', name: 'Harvest Fair' }];
  const catalog = [{ id: 'inn', name: 'Inn' }, { id: 'cottage', name: 'Cottage' }];

  it('reads the card, with the friend name where the card has none', () => {
    const { village, guestbook } = villageOfVisit(
      { village: { name: 'Brook', era: 2, cottages: 1, festival: 'harvest_fair', built: { inn: 1, cottage: 3, well: 0, x: 'y' }, finds: 4 }, guestbook: [{ id: 1, from: 'Ann', text: 'hi', at: 'x', approved: true }] },
      'Friend',
    );
    expect(village).toEqual({ name: 'Brook', era: 2, cottages: 1, festival: 'harvest_fair', built: [['inn', 1], ['cottage', 3]], finds: 4 });
    expect(guestbook.length).toBe(1);
    expect(villageOfVisit({}, 'Friend').village).toEqual({ name: 'Friend', era: 1, cottages: 0, festival: null, built: [], finds: 0 });
    expect(villageOfVisit({ village: { era: -3, cottages: 'many', built: [1] } }, 'F').village.era).toBe(1);
  });

  it('words the head, the festival and what is built', () => {
    expect(cottagesText(1)).toBe('1 cottage');
    expect(cottagesText(4)).toBe('4 cottages');
    expect(festivalLine('harvest_fair', festivals)).toBe('A harvest fair is on. Pull up a chair.');
    expect(festivalLine('moon_dance', festivals)).toBe('A celebration is on. Pull up a chair.');
    expect(builtText('cottage', 3, catalog)).toBe('Cottage ×3');
    expect(builtText('inn', 1, catalog)).toBe('Inn');
    expect(builtText('well', 2, catalog)).toBe('well ×2');
  });

  it('keeps only the notes still waiting at the door', () => {
    const notes = waitingNotes({ guestbook: [
      { id: 1, from: 'Ann', text: 'kept', approved: true },
      { id: 2, from: 'Bo', text: 'waiting', approved: false },
      { id: 3, text: 'no author' },
      { id: 'x', text: 'no id', approved: false },
    ] });
    expect(notes.map((n) => [n.id, n.from, n.text])).toEqual([[2, 'Bo', 'waiting'], [3, 'A village', 'no author']]);
    expect(waitingNotes(null)).toEqual([]);
  });
});

describe('pending trades', () => {
  const since = '2026-03-10T14:02:00+00:00';
  const now = new Date('2026-03-10T14:30:00Z');
  const at = formatStamp(new Date(since), now);
  const pending = (more: Record<string, unknown>) =>
    pendingOf([{ id: 1, kind: 'accept', paid: { plank: 2 }, gets: { egg: 6 }, offer: 5, with: null, since: null, ...more }])[0];

  it.each([
    [{ with: 'Mill End', since }, `Waiting for the Wendle service: 2 plank paid for Mill End's offer (since ${at}).`],
    [{}, 'Waiting for the Wendle service: 2 plank paid for an offer.'],
    [{ kind: 'offer', offer: null, paid: { hay: 3 }, with: 'Brook', since }, `Waiting for the Wendle service: 3 hay held aside for your offer to Brook (since ${at}).`],
    [{ kind: 'offer', paid: { hay: 3 }, since: 'soon' }, 'Waiting for the Wendle service: 3 hay held aside for your offer.'],
    [{ paid: {}, with: '' }, 'Waiting for the Wendle service: nothing paid for an offer.'],
  ])('%j reads "%s"', (more, line) => {
    expect(pendingLine(pending(more), now)).toBe(line);
  });

  it('shows the date as well when the trade was made on another day', () => {
    const later = new Date('2026-03-12T09:00:00Z');
    expect(pendingLine(pending({ since }), later)).toContain(`(since ${formatStamp(new Date(since), later)})`);
    expect(formatStamp(new Date(since), later)).not.toBe(at);
  });

  it('keeps only records with a number and a known kind, each value checked', () => {
    expect(
      pendingOf([
        { id: 1, kind: 'accept', paid: { plank: 2, egg: 'x' }, gets: null, offer: 5, with: 'Mill End', since },
        { id: 2, kind: 'offer', paid: { hay: 3 }, offer: 'x', with: 7 },
        { id: 3, kind: 'gift', paid: { hay: 1 } },
        { id: '4', kind: 'offer' },
        null,
      ]),
    ).toEqual([
      { id: 1, kind: 'accept', paid: { plank: 2 }, with: 'Mill End', since },
      { id: 2, kind: 'offer', paid: { hay: 3 }, with: null, since: null },
    ]);
    expect(pendingOf({ pending: [] })).toEqual([]);
  });
});
