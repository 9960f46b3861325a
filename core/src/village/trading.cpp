#include "village/trading.hpp"

#include "base/error.hpp"
#include "settings/settings.hpp"
#include "store/trades_shown.hpp"
#include "village/card.hpp"
#include "village/construction.hpp"
#include "village/goods.hpp"
#include "village/helpers.hpp"
#include "village/service.hpp"
#include "village/social.hpp"
#include "village/view.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstdio>
#include <limits>
#include <vector>

namespace tolvet::trade {

namespace {

// The service's number of an offer: a JSON integer from 0 to the largest signed 64-bit value.
std::optional<std::int64_t> offer_number(const Json& value) {
  if (value.is_number_unsigned()) {
    const auto u = value.get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
    return static_cast<std::int64_t>(u);
  }
  if (value.is_number_integer()) {
    const auto n = value.get<std::int64_t>();
    if (n >= 0) return n;
  }
  return std::nullopt;
}

const Json* member(const Json& object, const char* name) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(name);
  return it == object.end() ? nullptr : &*it;
}

Goods positive(const Goods& goods) {
  Goods out;
  for (const auto& [good, count] : goods)
    if (count >= 1) out.emplace(good, count);
  return out;
}

// application/x-www-form-urlencoded: letters, digits and "*-._" stay, a blank is "+", the rest %XX.
std::string form_escape(std::string_view text) {
  std::string out;
  for (unsigned char c : text) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '*' || c == '-' ||
        c == '.' || c == '_') {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

std::int64_t amount_in(const Goods& goods, std::string_view good) {
  auto it = goods.find(good);
  return it == goods.end() ? 0 : it->second;
}

std::optional<std::string> text_of(const Json& object, const char* name) {
  const Json* value = member(object, name);
  if (!value || !value->is_string()) return std::nullopt;
  return value->get<std::string>();
}

// A pending trade whose call this run is still making: its answer will end it.
bool in_flight(const Tolvet& t, const PendingTrade& p) { return !p.unsure && p.boot == t.boot_id(); }

// Marks a trade whose call ended without an answer that tells; a failure only printed (the record
// then waits for the next start).
void mark_unsure(const Tolvet& t, std::int64_t pending_id) {
  try {
    t.db()->trade_pending_unsure(pending_id);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "trade %lld left waiting: %s\n", static_cast<long long>(pending_id), e.what());
  }
}

// Ends a pending trade that did not happen: what it paid goes back to its settlement's stores in
// one transaction with the removal of its record. False when it had ended already.
bool pay_back(const Tolvet& t, std::int64_t pending_id) {
  return village::in_transaction(t, [&](Db& db) {
    const std::optional<PendingTrade> p = db.trade_pending_take(pending_id);
    if (!p) return false;
    add_goods(db, p->tolvet_id, p->paid);
    return true;
  });
}

// Makes the service call of a pending trade. Without an answer, or with a failure that may still
// have acted, the trade is marked to wait for the service's list and the error goes on; a refusal
// acted on nothing, so the payment goes back first.
friends::Reply call_for(const Tolvet& t, std::int64_t pending_id, const std::string& path, const Json& body) {
  friends::Reply reply;
  try {
    reply = friends::exchange(t, "POST", path, body);
  } catch (const std::exception&) {
    mark_unsure(t, pending_id);
    throw;
  }
  if (!reply.ok()) {
    if (reply.turned_down())
      pay_back(t, pending_id);
    else
      mark_unsure(t, pending_id);
    throw reply.refusal();
  }
  return reply;
}

// Whether the offer the service answered for a project goes to the settlement's shared construction.
bool feeds_construction(const Tolvet& t, std::int64_t town, const Json& answer) {
  const std::optional<std::string> project = text_of(answer, "project");
  if (!project) return false;
  try {
    const std::optional<std::string> shared = friends::shared_construction(t, town);
    return shared && *shared == *project;
  } catch (const std::exception&) {
    return false;
  }
}

// Receives what an accepted offer brought, feeding the construction first as the receipt says.
void receive_now(Tolvet t, const Receipt& receipt) {
  {
    // What the construction takes and what goes to the stores are received together.
    auto serial = village::settlement_lock(t, receipt.tolvet_id);
    village::in_transaction(t, [&](Db& db) { receive(db, receipt); });
  }
  if (receipt.construction) construction::advance_construction(t, receipt.tolvet_id);
}

// Ends a pending acceptance that the service took: in one transaction its record becomes the
// receipt of what the offer brings, which is then received. False when it had ended already.
bool accepted(Tolvet t, const PendingTrade& pending, const Json& answer) {
  const Receipt receipt{pending.offer_id, pending.tolvet_id, positive(pending.gets),
                        feeds_construction(t, pending.tolvet_id, answer)};
  const bool recorded = village::in_transaction(t, [&](Db& db) {
    if (!db.trade_pending_take(pending.id)) return false;
    db.receipt_hold(receipt);
    return true;
  });
  if (recorded) receive_now(t, receipt);
  return recorded;
}

// Whether an escrow row holds the offer.
bool escrowed(Db& db, std::int64_t offer_id) {
  return db.one<std::int64_t>("SELECT COUNT(*) FROM trade_escrow WHERE offer_id=?", offer_id).value_or(0) > 0;
}

// Ends a pending offer that the service holds under `offer_id`: in one transaction its record
// becomes the offer's escrow. False when it had ended already or the offer is held already.
bool posted(const Tolvet& t, std::int64_t pending_id, std::int64_t offer_id) {
  return village::in_transaction(t, [&](Db& db) {
    if (escrowed(db, offer_id))
      return false;
    const std::optional<PendingTrade> p = db.trade_pending_take(pending_id);
    if (!p) return false;
    db.escrow_hold(offer_id, p->tolvet_id, p->paid, p->gets);
    return true;
  });
}

// Whether an offer of ours on the service's list is the one a pending offer posted: the same goods
// both ways, and the same friend when the list names one.
bool same_offer(const Json& offer, const PendingTrade& p) {
  const Json* give = member(offer, "give");
  const Json* want = member(offer, "want");
  if (!give || !want || trade::goods(*give) != p.paid || trade::goods(*want) != p.gets) return false;
  const std::optional<std::string> to = text_of(offer, "to");
  return !to || *to == p.to;
}

bool is_mine(const Json& offer, bool mine) {
  const Json* value = member(offer, "mine");
  return value && value->is_boolean() && value->get<bool>() == mine;
}

std::optional<std::int64_t> id_of(const Json& offer) {
  const Json* id = member(offer, "id");
  return id && id->is_number_integer() ? offer_number(*id) : std::nullopt;
}

// Ends every pending trade that no call of this run is still making, from the service's list of
// offers. An acceptance happened only when its offer is listed as accepted; listed open or ended
// any other way (cancelled, declined), it did not, and the payment comes back. An offer gone from
// the list tells neither (its maker reports it settled whichever way it ended, and the service
// answers for no single offer): the acceptance stays pending with its payment, rather than
// bringing goods the maker may never have given. An offer happened when an offer of ours on the
// list that no escrow holds has the same goods: it is held in escrow from then on; otherwise the
// service never made it (our offers leave the list only after we report them settled), and the
// goods come back. A list without offers tells nothing and ends nothing. Whether any stores
// changed.
bool settle_pending(Tolvet t, const Json& list) {
  const Json* offers = member(list, "offers");
  if (!offers || !offers->is_array()) return false;
  bool changed = false;
  std::vector<std::int64_t> taken;  // our offers a pending offer was matched to in this walk
  for (const PendingTrade& p : t.db()->trades_pending()) {
    if (in_flight(t, p)) continue;
    if (p.kind == PendingTrade::Kind::accept) {
      const Json* listed = nullptr;
      for (const Json& offer : *offers)
        if (is_mine(offer, false) && id_of(offer) == p.offer_id) {
          listed = &offer;
          break;
        }
      if (!listed) continue;
      if (text_of(*listed, "status") == "accepted")
        changed |= accepted(t, p, *listed);
      else
        changed |= pay_back(t, p.id);
      continue;
    }
    std::optional<std::int64_t> found;
    for (const Json& offer : *offers) {
      const std::optional<std::int64_t> id = id_of(offer);
      if (!id || !is_mine(offer, true) || std::find(taken.begin(), taken.end(), *id) != taken.end() ||
          !same_offer(offer, p))
        continue;
      if (escrowed(*t.db(), *id))
        continue;
      found = id;
      break;
    }
    if (found) {
      if (posted(t, p.id, *found)) taken.push_back(*found);
    } else {
      changed |= pay_back(t, p.id);
    }
  }
  return changed;
}

// A settlement's pending trades as the trading answer shows them: what each paid and would bring,
// and the village it is with (an offer's friend named from the friends list, an acceptance's by the
// name its offer had when it was taken up).
Json pending_shown(const std::vector<db::ShownTrade>& pending, const Json* friends) {
  Json out = Json::array();
  for (const db::ShownTrade& shown : pending) {
    const PendingTrade& p = shown.trade;
    const bool offer = p.kind == PendingTrade::Kind::offer;
    std::optional<std::string> with = shown.with.empty() ? std::nullopt : std::optional<std::string>(shown.with);
    if (offer && friends && friends->is_array())
      for (const Json& f : *friends)
        if (text_of(f, "id") == p.to) {
          with = text_of(f, "name");
          break;
        }
    out.push_back(Json{{"id", p.id},
                       {"kind", offer ? "offer" : "accept"},
                       {"paid", to_json(p.paid)},
                       {"gets", to_json(p.gets)},
                       {"offer", offer ? Json(nullptr) : Json(p.offer_id)},
                       {"with", with ? Json(*with) : Json(nullptr)},
                       {"since", shown.made_at.empty() ? Json(nullptr) : Json(shown.made_at)}});
  }
  return out;
}

}  // namespace

