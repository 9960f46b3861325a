// The lower parts of the shop: the next landmark, workshops, the Festival Green, outings, finds, the
// charter, carts, and the catalogue era by era with its choosing, switching, making and buying.

import { useState } from 'react';
import { request } from '../client/client';
import { useStore } from '../store/store';
import {
  NOTES,
  allLabel,
  batches,
  boatLine,
  cartCount,
  cartNeighbours,
  cartNote,
  catalogRows,
  canPay,
  costParts,
  countOf,
  craftNote,
  goodsText,
  isHad,
  labelOf,
  levelOf,
  paysAtOnce,
  rowButton,
  rowMeta,
  showsCost,
  switchLabel,
  switchPrompt,
  thingName,
  toGatherTip,
  wantsSwitch,
  whyNot,
  type Pair,
  type Thing,
} from './shop';
import { errorText } from '../common/errors';
import { PLACE_CONSTRUCTION, send } from '../common/events';
import { contribute } from './ShopTop';
import { listOf, type Act, type ShopData } from './shopContext';

interface Props {
  data: ShopData;
  act: Act;
}


// A non-empty answer to choose_construction: the project needs a spot on the map.
const needsSpot = (answer: unknown) =>
  answer != null && (typeof answer !== 'object' || Object.keys(answer as object).length > 0);

// A cost, its short parts marked: in red where the action pays at once (the stores cannot pay it),
// else as still to gather (a project is chosen first and gathers its goods as work finishes; the
// tooltip names the building a good waits for when the village lacks it).
function Cost({ cost, data, gathered = false }: { cost: ReadonlyArray<Pair>; data: ShopData; gathered?: boolean }) {
  const parts = costParts(cost, data.world);
  return (
    <span className="shop-cost">
      {parts.map((p, i) => (
        <span
          key={p.good}
          className={p.short ? (gathered ? 'to-gather' : 'short') : undefined}
          title={p.short && gathered ? toGatherTip(p.good, data.world) : undefined}
          data-good={p.good}
        >
          {i > 0 ? ', ' : ''}
          {p.text}
        </span>
      ))}
    </span>
  );
}

// Choosing a project, or switching to it from the running one after the typed word "switch".
function useChoose(data: ShopData, act: Act, setNote: (t: string) => void) {
  const choose = (thing: Thing) =>
    act(
      { op: 'choose_construction', thing: thing.id },
      (answer) => (needsSpot(answer) ? NOTES.choose(thing.name) : ''),
      (answer) => {
        if (needsSpot(answer)) send(PLACE_CONSTRUCTION);
      },
    );
  const switchTo = (thing: Thing) => {
    const current = data.construction;
    if (!current) {
      void choose(thing);
      return;
    }
    const old = thingName(current.thing, data.world);
    useStore.getState().ask(switchPrompt(thing.name), switchLabel(old), '', (text) => {
      if (!wantsSwitch(text)) return;
      void (async () => {
        try {
          await request({ op: 'abandon_construction' });
        } catch (e) {
          setNote(errorText(e));
          return;
        }
        const chosen = await act(
          { op: 'choose_construction', thing: thing.id },
          () => NOTES.switched(thing.name, old),
          (answer) => {
            if (needsSpot(answer)) send(PLACE_CONSTRUCTION);
          },
        );
        // The old project stays set aside when the new one is refused.
        if (!chosen) await useStore.getState().refresh().catch(() => {});
      })();
    });
  };
  return { choose, switchTo };
}

export function Landmark({ data, act, setNote }: Props & { setNote: (t: string) => void }) {
  const { choose, switchTo } = useChoose(data, act, setNote);
  const id = data.village.next_landmark;
  const thing = id ? data.world.catalog.find((c) => c.id === id) : undefined;
  if (!thing) return null;
  const c = data.construction;
  const isProject = c?.thing === thing.id;
  const cost = isProject && c && c.cost.length ? c.cost : thing.cost;
  return (
    <div className="shop-sec shop-landmark" data-thing={thing.id}>
      <div>
        <b>{thing.name}</b> · landmark <span className="shop-does">{thing.does}</span>
      </div>
      {cost.map(([good, need]) => {
        const given = isProject && c ? (c.progress[good] ?? 0) : 0;
        const label = labelOf(good, data.world.materials, data.world.catalog);
        const fill = need > 0 ? Math.min(100, (given / need) * 100) : 100;
        return (
          <div key={good} className="shop-bar" data-good={good} title={`${given} of ${need} ${label} so far; ${countOf(data.stock, good)} in the stores`}>
            <span className="shop-bar-label">{label} {given}/{need}</span>
            <span className="shop-bar-track"><span className="shop-bar-fill" style={{ width: `${fill}%` }} /></span>
          </div>
        );
      })}
      {isProject && c ? (
        <div>
          <i>{c.waiting || 'The village adds materials as work finishes.'}</i>{' '}
          {c.placement != null && (
            <button className="btn small" title="Put spare goods from the stores into the landmark now" onClick={() => void contribute(data, act)}>Contribute</button>
          )}{' '}
          <button className="link" title="Return contributed materials and choose another project." onClick={() => void act({ op: 'abandon_construction' }, () => NOTES.setAsideReturned)}>
            change project
          </button>
        </div>
      ) : (
        <button className="btn small" onClick={() => (c ? switchTo(thing) : void choose(thing))}>{c ? 'Switch to this' : 'Choose project'}</button>
      )}
    </div>
  );
}

