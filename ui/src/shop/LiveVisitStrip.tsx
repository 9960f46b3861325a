// A friend's village live: a row of cottages, each villager at home beside the door or a dashed mark
// where one is out at work, under the sky of the friend's time of day.

import { GROUND_DAY, GROUND_NIGHT, coatOf, hairOf, isNight, liveCaption, type LiveFrame } from './trade';

const W = 56;
const H = 64;

export function LiveVisitStrip({ frame }: { frame: LiveFrame }) {
  const night = isNight(frame.time_of_day);
  const width = W * Math.max(1, frame.villagers.length);
  const home = frame.villagers.filter((v) => v.home).length;
  const out = frame.villagers.length - home;
  return (
    <div className="trade-live">
      <div className="trade-live-caption">{liveCaption(frame)}</div>
      <svg
        className="trade-live-strip"
        role="img"
        aria-label={`${home} villagers at home, ${out} out at work`}
        viewBox={`0 0 ${width} ${H}`}
        width={width}
        height={H}
        style={{ maxWidth: `${width}px`, width: '100%', height: 'auto' }}
        data-night={night ? '1' : '0'}
      >
        <rect x={0} y={52} width={width} height={12} fill={night ? GROUND_NIGHT : GROUND_DAY} />
        {frame.villagers.map((v, s) => {
          const x0 = W * s;
          return (
            <g key={s} data-home={v.home ? '1' : '0'}>
              <title>{v.home ? 'At home' : 'Out at work'}</title>
              <polygon points={`${x0 + 6},26 ${x0 + 26},10 ${x0 + 46},26`} fill="#8b4a32" />
              <rect x={x0 + 10} y={26} width={32} height={26} fill="#e9dcc0" stroke="#8a7a5c" strokeWidth={1} />
              <rect x={x0 + 22} y={38} width={9} height={14} fill={night ? '#f2c45a' : '#6b4a2e'} />
              {v.home ? (
                <>
                  <rect x={x0 + 41} y={40} width={9} height={12} rx={3} ry={3} fill={coatOf(v.look)} />
                  <circle cx={x0 + 45.5} cy={36} r={4} fill="#e8c6a0" />
                  <path d={`M ${x0 + 41.5} 36 A 4 4 0 0 1 ${x0 + 49.5} 36 Z`} fill={hairOf(v.look)} />
                </>
              ) : (
                <ellipse cx={x0 + 45.5} cy={52} rx={5} ry={1.5} fill="none" stroke="#8a7a5c" strokeDasharray="2 2" />
              )}
            </g>
          );
        })}
      </svg>
    </div>
  );
}
