// The trading half of the friends panel: the offer form (to a friend or as a link), friends' shared
// work to contribute to, gifts, and the open offers to call off, accept or decline.

import { useState } from 'react';
import type { Thing } from './shop';
import { countOf } from './shop';
import {
  NOTES,
  TRADE_GOODS,
  contributed,
  copyText,
  countField,
  giftLabel,
  goodLabel,
  goodsText,
  offerText,
  type Friend,
  type Offer,
  type TradeAct,
} from './trade';

interface Props {
  friends: Friend[];
  offers: Offer[];
  stock: Record<string, unknown>;
  catalog: ReadonlyArray<Thing>;
  act: TradeAct;
}

function GoodSelect({ label, value, set }: { label: string; value: string; set: (g: string) => void }) {
  return (
    <select aria-label={label} value={value} onChange={(e) => set(e.target.value)}>
      {TRADE_GOODS.map((g) => <option key={g} value={g}>{goodLabel(g)}</option>)}
    </select>
  );
}

export function TradeOffers({ friends, offers, stock, catalog, act }: Props) {
  const [giveText, setGiveText] = useState('1');
  const [giveGood, setGiveGood] = useState('lumber');
  const [wantText, setWantText] = useState('1');
  const [wantGood, setWantGood] = useState('stone');
  const [to, setTo] = useState<string | null>(null);
  const [link, setLink] = useState<string | null>(null);
  const giveN = countField(giveText);
  const wantN = countField(wantText);
  const give = { [giveGood]: giveN };
  const want = { [wantGood]: wantN };
  const short = countOf(stock, giveGood) < giveN;
  const friend = friends.find((f) => f.id === to) ?? friends[0];
  const sharing = friends.filter((f) => f.shared);

  const asLink = () =>
    act<{ url?: unknown }>({ op: 'trade_link', give, want }, async (a) => {
      const url = typeof a?.url === 'string' ? a.url : '';
      setLink(url);
      return (await copyText(url)) ? NOTES.tradeLinkCopied : NOTES.tradeLinkShown;
    });

  return (
    <>
      <div className="trade-form">
        give{' '}
        <input className="num" type="number" min={1} aria-label="Count to give" value={giveText}
          onChange={(e) => setGiveText(e.target.value)} onBlur={() => setGiveText(String(giveN))} />{' '}
        <GoodSelect label="Good to give" value={giveGood} set={setGiveGood} /> for{' '}
        <input className="num" type="number" min={1} aria-label="Count wanted" value={wantText}
          onChange={(e) => setWantText(e.target.value)} onBlur={() => setWantText(String(wantN))} />{' '}
        <GoodSelect label="Good wanted" value={wantGood} set={setWantGood} />
        {friends.length > 0 && (
          <>
            {' '}
            <select aria-label="Friend" value={friend?.id ?? ''} onChange={(e) => setTo(e.target.value)}>
              {friends.map((f) => <option key={f.id} value={f.id}>from {f.name}</option>)}
            </select>{' '}
            <button className="btn small" disabled={short || !friend}
              onClick={() => void act({ op: 'trade_offer', to: friend!.id, give, want }, () => NOTES.offered)}>
              Offer
            </button>
          </>
        )}{' '}
        <button className="link" title="A link anyone with Wendle can answer: send it in Messages or anywhere. They add you as a friend and send this trade; you accept it here."
          onClick={() => void asLink()}>
          As a link
        </button>
      </div>
      {link && (
        <div className="trade-link-made">
          <span className="trade-url">{link}</span>{' '}
          <button className="link" onClick={() => setLink(null)}>done</button>
        </div>
      )}
      {sharing.length > 0 && (
        <div className="trade-shared-work">
          <div className="shop-sec-title">Friends' shared work</div>
          {sharing.map((f) => (
            <div key={f.id}>
              {f.name} is building {catalog.find((c) => c.id === f.shared!.thing)?.name ?? f.shared!.thing} · still needs{' '}
              {goodsText(f.shared!.needs)}{' '}
              <button className="btn small" disabled={short}
                onClick={() => void act({ op: 'trade_offer', to: f.id, give, want: {}, project: f.shared!.thing }, () => contributed(give, f.name))}>
                Contribute
              </button>
            </div>
          ))}
        </div>
      )}
      {friends.length > 0 && friend && (
        <div className="trade-gift">
          A gift asks for nothing back.{' '}
          <button className="link" disabled={short}
            onClick={() => void act({ op: 'trade_offer', to: friend.id, give, want: {} }, () => NOTES.gift)}>
            {giftLabel(giveN, giveGood)}
          </button>
        </div>
      )}
      {offers.length > 0 && (
        <ul className="trade-offers">
          {offers.map((o) => (
            <li key={o.id} data-offer={o.id}>
              {offerText(o)}{' '}
              {o.mine ? (
                <button className="btn small" onClick={() => void act({ op: 'trade_answer', id: o.id, action: 'cancel' }, () => NOTES.calledOff)}>
                  Call off
                </button>
              ) : (
                <>
                  <button className="btn small green" onClick={() => void act({ op: 'trade_accept', id: o.id }, () => NOTES.traded)}>Accept</button>{' '}
                  <button className="btn small" onClick={() => void act({ op: 'trade_answer', id: o.id, action: 'decline' }, () => NOTES.declined)}>Decline</button>
                </>
              )}
            </li>
          ))}
        </ul>
      )}
    </>
  );
}