export function Workshops({ data, act }: Props) {
  const open = data.recipes.filter((r) => isHad(data.world, r.at));
  if (open.length === 0) return null;
  return (
    <div className="shop-sec shop-workshops">
      <div className="shop-sec-title">Workshops</div>
      {open.map((r) => {
        const n = batches(data.stock, r.takes);
        const craft = (times: number) => act({ op: 'craft', recipe: r.id, times }, () => craftNote(r, times, data.world));
        return (
          <div key={r.id} className="shop-recipe" data-recipe={r.id}>
            <span>{r.name}</span>{' '}
            <span className="shop-recipe-goods">{goodsText(r.takes, data.world, ' + ')} → {goodsText(r.gives, data.world, ' + ')}</span>{' '}
            <button className="btn small" disabled={n < 1} onClick={() => void craft(1)}>×1</button>{' '}
            <button className="btn small" disabled={n < 2} onClick={() => void craft(n)}>{allLabel(n)}</button>
          </div>
        );
      })}
    </div>
  );
}

export function FestivalGreen({ data, act }: Props) {
  if (!isHad(data.world, 'festival_green')) return null;
  const on = data.village.festival;
  return (
    <div className="shop-sec shop-festival">
      <div className="shop-sec-title">Festival Green</div>
      {on ? (
        <div>
          <b>{on.name}</b> On until you end it.{' '}
          <button className="btn small" onClick={() => void act({ op: 'end_festival' }, () => NOTES.festivalOver)}>End</button>
        </div>
      ) : (
        data.festivals.map((f) => {
          const can = f.needs.every((n) => isHad(data.world, n)) && f.cost.every(([g, n]) => countOf(data.stock, g) >= n);
          return (
            <div key={f.id} data-festival={f.id}>
              {f.name} <Cost cost={f.cost} data={data} />{' '}
              <button className="btn small" disabled={!can} onClick={() => void act({ op: 'festival', id: f.id }, () => NOTES.festival(f.name))}>Hold</button>
            </div>
          );
        })
      )}
    </div>
  );
}

export function Outings({ data, act }: Props) {
  const boats = Object.entries(data.village.boats);
  if (boats.length === 0) return null;
  return (
    <div className="shop-sec shop-outings">
      <div className="shop-sec-title">Outings</div>
      {boats.map(([boat, turns]) => (
        <div key={boat} data-boat={boat}>
          {thingName(boat, data.world)} {boatLine(turns)}{' '}
          <button
            className="btn small"
            disabled={turns < 10}
            onClick={() => void act<{ found?: string }>({ op: 'outing', boat }, (a) => NOTES.outing(String(a?.found ?? '')))}
          >
            Go
          </button>
        </div>
      ))}
    </div>
  );
}

export function Finds({ data }: { data: ShopData }) {
  if (data.village.finds.length === 0) return null;
  return (
    <div className="shop-sec shop-finds" title="Finds and keepsakes stay for good.">
      Found: {data.village.finds.join(' · ')}
    </div>
  );
}

export function Charter({ data, act }: Props) {
  const others = data.snap.tolvets.filter((t) => t.id !== data.here);
  const charter = data.world.catalog.find((c) => c.id === 'village_charter');
  if (data.village.era < 5 || countOf(data.stock, 'founding_boat') < 1 || others.length === 0) return null;
  return (
    <div className="shop-sec shop-charter">
      <div className="shop-sec-title">Village Charter</div>
      {charter && (
        <div>
          {charter.does} <Cost cost={charter.cost} data={data} />
        </div>
      )}
      <select
        aria-label="Charter"
        value=""
        onChange={(e) => {
          const id = Number(e.target.value);
          if (e.target.value && Number.isFinite(id)) void act({ op: 'charter', tolvet_id: id }, () => NOTES.chartered);
        }}
      >
        <option value="">Charter…</option>
        {others.map((t) => <option key={t.id} value={t.id}>{t.name}</option>)}
      </select>
    </div>
  );
}

