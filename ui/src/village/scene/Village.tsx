// One settlement's village: the green, every agent's cottage where it stands (its placement, else
// its plot) with the path to its door and its villager, the marked site of each cottage that waits
// to be placed, and the fenced empty plots.

import { useEffect, useMemo, useRef, useState } from 'react';
import { useStore } from '../../store/store';
import type { AgentView } from '../../store/types';
import { cottagePlacements, houseSites, standingSites, villageHouses } from '../placement/placement';
import { sitePath, type HouseSite } from '../world/layout';
import { homeSpot } from '../world/movers';
import { Cottage, CottageSite, EmptyPlot, PlotPath } from './Cottages';
import { VillageGreen } from './Green';
import { Villager } from './Villagers';

declare global {
  interface Window {
    __wendleRising?: Record<number, number>;
    // Where the current settlement's paths reach each house, and where its villager waits.
    __wendleHouses?: Record<number, { site: [number, number]; pathFrom: [number, number]; pathTo: [number, number]; home: [number, number] }>;
  }
}

// When each cottage began to rise: the store's moment for a new agent, or the moment this page
// first saw the agent's cottage placed.
function useRiseStarts(houses: { standing: AgentView[]; waiting: AgentView[] }, placed: Map<number, unknown>): Record<number, number> {
  const building = useStore((s) => s.building);
  const seen = useRef<Map<number, boolean> | null>(null);
  const [placedAt, setPlacedAt] = useState<Record<number, number>>({});
  useEffect(() => {
    const first = seen.current == null;
    const before = seen.current ?? new Map<number, boolean>();
    const now = Date.now();
    const fresh: Record<number, number> = {};
    for (const a of [...houses.standing, ...houses.waiting]) {
      const has = placed.has(a.id);
      if (!first && has && before.has(a.id) && !before.get(a.id)) fresh[a.id] = now;
      before.set(a.id, has);
    }
    seen.current = before;
    if (Object.keys(fresh).length) setPlacedAt((p) => ({ ...p, ...fresh }));
  }, [houses, placed]);
  const starts = { ...building };
  for (const [id, t] of Object.entries(placedAt)) starts[Number(id)] = Math.max(starts[Number(id)] ?? 0, t);
  if (typeof window !== 'undefined') window.__wendleRising = starts;
  return starts;
}

// Where each agent's house of the settlement stands, worked out again only when the agents or the
// placements change.
export function useHouseSites(tolvetId: number): Map<number, HouseSite> {
  const agents = useStore((s) => s.snap?.agents);
  const placements = useStore((s) => s.snap?.placements);
  return useMemo(() => houseSites(agents ?? [], placements, tolvetId), [agents, placements, tolvetId]);
}

export function SettlementVillage({ tolvetId, current }: { tolvetId: number; current: boolean }) {
  const allAgents = useStore((s) => s.snap?.agents);
  const empty = useStore((s) => s.snap?.empty_plots) as unknown;
  const placementsRaw = useStore((s) => s.snap?.placements);
  const selected = useStore((s) => s.selected);
  const zoomedOut = useStore((s) => s.zoomedOut);
  const halted = useStore((s) => !!s.snap?.halted);
  const tags = current && !zoomedOut;
  const houses = useMemo(() => villageHouses(allAgents ?? [], tolvetId), [allAgents, tolvetId]);
  const { standing, waiting } = houses;
  const cottages = useMemo(() => cottagePlacements(placementsRaw, tolvetId), [placementsRaw, tolvetId]);
  const riseStarts = useRiseStarts(houses, cottages);
  const sites = useMemo(() => standingSites(standing, cottages), [standing, cottages]);
  useEffect(() => {
    if (!current || typeof window === 'undefined') return;
    const out: NonNullable<Window['__wendleHouses']> = {};
    for (const [id, site] of sites) {
      const path = sitePath(site);
      const from = path.getPointAt(0), to = path.getPointAt(1);
      const home = homeSpot(site);
      out[id] = { site: [site.x, site.z], pathFrom: [from.x, from.z], pathTo: [to.x, to.z], home: [home.x, home.z] };
    }
    window.__wendleHouses = out;
  }, [sites, current]);
  const freePlots = useMemo(
    () => (Array.isArray(empty) ? empty.filter((e) => Array.isArray(e) && e[0] === tolvetId).map((e) => Number(e[1])) : []),
    [empty, tolvetId],
  );
  return (
    <>
      <VillageGreen tolvetId={tolvetId} tags={tags} />
      {standing.map((a) => (
        <PlotPath key={`p${a.id}`} site={sites.get(a.id)!} />
      ))}
      {standing.map((a) => (
        <Cottage
          key={`c${a.id}`}
          agent={a}
          spot={sites.get(a.id)!}
          selected={selected === a.id}
          riseStart={riseStarts[a.id] ?? null}
          tags={tags}
          halted={halted}
        />
      ))}
      {standing.map((a) => (
        <Villager key={`v${a.id}`} agent={a} site={sites.get(a.id)!} budgetHalted={halted} />
      ))}
      {waiting.map((a) => (
        <CottageSite key={`s${a.id}`} agent={a} selected={selected === a.id} tags={tags} />
      ))}
      {freePlots.map((p) => (
        <EmptyPlot key={`e${p}`} plot={p} />
      ))}
    </>
  );
}