void need_market(const Tolvet& t, std::int64_t town) {
  if (t.db()->building_level(town, "meeting_hall") == 0)
    throw Error("trading with friends opens with the Meeting Hall; finish it first");
}

void add_goods(Db& db, std::int64_t town, const Goods& goods) {
  Tx tx(db);
  for (const auto& [good, count] : goods) {
    const std::int64_t have =
        db.one<std::int64_t>("SELECT amount FROM stock WHERE tolvet_id=? AND resource=?", town, good).value_or(0);
    std::int64_t sum = 0;
    if (__builtin_add_overflow(have, count, &sum)) throw Error(fmt::format("the stores can't hold that many {}", good));
    db.stock_add(town, good, count);
  }
  tx.commit();
}

bool receive(Db& db, const Receipt& receipt) {
  Tx tx(db);
  // The record goes with the goods: a failure keeps it, a second receiver finds none.
  if (!db.receipt_drop(receipt.offer_id)) return false;
  Goods goods = receipt.goods;
  if (receipt.construction)
    if (const std::optional<construction::Construction> c = construction::construction(db, receipt.tolvet_id))
      for (const auto& [good, amount] : c->cost) {
        const std::int64_t missing = std::max<std::int64_t>(amount - amount_in(c->progress, good), 0);
        auto it = goods.find(good);
        if (it == goods.end()) continue;
        const std::int64_t put = std::min(missing, it->second);
        if (put < 1) continue;
        db.landmark_add(receipt.tolvet_id, c->thing, good, put);
        it->second -= put;
      }
  add_goods(db, receipt.tolvet_id, positive(goods));
  tx.commit();
  return true;
}

