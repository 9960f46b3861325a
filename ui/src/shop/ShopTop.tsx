// The upper parts of the shop: stores, prices, the current project, the construction reserve, the
// Builder's board, the village map and the work around the village.

import { useEffect, useState } from 'react';
import { request } from '../client/client';
import { useStore } from '../store/store';
import { placementsOf } from '../village/placement/placement';
import {
  CROPS,
  DEFAULT_PATCH,
  NOTES,
  PATCH_SPACES,
  agentPlacementName,
  coinsText,
  contributeNote,
  coppiceLine,
  cottagePlanName,
  countOf,
  dockLine,
  flockLine,
  goodsText,
  isHad,
  labelOf,
  numberOr,
  patchLine,
  pendingCoins,
  planHeldBack,
  priceChange,
  quarryLine,
  reserveField,
  reserveNumber,
  savingsText,
  type ContributeAnswer,
} from './shop';
import { errorText } from '../common/errors';
import { MOVE_PLACEMENT, PLACE_CONSTRUCTION, PLACE_COTTAGE, send } from '../common/events';
import { listOf, placeCottageOnceKnown, type Act, type ShopData } from './shopContext';

interface Props {
  data: ShopData;
  act: Act;
}

const nameOf = (data: ShopData, id: string) => data.world.catalog.find((c) => c.id === id)?.name ?? id;

export function contribute(data: ShopData, act: Act) {
  return act<ContributeAnswer>({ op: 'contribute_construction' }, (a) => contributeNote(a, data.world));
}

export function Stores({ data }: { data: ShopData }) {
  const { world, stock, here } = data;
  const materials = world.materials.filter(([id]) => countOf(stock, id) > 0);
  const items = world.catalog.filter((c) => c.kind === 'item' && countOf(stock, c.id) > 0);
  const pending = pendingCoins(listOf(data.snap.coins_pending), here);
  return (
    <div className="shop-sec shop-stores" title="Nothing in the stores spoils, overflows or is taxed.">
      {materials.map(([id, label]) => (
        <span key={id} className="shop-good" data-good={id}><b>{countOf(stock, id)}</b> {label}</span>
      ))}
      {items.map((c) => (
        <span key={c.id} className="shop-good" data-good={c.id}><b>{countOf(stock, c.id)}</b> {c.name.toLowerCase()}</span>
      ))}
      <div
        className="shop-coins"
        title="When finished work runs on a cheaper model than the task's reference model, Wendle mints 100 coins per dollar saved. Coins buy only fixed-price cosmetics."
      >
        <b>{countOf(stock, 'coin')}</b> coins · {savingsText(numberOr(stock.saved_total))} saved
      </div>
      {pending && (
        <div className="shop-pending" title={pending.finalBy ? `Final by ${new Date(pending.finalBy).toLocaleString()}` : undefined}>
          <b>{coinsText(pending.coins)}</b> coins pending{pending.estimate ? ' · estimate' : ''}
        </div>
      )}
    </div>
  );
}

export function Prices({ data }: { data: ShopData }) {
  if (data.prices.length === 0) return null;
  return (
    <div className="shop-sec">
      <div className="shop-sec-title" title="Suggested trade values drift a little each day. Cosmetic coin prices stay fixed.">Today's prices</div>
      <div className="shop-prices">
        {data.prices.map(([good, today, base]) => {
          const ch = priceChange(today, base);
          return (
            <span key={good} className="shop-price" data-good={good}>
              {labelOf(good, data.world.materials, data.world.catalog)} <b>{today.toFixed(2)}</b>{' '}
              <span className={`change ${ch.dir}`}>{ch.mark} {ch.text}</span>
            </span>
          );
        })}
      </div>
    </div>
  );
}

