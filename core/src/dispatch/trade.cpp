/*
 * Unpacks each trade request into a call on the trade functions and shapes what comes back into
 * the JSON answer, converting the goods a request lists to the engine's Goods on the way.
 */
#include "dispatch/trade.hpp"

#include "village/trading.hpp"

namespace tolvet::dispatch {

namespace {

// Builds a fresh Goods from the request's entries; an empty list gives an empty Goods.
Goods goods_of(const rpc::Goods& g) { return Goods(g.begin(), g.end()); }

}  // namespace

// Trade with friends through the maker's cloud service, for the current settlement.

Json arm(Tolvet& t, rpc::Trading&&) { return trade::trading(t); }
Json arm(Tolvet& t, rpc::TradeLink&& r) { return trade::trade_link(t, goods_of(r.give), goods_of(r.want)); }

Json arm(Tolvet& t, rpc::TradeFromLink&& r) {
  return trade::trade_from_link(t, r.code, goods_of(r.give), goods_of(r.want));
}

Json arm(Tolvet& t, rpc::TradeOffer&& r) {
  return Json{{"id", trade::offer_trade_for(t, r.to, goods_of(r.give), goods_of(r.want), r.project)}};
}

Json arm(Tolvet& t, rpc::TradeAccept&& r) { return Json{{"accepted", trade::accept_trade(t, r.id)}}; }

Json arm(Tolvet& t, rpc::TradeAnswer&& r) {
  // It returns nothing to report, so ok is answered once it comes back without throwing.
  trade::answer_trade(t, r.id, r.action);
  return Json{{"ok", true}};
}

}  // namespace tolvet::dispatch
