// "Trade with friends" in the shop: the friend code, the door, live visitors, sharing, trade links,
// the visitors' book, a friend's village, and trading. While open it reads the friends and offers
// every 20 seconds, the door every 15 and the live visitors every 3; closing stops every timer.

import { useCallback, useEffect, useRef, useState } from 'react';
import { request } from '../client/client';
import { useStore } from '../store/store';
import { isHad } from './shop';
import {
  NOTES,
  askedToVisit,
  copyText,
  friendsOf,
  goodsText,
  liveVisitors,
  noteLine,
  notesOf,
  offersOf,
  parseTradeLink,
  pendingLine,
  pendingOf,
  sentFromLink,
  text,
  unfriended,
  visitsOf,
  waitingNotes,
  type DoorVisit,
  type Friend,
  type Note,
  type Offer,
  type PendingTrade,
  type TradeAct,
} from './trade';
import { errorText } from '../common/errors';
import { FriendVisit, type Visit } from './FriendVisit';
import { openHelp } from '../guide/guide';
import type { ShopData } from './shopContext';
import { TradeOffers } from './TradeOffers';

export const TRADING_EVERY = 20_000;
export const DOOR_EVERY = 15_000;
export const LIVE_HOST_EVERY = 3_000;

interface Trading {
  shareUrl: string | null;
  friends: Friend[];
  offers: Offer[];
  pending: PendingTrade[];
}

function record(v: unknown): Record<string, unknown> {
  return v && typeof v === 'object' && !Array.isArray(v) ? (v as Record<string, unknown>) : {};
}