export function CurrentProject({ data, act }: Props) {
  const c = data.construction;
  if (!c) return null;
  const spot = c.placement != null;
  return (
    <div className="shop-sec shop-project">
      <div>Current project: <b>{nameOf(data, c.thing)}</b></div>
      {spot ? (
        <div>
          <i>{c.waiting || 'Progresses automatically as work finishes.'}</i>{' '}
          <button className="btn small" title="Put spare goods from the stores into this project now" onClick={() => void contribute(data, act)}>Contribute</button>
        </div>
      ) : (
        <div>
          Choose its spot on the map.{' '}
          <button className="btn small" onClick={() => send(PLACE_CONSTRUCTION)}>Place it</button>
        </div>
      )}
      <button className="link" onClick={() => void act({ op: 'abandon_construction' }, () => NOTES.setAside)}>change project</button>
    </div>
  );
}

export function ReserveField({ data }: { data: ShopData }) {
  const materials = data.world.materials;
  const [resource, setResource] = useState('hay');
  const [fixed, setFixed] = useState('');
  const [percent, setPercent] = useState('');
  const reserves = listOf(data.snap.reserves);
  const fill = (r: string) => {
    const row = reserves.find((x) => x.resource === r);
    setFixed(reserveField(row?.fixed));
    setPercent(reserveField(row?.percent));
  };
  // The first material's fields come from the stored reserve too.
  useEffect(() => fill(resource), []); // eslint-disable-line react-hooks/exhaustive-deps
  const save = async () => {
    const { refresh, setToast } = useStore.getState();
    try {
      await request({ op: 'set_reserve', resource, fixed: Math.floor(reserveNumber(fixed)), percent: reserveNumber(percent, 100) });
      await refresh().catch(() => {});
    } catch (e) {
      setToast(errorText(e));
    }
  };
  return (
    <div className="shop-sec shop-reserve" title="Construction never uses more than the unreserved portion of a material.">
      <span>Construction reserve</span>{' '}
      <select
        aria-label="Reserve material"
        value={resource}
        onChange={(e) => {
          setResource(e.target.value);
          fill(e.target.value);
        }}
      >
        {materials.map(([id, label]) => <option key={id} value={id}>{label}</option>)}
      </select>{' '}
      <label>keep <input className="num" type="number" min={0} value={fixed} onChange={(e) => setFixed(e.target.value)} /></label>{' '}
      <label>or % <input className="num" type="number" min={0} max={100} value={percent} onChange={(e) => setPercent(e.target.value)} /></label>{' '}
      <button className="link" onClick={() => void save()}>save</button>
    </div>
  );
}

export function BuilderBoard({ data, act }: Props) {
  const plans = listOf(data.snap.plans).filter(
    (p) => (p.status === 'planned' || p.status === 'approved') && (p.tolvet_id === undefined || p.tolvet_id === data.here),
  );
  if (plans.length === 0) return null;
  const approve = (p: Record<string, unknown>) =>
    act({ op: 'plan_approve', id: p.id }, () => NOTES.approved, () => {
      if (p.kind === 'cottage') {
        placeCottageOnceKnown(String(p.what), (agentId) => send(PLACE_COTTAGE, { agentId }));
        return;
      }
      const c = useStore.getState().snap?.construction as { placement?: unknown } | null | undefined;
      if (c && c.placement == null) send(PLACE_CONSTRUCTION);
    });
  return (
    <div className="shop-sec shop-board">
      <div className="shop-sec-title">Builder board</div>
      {plans.map((p) => {
        // A plan the catalogue would hold back shows the catalogue's reason and cannot be approved.
        const why = p.status === 'planned' ? planHeldBack(p, data.world) : null;
        return (
          <div key={String(p.id)} className="shop-plan" data-plan={String(p.id)}>
            <span>{p.kind === 'cottage' ? cottagePlanName(String(p.what)) : nameOf(data, String(p.what))}</span>{' '}
            {typeof p.waiting === 'string' && <i>{p.waiting}</i>}{' '}
            {why && <span className="shop-why">{why}</span>}{' '}
            {p.status === 'planned' && !why && <button className="link" onClick={() => void approve(p)}>approve</button>}{' '}
            <button className="link" onClick={() => void act({ op: 'plan_drop', id: p.id }, () => NOTES.dropped)}>drop</button>
          </div>
        );
      })}
    </div>
  );
}