void receive_left(Db& db) {
  for (const Receipt& r : db.receipts()) {
    try {
      if (receive(db, r) && r.construction) construction::advance(db, r.tolvet_id);
    } catch (const std::exception& e) {
      std::fprintf(stderr, "trade %lld not received: %s\n", static_cast<long long>(r.offer_id), e.what());
    }
  }
}

namespace {

// Receives what accepted offers brought and a failure kept from the stores; it needs no service.
void receive_held(Tolvet t) {
  bool changed = false;
  for (const Receipt& r : t.db()->receipts()) {
    bool received = false;
    {
      auto serial = village::settlement_lock(t, r.tolvet_id);
      received = village::in_transaction(t, [&](Db& db) { return receive(db, r); });
    }
    if (received && r.construction) construction::advance_construction(t, r.tolvet_id);
    changed |= received;
  }
  if (changed) t.emit(ev::Roads{});
}

}  // namespace

Json settle_trades(Tolvet t) {
  receive_held(t);
  bool changed = false;
  const Json list = friends::call(t, "GET", "/v1/friends", nullptr);
  changed |= settle_pending(t, list);
  // Offers this run is still posting: a finished offer of ours without escrow may be one of them.
  std::vector<PendingTrade> posting;
  for (PendingTrade& p : t.db()->trades_pending())
    if (p.kind == PendingTrade::Kind::offer && in_flight(t, p)) posting.push_back(std::move(p));
  if (const Json* offers = member(list, "offers"); offers && offers->is_array()) {
    for (const Json& offer : *offers) {
      const Json* mine = member(offer, "mine");
      if (!mine || !mine->is_boolean() || !mine->get<bool>()) continue;
      const Json* status = member(offer, "status");
      const bool is_text = status && status->is_string();
      if (is_text && status->get<std::string>() == "open") continue;
      const Json* id_value = member(offer, "id");
      const std::int64_t id = id_value ? offer_number(*id_value).value_or(0) : 0;
      const bool accepted = is_text && status->get<std::string>() == "accepted";
      // Taking the held goods and adding them are one transaction: a failed addition keeps the
      // escrow row for the next walk.
      bool held = false;
      village::in_transaction(t, [&](Db& db) {
        const std::optional<Escrow> escrow = db.escrow_take(id);
        if (!escrow) return;
        Goods goods = escrow->goods;
        if (accepted) {
          const Json* want = member(offer, "want");
          goods = escrow->want ? *escrow->want : trade::goods(want ? *want : Json(nullptr));
        }
        add_goods(db, escrow->tolvet_id, goods);
        held = true;
      });
      changed |= held;
      // Left for a later walk, unreported, while its post may still claim it.
      if (!held && std::any_of(posting.begin(), posting.end(), [&](const PendingTrade& p) { return same_offer(offer, p); }))
        continue;
      friends::call(t, "POST", fmt::format("/v1/trade/offers/{}/done", id), Json::object());
    }
  }
  if (changed) t.emit(ev::Roads{});
  return list;
}