export function Carts({ data, setNote }: { data: ShopData; setNote: (t: string) => void }) {
  const neighbours = cartNeighbours(data.snap.tolvets, listOf(data.snap.roads) as Array<{ a: number; b: number }>, data.here);
  const [countText, setCountText] = useState('1');
  const [good, setGood] = useState('lumber');
  const [to, setTo] = useState<number | null>(null);
  if (!isHad(data.world, 'market_square')) return null;
  const onRoad = listOf(data.snap.carts).filter((c) => c.from === data.here || c.to === data.here).length;
  const target = neighbours.find((n) => n.id === to) ?? neighbours[0];
  const n = cartCount(countText);
  const send = async () => {
    if (!target) return;
    const label = labelOf(good, data.world.materials, data.world.catalog);
    try {
      await request({ op: 'send_cart', from: data.here, to: target.id, goods: { [good]: n } });
      setNote(cartNote(n, label, target.name));
      await useStore.getState().refresh().catch(() => {});
    } catch (e) {
      setNote(errorText(e));
    }
  };
  return (
    <div className="shop-sec shop-carts">
      <div className="shop-sec-title">Carts{onRoad > 0 ? ` · ${onRoad} on the road` : ''}</div>
      {neighbours.length === 0 ? (
        <div>Found another wendle to send carts to.</div>
      ) : (
        <div>
          <input
            className="num"
            type="number"
            aria-label="Cart count"
            min={1}
            max={20}
            value={countText}
            onChange={(e) => setCountText(e.target.value)}
            onBlur={() => setCountText(String(cartCount(countText)))}
          />{' '}
          <select aria-label="Cart good" value={good} onChange={(e) => setGood(e.target.value)}>
            {data.world.materials.map(([id, label]) => <option key={id} value={id}>{label}</option>)}
          </select>{' '}
          <select aria-label="Cart destination" value={target?.id ?? ''} onChange={(e) => setTo(Number(e.target.value))}>
            {neighbours.map((t) => <option key={t.id} value={t.id}>to {t.name}</option>)}
          </select>{' '}
          <button className="btn small" disabled={countOf(data.stock, good) < n} onClick={() => void send()}>Send</button>
        </div>
      )}
    </div>
  );
}

export function Catalogue({ data, act, setNote }: Props & { setNote: (t: string) => void }) {
  const { choose, switchTo } = useChoose(data, act, setNote);
  const [shown, setShown] = useState<number | null>(null);
  const w = data.world;
  const era = shown ?? w.era;
  const c = data.construction;
  return (
    <div className="shop-sec shop-catalogue">
      <div className="shop-eras" role="tablist">
        {w.eras.map((name, i) => {
          const n = i + 1;
          const cls = ['shop-era-tab', n === era ? 'on' : '', n > w.era ? 'later' : ''].filter(Boolean).join(' ');
          return (
            <button key={name} role="tab" aria-selected={n === era} className={cls} onClick={() => setShown(n)}>{name}</button>
          );
        })}
      </div>
      {catalogRows(w.catalog, era).map((thing) => {
        const why = whyNot(w, thing);
        const level = levelOf(w, thing.id);
        const locked = why != null && thing.era > w.era;
        const coin = countOf(data.stock, 'coin');
        return (
          <div key={thing.id} className={locked ? 'shop-row locked' : 'shop-row'} data-thing={thing.id}>
            <div>
              <b>{thing.name}</b>
              {rowMeta(thing, level)}
            </div>
            <div className="shop-does">{thing.does}</div>
            {why && thing.era > w.era && <div className="shop-why">{why}</div>}
            {showsCost(thing, why, w.era) ? <Cost cost={thing.cost} data={data} gathered={!paysAtOnce(thing)} /> : <div className="shop-why">{why}</div>}
            <div className="shop-row-actions">
              {thing.kind !== 'item' && c?.thing === thing.id ? (
                <>
                  <span>Current project</span>{' '}
                  {c.placement != null && <button className="btn small" onClick={() => void contribute(data, act)}>Contribute</button>}{' '}
                  <button className="link" onClick={() => void act({ op: 'abandon_construction' }, () => NOTES.setAsideReturned)}>set aside</button>
                </>
              ) : (
                (() => {
                  const b = rowButton(thing, why, c != null, canPay(thing.cost, data.world));
                  const run = () => {
                    if (thing.kind === 'item') void act({ op: 'make', kind: thing.id }, () => NOTES.made(thing.name));
                    else if (c) switchTo(thing);
                    else void choose(thing);
                  };
                  return <button className="btn small" disabled={b.disabled} onClick={run}>{b.text}</button>;
                })()
              )}{' '}
              {thing.coins != null && why == null && (
                <button
                  className="btn small"
                  title="A fixed cosmetic price; coins never replace building materials."
                  disabled={coin < thing.coins}
                  onClick={() => void act({ op: 'make', kind: thing.id, coins: true }, () => NOTES.bought(thing.name, thing.coins ?? 0))}
                >
                  {thing.coins}c
                </button>
              )}
            </div>
          </div>
        );
      })}
    </div>
  );
}
