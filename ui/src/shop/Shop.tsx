// The village shop over the village view: folded to two buttons, or open with the stores, prices,
// the project, the reserve, the Builder's board, the map, the work around the village and the
// catalogue. Every action is one request whose outcome is the note at the shop's foot.

import { useEffect, useMemo, useRef, useState } from 'react';
import { request } from '../client/client';
import { local } from '../client/storage';
import { useStore } from '../store/store';
import { SHOP_KEY, contributeToast, isHad, noteAfterPlacing, startsOpen, type ContributeAnswer } from './shop';
import { errorText } from '../common/errors';
import { OPEN } from '../common/events';
import { openHelp } from '../guide/guide';
import { makeAct, shopData } from './shopContext';
import { TradePanel } from './TradePanel';
import { AroundVillage, BuilderBoard, CurrentProject, Prices, ReserveField, Stores, VillageMap } from './ShopTop';
import { Carts, Catalogue, Charter, FestivalGreen, Finds, Landmark, Outings, Workshops } from './ShopLower';

const NARROW = '(max-width: 767px)';

function narrowNow(): boolean {
  try {
    return window.matchMedia(NARROW).matches;
  } catch {
    return false;
  }
}

// Puts spare goods into the project from the folded shop; the outcome is a toast.
async function contributeFolded() {
  const { setToast, refresh } = useStore.getState();
  try {
    const answer = await request<ContributeAnswer>({ op: 'contribute_construction' });
    setToast(contributeToast(answer));
    await refresh().catch(() => {});
  } catch (e) {
    setToast(errorText(e));
  }
}

export function Shop() {
  const snap = useStore((s) => s.snap);
  const pendingLink = useStore((s) => s.pendingLink);
  const data = useMemo(() => (snap ? shopData(snap) : null), [snap]);
  const [open, setOpenState] = useState(() => startsOpen(local.get(SHOP_KEY), data?.stock, narrowNow()));
  const [note, setNote] = useState('');
  const [toBoard, setToBoard] = useState(0);
  const board = useRef<HTMLDivElement>(null);
  const act = useMemo(() => makeAct(setNote), []);

  const setOpen = (v: boolean) => {
    setOpenState(v);
    local.set(SHOP_KEY, v ? 'open' : 'closed');
  };

  useEffect(() => {
    if (pendingLink) setOpenState(true);
  }, [pendingLink]);

  // "tolvet-open" with "builder": the shop unfolds at its Builder board.
  useEffect(() => {
    const on = (e: Event) => {
      if ((e as CustomEvent).detail !== 'builder') return;
      setOpenState(true);
      setToBoard((n) => n + 1);
    };
    window.addEventListener(OPEN, on);
    return () => window.removeEventListener(OPEN, on);
  }, []);
  useEffect(() => {
    if (toBoard) board.current?.scrollIntoView?.({ block: 'start' });
  }, [toBoard]);

  if (!snap) return null;
  const spot = data?.construction?.placement != null;
  if (!open) {
    return (
      <div className="shop-folded">
        <button className="btn small" title="Open the shop" onClick={() => setOpen(true)}>SHOP ›</button>
        {spot && (
          <button className="btn small green" title="Put spare goods from the stores into the current project now" onClick={() => void contributeFolded()}>
            CONTRIBUTE
          </button>
        )}
      </div>
    );
  }
  if (!data) return null;
  const v = data.village;
  const shown = noteAfterPlacing(note, data.construction, data.world);
  return (
    <section className="shop" aria-label="The village shop">
      <div className="shop-head">
        <span className="shop-title">Shop</span>
        <span className="shop-era" title="Each era closes with a landmark; finishing it opens the next.">
          {v.era_name} · {v.plots_used}/{v.plots_total} plots
        </span>
        <button className="link" title="Help with goods, workshops and landmarks" onClick={openHelp}>?</button>
        <button className="link" title="Fold the shop away" onClick={() => setOpen(false)}>‹</button>
      </div>
      <div className="shop-body">
        <Stores data={data} />
        <Prices data={data} />
        <CurrentProject data={data} act={act} />
        <ReserveField data={data} />
        <div ref={board} className="shop-board-anchor">
          <BuilderBoard data={data} act={act} />
        </div>
        <VillageMap data={data} act={act} />
        <AroundVillage data={data} act={act} />
        <Landmark data={data} act={act} setNote={setNote} />
        <Workshops data={data} act={act} />
        <FestivalGreen data={data} act={act} />
        <Outings data={data} act={act} />
        <Finds data={data} />
        <Charter data={data} act={act} />
        <Carts data={data} setNote={setNote} />
        {isHad(data.world, 'meeting_hall') && <TradePanel data={data} />}
        <Catalogue data={data} act={act} setNote={setNote} />
        {shown && <div className="shop-note" role="status">{shown}</div>}
      </div>
    </section>
  );
}