export function VillageMap({ data, act }: Props) {
  const built = placementsOf(data.snap.placements, data.here).filter((p) => p.status === 'built');
  if (built.length === 0) return null;
  const move = (id: number) => send(MOVE_PLACEMENT, { placementId: id });
  return (
    <div className="shop-sec shop-map">
      <div className="shop-sec-title">Village map</div>
      {built.map((p) => {
        if (p.agent_id == null) {
          return (
            <div key={p.id} className="shop-placed">
              {nameOf(data, p.thing)} <button className="link" onClick={() => move(p.id)}>move</button>{' '}
              <button className="link" onClick={() => void act({ op: 'dismantle', placement_id: p.id }, () => NOTES.dismantled)}>dismantle</button>
            </div>
          );
        }
        const agent = data.snap.agents.find((a) => a.id === p.agent_id);
        return (
          <div key={p.id} className="shop-placed">
            {agentPlacementName(agent)} <button className="link" onClick={() => move(p.id)}>move</button>
          </div>
        );
      })}
    </div>
  );
}

export function AroundVillage({ data, act }: Props) {
  const { village: v, stock, world, here } = data;
  const growing = listOf(data.snap.plantings).filter((p) => p.tolvet_id === here && p.kind !== 'tree').length;
  const plan = Array.from({ length: PATCH_SPACES }, (_, k) => v.patch_plan[k] ?? DEFAULT_PATCH[k]);
  const choose = (k: number, crop: string) => {
    const next = plan.slice();
    next[k] = crop;
    const name = CROPS.find((c) => c.id === crop)?.name ?? crop;
    void act({ op: 'patch_plan', crops: next }, () => NOTES.patch(k + 1, name));
  };
  return (
    <div className="shop-sec shop-around">
      <div className="shop-sec-title">Around the village</div>
      <div title="The woodcutter fells a coppice tree for 4 logs every 10 finished turns; it regrows from the stump.">{coppiceLine(v)}</div>
      <div title="Every third prompt to the Mayor brings a seed. Choose a crop for each space; the patch plants it, harvests it and replants on its own.">
        {patchLine(growing, countOf(stock, 'seed_grain'))}
      </div>
      <div className="shop-crops">
        {plan.map((crop, k) => (
          <select
            key={k}
            aria-label={`Crop for space ${k + 1}`}
            title={CROPS.find((c) => c.id === crop)?.tip}
            value={crop}
            onChange={(e) => choose(k, e.target.value)}
          >
            {CROPS.map((c) => <option key={c.id} value={c.id} title={c.tip}>{c.name}</option>)}
          </select>
        ))}
      </div>
      {isHad(world, 'quarry') && <div>{quarryLine(v.quarry)}</div>}
      {isHad(world, 'dock') && <div>{dockLine(v)}</div>}
      {v.flocks.map((f) => {
        const feed = data.flocks.find((d) => d.id === f.id)?.feed ?? [];
        const feedText = goodsText(feed, world);
        const canFeed = feed.every(([good, n]) => countOf(stock, good) >= n);
        return (
          <div key={f.id} className="shop-flock" data-flock={f.id}>
            {flockLine(f)}{' '}
            <button className="btn small" disabled={!canFeed} onClick={() => void act({ op: 'feed_flock', flock: f.id }, () => NOTES.fed(f.id, feedText))}>Feed</button>
            <label title={`Feed another batch (${feedText}) from the stores whenever one finishes.`}>
              <input
                type="checkbox"
                checked={f.auto}
                onChange={(e) => {
                  const on = e.target.checked;
                  void act({ op: 'flock_auto', flock: f.id, on }, () => NOTES.flockAuto(f.id, on));
                }}
              />
              {' on their own'}
            </label>
          </div>
        );
      })}
    </div>
  );
}
