import { useEffect, useState } from 'react';
import { request } from '../client/client';
import { useStore } from '../store/store';
import { BAR_STEP, BAR_WIDTH, barHeights, CHART_HEIGHT, growthHeadline, growthRows, type GrowthDay } from './pages';

// The size of the village day by day, with a slider over the recorded days.
export function GrowthPage() {
  const today = useStore((s) => s.snap?.today ?? 0);
  const [days, setDays] = useState<GrowthDay[] | null>(null);
  // The day the person slid to, by its date: the days are asked for again as the village changes,
  // and the chosen day stays chosen. None chosen (or a chosen day no longer listed) shows the last.
  const [chosen, setChosen] = useState<string | null>(null);
  useEffect(() => {
    let live = true;
    request<GrowthDay[]>({ op: 'growth' }).then((r) => {
      if (!live || !Array.isArray(r)) return;
      setDays(r);
    }, () => {});
    return () => {
      live = false;
    };
  }, [today]);
  if (!days) return <div className="page growth" data-page="growth" />;
  if (days.length === 0) {
    return (
      <div className="page growth" data-page="growth">
        <div className="page-inner">
          <div className="page-empty">The village's first day is being written down. Come back tomorrow to see it grow.</div>
        </div>
      </div>
    );
  }
  const found = chosen === null ? -1 : days.findIndex((d) => d.day === chosen);
  const at = found >= 0 ? found : days.length - 1;
  const choose = (i: number) => setChosen(days[i].day);
  const heights = barHeights(days);
  const day = days[at];
  return (
    <div className="page growth" data-page="growth">
      <div className="page-inner">
        <div className="label">Growth</div>
        <div className="growth-line">{growthHeadline(days.length, day.day)}</div>
        <svg className="growth-chart" role="img" aria-label="The size of the village, day by day"
          width={days.length * BAR_STEP} height={CHART_HEIGHT} viewBox={`0 0 ${days.length * BAR_STEP} ${CHART_HEIGHT}`}>
          {heights.map((h, i) => (
            <rect key={days[i].day} className={i === at ? 'bar on' : 'bar'} x={i * BAR_STEP} y={CHART_HEIGHT - h}
              width={BAR_WIDTH} height={h} onClick={() => choose(i)}>
              <title>{days[i].day}</title>
            </rect>
          ))}
        </svg>
        <label className="growth-slider">
          <span className="label">Day</span>
          <input type="range" min={0} max={days.length - 1} value={at} onChange={(e) => choose(Number(e.target.value))} />
          <span className="mono">{day.day}</span>
        </label>
        <table className="growth-counters num">
          <tbody>
            {growthRows(day.data).map(([label, value]) => (
              <tr key={label}><td>{label}</td><td>{value}</td></tr>
            ))}
          </tbody>
        </table>
      </div>
    </div>
  );
}