export function TradePanel({ data }: { data: ShopData }) {
  const pendingLink = useStore((s) => s.pendingLink);
  const [open, setOpen] = useState(false);
  const [trading, setTrading] = useState<Trading | null>(null);
  const [loadError, setLoadError] = useState<string | null>(null);
  const [code, setCode] = useState('');
  const [friendCode, setFriendCode] = useState('');
  const [doorVisits, setDoorVisits] = useState<DoorVisit[]>([]);
  const [doorNotes, setDoorNotes] = useState<Note[]>([]);
  const [live, setLive] = useState<string[]>([]);
  const [linkText, setLinkText] = useState('');
  const [book, setBook] = useState<Note[] | null>(null);
  const [visit, setVisit] = useState<Visit | null>(null);
  const [note, setNote] = useState('');
  const alive = useRef(false);

  const loadTrading = useCallback(async () => {
    try {
      const a = record(await request({ op: 'trading' }));
      if (!alive.current) return;
      setTrading({
        shareUrl: typeof a.share_url === 'string' ? a.share_url : null,
        friends: friendsOf(a.friends),
        offers: offersOf(a.offers),
        pending: pendingOf(a.pending),
      });
      setLoadError(null);
      await useStore.getState().refresh().catch(() => {});
    } catch (e) {
      if (alive.current) setLoadError(errorText(e));
    }
  }, []);

  const loadDoor = useCallback(async () => {
    const [visits, notes] = await Promise.all([
      request({ op: 'visit_requests' }).then(visitsOf, () => []),
      request({ op: 'guestbook' }).then(waitingNotes, () => []),
    ]);
    if (!alive.current) return;
    setDoorVisits(visits);
    setDoorNotes(notes);
  }, []);

  useEffect(() => {
    if (!open) return;
    alive.current = true;
    const pollLive = async () => {
      try {
        const a = record(await request({ op: 'live_host' }));
        if (!alive.current) return;
        const list = Array.isArray(a.visitors) ? a.visitors : [];
        setLive(list.map((v) => text(record(v).name, 'A visitor')));
      } catch {
        if (alive.current) setLive([]);
      }
    };
    void loadTrading();
    request({ op: 'friend_code' }).then(
      (a) => alive.current && setCode(text(record(a).code)),
      () => {},
    );
    void loadDoor();
    void pollLive();
    const timers = [
      setInterval(() => void loadTrading(), TRADING_EVERY),
      setInterval(() => void loadDoor(), DOOR_EVERY),
      setInterval(() => void pollLive(), LIVE_HOST_EVERY),
    ];
    return () => {
      alive.current = false;
      timers.forEach(clearInterval);
    };
  }, [open, loadTrading, loadDoor]);

  // Each opening starts anew.
  useEffect(() => {
    if (open) return;
    setTrading(null);
    setLoadError(null);
    setCode('');
    setDoorVisits([]);
    setDoorNotes([]);
    setLive([]);
    setBook(null);
    setVisit(null);
    setNote('');
  }, [open]);

  // A trade link that reached the program: into the field, and the panel opens.
  useEffect(() => {
    if (!pendingLink || !parseTradeLink(pendingLink)) return;
    setLinkText(pendingLink);
    setOpen(true);
    useStore.setState({ pendingLink: null });
  }, [pendingLink]);

  const act: TradeAct = async (req, ok) => {
    let answer;
    try {
      answer = await request(req);
    } catch (e) {
      setNote(errorText(e));
      return false;
    }
    setNote(await ok(answer as never));
    await loadTrading();
    return true;
  };

  const answerDoor = async (what: 'visit' | 'note', id: number, approve: boolean, ok: string) => {
    await act({ op: 'answer_social', what, id, approve }, () => ok);
    await loadDoor();
  };

  const openVisit = async (f: Friend) => {
    try {
      const answer = await request({ op: 'visit', id: f.id });
      setVisit({ id: f.id, name: f.name, answer });
    } catch (e) {
      setNote(errorText(e));
    }
  };

  const reloadVisit = async () => {
    if (!visit) return;
    try {
      const answer = await request({ op: 'visit', id: visit.id });
      setVisit((v) => (v && v.id === visit.id ? { ...v, answer } : v));
    } catch (e) {
      setNote(errorText(e));
    }
  };

  const toggleBook = async () => {
    if (book) {
      setBook(null);
      return;
    }
    try {
      setBook(notesOf(record(await request({ op: 'guestbook' })).guestbook));
    } catch (e) {
      setNote(errorText(e));
    }
  };

  if (!open) {
    return (
      <div className="shop-sec trade-panel">
        <span className="shop-sec-title">Trade with friends</span>{' '}
        <button className="link" onClick={() => setOpen(true)}>Open</button>
      </div>
    );
  }

  const w = data.world;
  const hasInn = isHad(w, 'inn');
  const c = data.construction;
  const shared = data.snap.construction_shared != null;
  const link = parseTradeLink(linkText);
  const head = (
    <div className="trade-head">
      <span className="shop-sec-title">Trade with friends</span>{' '}
      <button className="link" title="Help with visits, gifts and trading" onClick={openHelp}>?</button>{' '}
      <button className="link" onClick={() => setOpen(false)}>Close</button>
    </div>
  );
  if (loadError != null) {
    return (
      <section className="shop-sec trade-panel" aria-label="Trade with friends">
        {head}
        <div className="trade-error" role="alert">{loadError}</div>
      </section>
    );
  }
  const friends = trading?.friends ?? [];
  return (
    <section className="shop-sec trade-panel" aria-label="Trade with friends">
      {head}
      <div className="trade-code">
        Your friend code: <b>{code}</b>{' '}
        <button className="link" title="Anyone with your code can add you. A new code stops the old one working; friends you have stay."
          onClick={() => void act<{ code?: unknown }>({ op: 'friend_code_new' }, (a) => {
            setCode(text(record(a).code));
            return NOTES.newCode;
          })}>
          new code
        </button>
      </div>
      <div className="trade-add">
        <input aria-label="a friend's code" placeholder="a friend's code" value={friendCode} onChange={(e) => setFriendCode(e.target.value)} />{' '}
        <button className="btn small" disabled={friendCode.trim() === ''}
          onClick={() => void act({ op: 'friend_add', code: friendCode }, () => {
            setFriendCode('');
            return NOTES.friends;
          })}>
          Add
        </button>
      </div>
      {(doorVisits.length > 0 || doorNotes.length > 0) && (
        <div className="trade-door">
          <div className="shop-sec-title">At your door</div>
          {doorVisits.map((v) => (
            <div key={`v${v.id}`}>
              {v.from} would like to visit.{' '}
              <button className="btn small green" onClick={() => void answerDoor('visit', v.id, true, NOTES.visitApproved)}>Welcome</button>{' '}
              <button className="btn small" onClick={() => void answerDoor('visit', v.id, false, NOTES.visitDeclined)}>Decline</button>
            </div>
          ))}
          {doorNotes.map((n) => (
            <div key={`n${n.id}`}>
              {n.from} wrote: {n.text}{' '}
              <button className="btn small green" onClick={() => void answerDoor('note', n.id, true, NOTES.noteKept)}>Keep</button>{' '}
              <button className="btn small" onClick={() => void answerDoor('note', n.id, false, NOTES.noteDeclined)}>Decline</button>
            </div>
          ))}
        </div>
      )}
      {live.length > 0 && <div className="trade-live-host">{liveVisitors(live)}</div>}
      {c && (
        <div>
          <button className="link" onClick={() => void act({ op: 'share_construction', on: !shared }, () => (shared ? NOTES.unshared : NOTES.shared))}>
            {shared ? 'stop sharing this construction project' : 'share this construction project with friends'}
          </button>
        </div>
      )}
      {trading?.shareUrl ? (
        <div className="trade-share">
          Your village's link: <b>{trading.shareUrl.replace(/^https:\/\//, '')}</b>{' '}
          <button className="link" onClick={() => void copyText(trading.shareUrl!).then((ok) => setNote(ok ? NOTES.linkCopied : trading.shareUrl!))}>copy</button>{' '}
          <button className="link" title="The link stops working at once." onClick={() => void act({ op: 'village_share', on: false }, () => NOTES.villageUnshared)}>
            stop sharing
          </button>
        </div>
      ) : (
        <div className="trade-share">
          <button className="link" title="Anyone with the link sees your village's name, era, buildings and latest visitors' notes. Never your agents or their work."
            onClick={() => void act({ op: 'village_share', on: true }, () => NOTES.villageShared)}>
            share a link to your village
          </button>
        </div>
      )}
      {link ? (
        <div className="trade-incoming">
          <b>{link.from}</b> would give {goodsText(link.give)} for {goodsText(link.want)}.{' '}
          <button className="btn small green"
            onClick={() => void act({ op: 'trade_from_link', code: link.code, give: link.give, want: link.want }, () => {
              setLinkText('');
              return sentFromLink(link.from, link.want);
            })}>
            Send them this trade
          </button>{' '}
          <button className="link" onClick={() => setLinkText('')}>not now</button>
        </div>
      ) : (
        <div>
          <input aria-label="paste a trade link" placeholder="paste a trade link" value={linkText} onChange={(e) => setLinkText(e.target.value)} />
        </div>
      )}
      {hasInn && (
        <div className="trade-book">
          <button className="link" onClick={() => void toggleBook()}>{book ? 'close your visitors\' book' : 'your visitors\' book'}</button>
          {book && (book.length === 0 ? <div>No one has signed it yet.</div> : (
            <ul className="trade-notes">{book.map((n) => <li key={n.id}>{noteLine(n)}</li>)}</ul>
          ))}
        </div>
      )}
      {visit && (
        <FriendVisit
          visit={visit}
          eras={w.eras}
          festivals={data.festivals}
          catalog={w.catalog}
          leave={() => setVisit(null)}
          reload={reloadVisit}
          setNote={setNote}
        />
      )}
      {friends.length > 0 && (
        <ul className="trade-friends">
          {friends.map((f) => (
            <li key={f.id}>
              {f.name}{' '}
              {hasInn && (
                <button className="link" title="Walk round their village, if they have an Inn too" onClick={() => void openVisit(f)}>visit</button>
              )}{' '}
              <button className="link" onClick={() => void act({ op: 'ask_to_visit', id: f.id }, () => askedToVisit(f.name))}>ask to visit</button>{' '}
              <button className="link" title="Stop being friends" onClick={() => void act({ op: 'friend_remove', id: f.id }, () => unfriended(f.name))}>remove</button>
            </li>
          ))}
        </ul>
      )}
      {(trading?.pending.length ?? 0) > 0 && (
        <ul className="trade-pending" aria-label="Trades waiting for the Wendle service">
          {trading!.pending.map((p) => <li key={p.id}>{pendingLine(p)}</li>)}
        </ul>
      )}
      <TradeOffers friends={friends} offers={trading?.offers ?? []} stock={data.stock} catalog={w.catalog} act={act} />
      {note && <div className="trade-note" role="status">{note}</div>}
    </section>
  );
}