bool settle_tick(std::uint64_t tick) { return tick % 15 == 1; }

void settle_waiting(Tolvet t) {
  try {
    // Only a pending trade that no call of this run is still making needs the service's list (a
    // call still made ends its trade by its own answer); received goods wait for no service.
    const std::vector<PendingTrade> pending = t.db()->trades_pending();
    if (std::any_of(pending.begin(), pending.end(), [&](const PendingTrade& p) { return !in_flight(t, p); }))
      settle_trades(t);
    else
      receive_held(t);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "trades not settled: %s\n", e.what());
  }
}

Json trading(Tolvet t) {
  try {
    friends::publish_village(t);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "village card not sent: %s\n", e.what());
  }
  const Json list = settle_trades(t);
  const std::int64_t town = t.current_tolvet();  // before the store is held: it reads the store too
  const std::optional<std::string> link = t.db()->kv_get(friends::shared_key(town));
  Json open = Json::array();
  if (const Json* offers = member(list, "offers"); offers && offers->is_array())
    for (const Json& offer : *offers)
      if (const Json* status = member(offer, "status"); status && status->is_string() && *status == "open")
        open.push_back(offer);
  const Json* friends = member(list, "friends");
  Json pending = pending_shown(db::trades_shown(*t.db(), town), friends);
  return Json{{"friends", friends ? *friends : Json(nullptr)},
              {"offers", std::move(open)},
              {"share_url", link ? Json(*link) : Json(nullptr)},
              {"pending", std::move(pending)}};
}

void remove_friend(Tolvet t, std::string_view friend_id) {
  friends::check_friend(friend_id);
  friends::call(t, "DELETE", fmt::format("/v1/friends/{}", friend_id), nullptr);
  settle_trades(t);
}

std::int64_t offer_trade_for(Tolvet t, const std::string& to, const Goods& give_in, const Goods& want_in,
                             const std::optional<std::string>& project) {
  const std::int64_t town = t.current_tolvet();
  need_market(t, town);
  const Goods give = positive(give_in);
  const Goods want = positive(want_in);
  if (give.empty()) throw Error("say what you give");
  for (const Goods* side : {&give, &want})
    for (const auto& [good, count] : *side)
      if (!tradable(good)) throw Error(fmt::format("{} can't be traded", good));
  if (give.contains("fish") && !village::has(*t.db(), town, "harbor"))
    throw Error("fish go by boat: sending them needs a Harbour");
  if (project && !want.empty()) throw Error("a contribution to a friend's project asks nothing back");

  // The goods leave the stores with a record of the offer being posted, so that a kill or a lost
  // answer leaves the record for the next walk to end by what the service's list says.
  const PendingTrade pending{0, PendingTrade::Kind::offer, town, 0, to, give, want, t.boot_id(), false};
  const std::optional<std::int64_t> held = t.db()->trade_pending_pay(pending);
  if (!held) throw Error("the stores haven't that much to offer");
  Json body = {{"give", to_json(give)}, {"to", to}, {"want", to_json(want)}};
  if (project) body["project"] = *project;
  const friends::Reply reply = call_for(t, *held, "/v1/trade/offers", body);
  const Json* id_value = member(reply.body, "id");
  const std::optional<std::int64_t> id = id_value ? offer_number(*id_value) : std::nullopt;
  if (!id) {
    // The service may hold an offer we cannot name; our goods come home rather than vanish.
    pay_back(t, *held);
    throw Error("the Wendle service gave no offer number");
  }
  bool held_in_escrow = false;
  try {
    held_in_escrow = posted(t, *held, *id);
  } catch (const std::exception&) {
    // Without the escrow row the goods could never be settled: the offer is withdrawn and they
    // come back. When it cannot be withdrawn the record waits for the walk, which holds or returns
    // the goods by what the service lists.
    try {
      friends::call(t, "POST", fmt::format("/v1/trade/offers/{}/cancel", *id), Json::object());
      pay_back(t, *held);
    } catch (const std::exception& cancel) {
      std::fprintf(stderr, "offer %lld not withdrawn: %s\n", static_cast<long long>(*id), cancel.what());
      mark_unsure(t, *held);
    }
    throw;
  }
  if (!held_in_escrow) {
    // A number another offer of ours holds already: nothing of this one can be settled.
    pay_back(t, *held);
    throw Error("the Wendle service gave no offer number");
  }
  t.emit(ev::Roads{});
  return *id;
}

