// Walking round a friend's village: its card, what it has built, its live view while the friend is
// online, and its visitors' book, where a note can be left.

import { useEffect, useState } from 'react';
import { request } from '../client/client';
import type { FestivalDef, Thing } from './shop';
import { eraName } from './shop';
import {
  NOTE_MAX,
  VISIT_NOTES,
  builtText,
  cottagesText,
  festivalLine,
  frameOf,
  noteLine,
  villageOfVisit,
  type LiveFrame,
} from './trade';
import { errorText } from '../common/errors';
import { LiveVisitStrip } from './LiveVisitStrip';

export const LIVE_EVERY = 3_000;

export interface Visit {
  id: string;
  name: string;
  answer: unknown;
}

interface Props {
  visit: Visit;
  eras: ReadonlyArray<string>;
  festivals: ReadonlyArray<FestivalDef>;
  catalog: ReadonlyArray<Thing>;
  leave: () => void;
  reload: () => Promise<void>;
  setNote: (text: string) => void;
}

export function FriendVisit({ visit, eras, festivals, catalog, leave, reload, setNote }: Props) {
  const [frame, setFrame] = useState<LiveFrame | null>(null);
  const [online, setOnline] = useState(false);
  const [draft, setDraft] = useState('');
  const { village, guestbook } = villageOfVisit(visit.answer, visit.name);

  // The live view: at once and every few seconds while the visit lasts.
  useEffect(() => {
    let alive = true;
    const poll = async () => {
      try {
        const a = (await request({ op: 'live_visit', id: visit.id })) as Record<string, unknown> | null;
        if (!alive) return;
        const on = !!a && typeof a === 'object' && a.online === true;
        setOnline(on);
        if (on) setFrame(frameOf(a!.frame));
      } catch {
        if (alive) setFrame(null);
      }
    };
    void poll();
    const timer = setInterval(() => void poll(), LIVE_EVERY);
    return () => {
      alive = false;
      clearInterval(timer);
    };
  }, [visit.id]);

  const sign = async () => {
    try {
      await request({ op: 'sign_guestbook', id: visit.id, text: draft });
      setDraft('');
      await reload();
    } catch (e) {
      setNote(errorText(e));
    }
  };

  return (
    <div className="trade-visit" aria-label={`Visiting ${village.name}`}>
      <div className="trade-visit-head">
        <b>{village.name}</b> · {eraName(eras, village.era)} · {cottagesText(village.cottages)}{' '}
        <button className="link" onClick={leave}>leave</button>
      </div>
      {village.festival && <div className="trade-festival">{festivalLine(village.festival, festivals)}</div>}
      {village.built.length > 0 && (
        <div className="trade-built">
          {village.built.map(([id, n], i) => (
            <span key={id} title={catalog.find((c) => c.id === id)?.does ?? ''}>
              {i > 0 ? ' · ' : ''}
              {builtText(id, n, catalog)}
            </span>
          ))}
        </div>
      )}
      {online && frame && <LiveVisitStrip frame={frame} />}
      {village.finds > 0 && <div>{village.finds} finds and keepsakes on show.</div>}
      <div className="shop-sec-title">Visitors' book</div>
      {guestbook.length === 0 ? (
        <div>Be the first to sign it.</div>
      ) : (
        <ul className="trade-notes">
          {guestbook.slice(0, VISIT_NOTES).map((n) => <li key={n.id}>{noteLine(n)}</li>)}
        </ul>
      )}
      <div>
        <input
          aria-label="leave a note"
          placeholder="leave a note"
          maxLength={NOTE_MAX}
          value={draft}
          onChange={(e) => setDraft(e.target.value.slice(0, NOTE_MAX))}
        />{' '}
        <button className="btn small" disabled={draft.trim() === ''} onClick={() => void sign()}>Sign</button>
      </div>
    </div>
  );
}
