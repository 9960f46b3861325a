import { describe, expect, it } from 'vitest';
import { barHeights, budgetLeft, daySize, emptyLibraryText, growthHeadline, growthRows, noteByline, noteCut } from '../../../src/pages/pages';

describe('library notes', () => {
  it.each<[string, string]>([
    ['', '…'],
    ['short', 'short…'],
    ['x'.repeat(110), `${'x'.repeat(110)}…`],
    ['y'.repeat(300), `${'y'.repeat(110)}…`],
    ['☕'.repeat(120), `${'☕'.repeat(110)}…`],
  ])('cuts %j at 110 characters with an ellipsis', (body, want) => {
    expect(noteCut(body)).toBe(want);
  });

  it('names the author in capitals and the tags after a middle dot', () => {
    expect(noteByline({ author: 'news-watcher', tags: 'bevy, facts' })).toBe('filed by NEWS-WATCHER · bevy, facts');
    expect(noteByline({ author: 'mayor', tags: '  ' })).toBe('filed by MAYOR');
  });

  it('says why the board is empty', () => {
    expect(emptyLibraryText('bevy')).toBe('Nothing on the board matches.');
    expect(emptyLibraryText(' ')).toBe('The board is bare. When an agent files a note, it is pinned here.');
  });
});

describe('the ledger', () => {
  it.each<[number, number, number]>([[5, 1.25, 3.75], [5, 5, 0], [5, 7.5, 0], [0, 0, 0]])('budget %d less %d leaves %d', (budget, spent, left) => {
    expect(budgetLeft(budget, spent)).toBe(left);
  });
});

describe('growth', () => {
  const d = (day: string, data: Record<string, number> | null) => ({ day, data });

  it('sizes a day by cottages, roads, buildings, grain and trees; a missing counter is 0', () => {
    expect(daySize({ cottages: 3, roads: 4, buildings: 1, grain: 2, trees: 5, hay: 99, road_levels: 7, prompts: 40 })).toBe(15);
    expect(daySize({ cottages: 2 })).toBe(2);
    expect(daySize(null)).toBe(0);
  });

  it.each<[string, Array<Record<string, number> | null>, number[]]>([
    ['one day stands at full height', [{ cottages: 1 }], [56]],
    ['a day of size 0 still gets 2', [{}, { cottages: 4 }], [2, 56]],
    ['all days empty stay at 2', [{}, null], [2, 2]],
    ['heights follow the largest day', [{ cottages: 1 }, { cottages: 2, roads: 2 }, { trees: 2 }], [14, 56, 28]],
    ['a tiny day is lifted to 2', [{ cottages: 1 }, { cottages: 100 }], [2, 56]],
  ])('%s', (_name, data, want) => {
    expect(barHeights(data.map((x, i) => d(`2026-12-0${i + 1}`, x)))).toEqual(want);
  });

  it('tells how many days and which day the slider shows', () => {
    expect(growthHeadline(1, '2026-12-14')).toBe('One day recorded. Slide to see the village on 2026-12-14.');
    expect(growthHeadline(12, '2026-12-03')).toBe('12 days recorded. Slide to see the village on 2026-12-03.');
  });

  it('lists every counter in its order, 0 when missing', () => {
    expect(growthRows({ cottages: 3, prompts: 9 })).toEqual([
      ['Cottages', 3], ['Roads', 0], ['Road levels', 0], ['Buildings', 0], ['Grain planted', 0], ['Trees planted', 0],
      ['Hay', 0], ['Wheat', 0], ['Logs', 0], ['Stone', 0], ['Prompts sent', 9],
    ]);
  });
});