Json trade_link(Tolvet t, const Goods& give_in, const Goods& want_in) {
  const std::int64_t town = t.current_tolvet();
  need_market(t, town);
  const Goods give = clean(give_in);
  const Goods want = clean(want_in);
  const std::string name = friends::settlement_name(t, town);
  const std::string code = friends::friend_code(t, false);
  const std::string query = fmt::format("from={}&code={}&give={}&want={}", form_escape(name), form_escape(code),
                                        form_escape(goods_text(give)), form_escape(goods_text(want)));
  return Json{{"url", std::string(kWebUrl) + "/t#" + query}};
}

Json trade_from_link(Tolvet t, std::string_view code, const Goods& give_in, const Goods& want_in) {
  need_market(t, t.current_tolvet());
  const Goods give = clean(give_in);
  const Goods want = clean(want_in);
  const Json record = friends::add_friend(t, code);
  const Json* id = member(record, "id");
  if (!id || !id->is_string()) throw Error("that friend code didn't work");
  const std::int64_t offer = offer_trade_for(t, id->get<std::string>(), want, give, std::nullopt);
  return Json{{"friend", record}, {"offer", offer}};
}

std::int64_t accept_trade(Tolvet t, std::int64_t offer_id) {
  const std::int64_t town = t.current_tolvet();
  need_market(t, town);
  const Json list = friends::call(t, "GET", "/v1/friends", nullptr);
  const Json* found = nullptr;
  if (const Json* offers = member(list, "offers"); offers && offers->is_array())
    for (const Json& offer : *offers)
      if (id_of(offer) == offer_id && is_mine(offer, false) && text_of(offer, "status") == "open") {
        found = &offer;
        break;
      }
  if (!found) throw Error("that offer isn't open any more");
  const Json* give_value = member(*found, "give");
  const Json* want_value = member(*found, "want");
  const Goods give = goods(give_value ? *give_value : Json(nullptr));
  const Goods want = goods(want_value ? *want_value : Json(nullptr));
  if (want.contains("fish") && !village::has(*t.db(), town, "harbor"))
    throw Error("they want fish, and fish go by boat: sending them needs a Harbour");
  // An earlier acceptance of this offer that no call is still making ends first: the list shows
  // the offer open, so it did not happen.
  settle_pending(t, list);

  // The payment leaves the stores with a record of the acceptance, so that a kill or a lost answer
  // leaves the record for the next walk to end by what the service's list says.
  const PendingTrade pending{0, PendingTrade::Kind::accept, town, offer_id, {}, want, give, t.boot_id(), false};
  const std::string with = text_of(*found, "with").value_or("");
  const std::optional<std::int64_t> held = village::in_transaction(t, [&](Db& db) {
    if (db.one<std::int64_t>("SELECT COUNT(*) FROM trade_pending WHERE kind='accept' AND offer_id=?", offer_id)
            .value_or(0) > 0)
      throw Error("that offer is already being accepted");
    const std::optional<std::int64_t> id = db.trade_pending_pay(pending);
    if (id && !with.empty()) db::trade_pending_name(db, *id, with);
    return id;
  });
  if (!held) throw Error("the stores haven't what they want");

  const friends::Reply reply =
      call_for(t, *held, fmt::format("/v1/trade/offers/{}/accept", offer_id), Json::object());
  // Once the service accepted, the goods are the settlement's: they are recorded before the stores
  // take them, so a failure leaves them for the next walk or start instead of losing them.
  PendingTrade taken = pending;
  taken.id = *held;
  accepted(t, taken, reply.body);
  t.emit(ev::Roads{});
  return offer_id;
}

void answer_trade(Tolvet t, std::int64_t offer_id, std::string_view action) {
  if (action != "cancel" && action != "decline") throw Error("decline or cancel");
  friends::call(t, "POST", fmt::format("/v1/trade/offers/{}/{}", offer_id, action), Json::object());
  settle_trades(t);
}

}  // namespace tolvet::trade
