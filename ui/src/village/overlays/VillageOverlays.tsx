// What floats over the village view: the caption, the first-use hint and the banner that offers to
// place an existing village.

import { useEffect, useState } from 'react';
import { request } from '../../client/client';
import { local } from '../../client/storage';
import { useStore } from '../../store/store';
import { cottageCount } from '../world/camera';
import { bannerCount, familiarSpots, standsInVillage, unplacedOf } from '../placement/placement';
import { PLACE_EXISTING, send } from '../../common/events';

const HINT_KEY = 'wendle-realm-hint';

function stockLine(stock: Record<string, unknown> | undefined): string {
  if (!stock) return '';
  const n = (k: string) => Number(stock[k] ?? 0) || 0;
  let s = ` · ${n('hay')} hay · ${n('wheat')} wheat · ${n('stone')} stone · ${n('lumber')} logs`;
  if (n('fish') !== 0) s += ` · ${n('fish')} fish`;
  if (n('coin') !== 0) s += ` · ${n('coin')} coins`;
  return s;
}

export function RealmCaption() {
  const snap = useStore((s) => s.snap);
  if (!snap) return null;
  const here = snap.current_tolvet;
  const town = snap.tolvets.find((t) => t.id === here);
  const agents = snap.agents.filter((a) => a.tolvet_id === here);
  const atWork = agents.filter((a) => a.state === 'thinking' || a.state === 'working').length;
  const village = (snap.villages as Array<Record<string, unknown>> | undefined)?.find((v) => v.tolvet_id === here);
  const stock = (snap.stock as Array<Record<string, unknown>> | undefined)?.find((s) => s.tolvet_id === here);
  // Only cottages that stand are counted; one waiting to be placed is not there yet.
  let sub = cottageCount(agents.filter(standsInVillage).length);
  sub += atWork > 0 ? ` · ${atWork} at work` : ' · all quiet';
  if (village && typeof village.era_name === 'string') sub += ` · ${village.era_name}`;
  sub += stockLine(stock);
  return (
    <div className="realm-caption">
      <div className="name">{(town?.name ?? '').toUpperCase()}</div>
      <div className="sub">{sub}</div>
    </div>
  );
}

export function RealmHint() {
  const [shown, setShown] = useState(() => local.get(HINT_KEY) !== '1');
  useEffect(() => {
    if (!shown) return;
    const stage = document.querySelector('.village-stage');
    const done = () => {
      local.set(HINT_KEY, '1');
      setShown(false);
    };
    stage?.addEventListener('pointerdown', done);
    stage?.addEventListener('wheel', done);
    return () => {
      stage?.removeEventListener('pointerdown', done);
      stage?.removeEventListener('wheel', done);
    };
  }, [shown]);
  if (!shown) return null;
  return <div className="realm-hint">drag to turn · scroll to zoom · click a cottage</div>;
}

export function ExistingVillageBanner() {
  const snap = useStore((s) => s.snap);
  const unplaced = unplacedOf(snap?.unplaced);
  if (!snap || unplaced.length === 0) return null;
  const keep = async () => {
    const st = useStore.getState();
    const agents = snap.agents.map((a) => ({ id: a.id, slug: a.slug, plot: a.plot, tolvet_id: a.tolvet_id }));
    try {
      const answer = await request<{ placed: number }>({ op: 'place_existing', spots: familiarSpots(unplaced, agents), auto: true });
      st.setToast(`${answer.placed} familiar village places restored.`);
      await st.refresh();
    } catch (e) {
      st.setToast(e instanceof Error ? e.message : String(e));
    }
  };
  return (
    <div className="existing-banner">
      <b>Place your existing village</b>
      <div>{bannerCount(unplaced.length)}</div>
      <div className="existing-actions">
        <button className="btn small" onClick={() => void keep()}>Keep my layout</button>
        <button className="btn small" onClick={() => send(PLACE_EXISTING, unplaced[0])}>Place them myself</button>
      </div>
    </div>
  );
}
