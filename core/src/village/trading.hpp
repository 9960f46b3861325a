#pragma once

// Trading goods with friends through the maker's cloud service. The goods an offer gives leave the
// stores when it is posted and are held in escrow until the offer is settled: added to the maker's
// stores as what it asked for once accepted, or given back when it ended any other way. What an
// accepted offer brings is recorded as a receipt before the stores take it, and a receipt that
// could not be received is taken up again at the next walk or start. Every store step that moves
// goods is one transaction, so goods never vanish or double on the way.
//
// What an offer or an acceptance pays leaves the stores in one transaction with a record of the
// trade, before the service is called. Its answer ends the record: the escrow or the receipt, or
// the payment back when the service turned it down (a 4xx). A call that ends without such an answer
// (no answer, a lost or late one, a 5xx, a kill) leaves the record, and the next walk ends it by the
// service's list of offers, once: either the trade happened or its payment comes back. An
// acceptance whose offer has left the list stays pending: the list no longer tells how it ended.

#include "base/json.hpp"
#include "engine/engine.hpp"
#include "store/village_records.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tolvet::trade {

// Trading opens with the Meeting Hall: refuses a settlement without one.
void need_market(const Tolvet& t, std::int64_t tolvet_id);
// Adds goods to a settlement's stores on a database the caller holds, refusing a count that would
// overflow the stored amount ("the stores can't hold that many {}").
void add_goods(Db& db, std::int64_t tolvet_id, const Goods& goods);

// Receives what an accepted offer brought, on a database the caller holds, in one transaction with
// the removal of its record: the construction takes what it lacks first when the offer was for it,
// the stores the rest. False when the record was gone (received already); throws, keeping the
// record, when the stores refuse.
bool receive(Db& db, const Receipt& receipt);
// Receives every recorded receipt and advances the constructions they fed; a receipt that fails
// is printed and kept. Run at start-up.
void receive_left(Db& db);

// Receives the recorded receipts, ends the pending trades that no call of this run is still making
// by the service's list, then settles every finished offer of ours the service lists, reporting
// each one "/done" (but one that a post of this run may still claim); the service's friends list.
Json settle_trades(Tolvet t);
// The clock's ticks that settle waiting trades: the first after start, then every fifteenth.
bool settle_tick(std::uint64_t tick);
// When a trade is pending that no call of this run is still making, settles them all; else only
// receives the received goods that wait, asking the service nothing. A failure is only printed
// ("trades not settled: ").
void settle_waiting(Tolvet t);
// The trade panel: publishes the card (a failure only printed), settles, and answers the friends,
// the open offers, the shared link and the current settlement's trades still pending after the
// walk (`pending`: what each paid and would bring, offer or acceptance, the village it is with and
// since when).
Json trading(Tolvet t);
// Removes a friend at the service, then settles.
void remove_friend(Tolvet t, std::string_view friend_id);
// Posts an offer of the current settlement's goods and holds them in escrow; the offer number. A
// post without an answer that tells leaves the goods pending for the walk.
std::int64_t offer_trade_for(Tolvet t, const std::string& to, const Goods& give, const Goods& want,
                             const std::optional<std::string>& project);
// A trade link of this settlement's offer: {"url": ...}. Nothing leaves the stores.
Json trade_link(Tolvet t, const Goods& give, const Goods& want);
// Takes up a trade link: befriends its maker and offers what the link wants for what it gives.
Json trade_from_link(Tolvet t, std::string_view code, const Goods& give, const Goods& want);
// Accepts a friend's open offer: pays what it wants, then receives what it gives (first feeding the
// shared construction when the offer was made for it). An acceptance without an answer that tells
// leaves the payment pending for the walk; an acceptance of the offer still pending in this run is
// refused ("that offer is already being accepted").
std::int64_t accept_trade(Tolvet t, std::int64_t offer_id);
// Declines an offer received or cancels one made ("decline" or "cancel"), then settles.
void answer_trade(Tolvet t, std::int64_t offer_id, std::string_view action);

}  // namespace tolvet::trade
