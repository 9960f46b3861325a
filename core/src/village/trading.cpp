#include "village/trading.hpp"

#include "base/error.hpp"
#include "settings/settings.hpp"
#include "village/card.hpp"
#include "village/construction.hpp"
#include "village/goods.hpp"
#include "village/helpers.hpp"
#include "village/service.hpp"
#include "village/social.hpp"
#include "village/view.hpp"

#include <fmt/format.h>

#include <cstdio>
#include <limits>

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

// Puts goods back into the stores in one transaction.
void give_back(const Tolvet& t, std::int64_t town, const Goods& goods) {
  village::in_transaction(t, [&](Db& db) { add_goods(db, town, goods); });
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

Json settle_trades(Tolvet t) {
  // What accepted offers brought and a failure kept from the stores comes first; it needs no service.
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
  changed = false;
  const Json list = friends::call(t, "GET", "/v1/friends", nullptr);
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
      changed |= village::in_transaction(t, [&](Db& db) {
        const std::optional<Escrow> held = db.escrow_take(id);
        if (!held) return false;
        Goods goods = held->goods;
        if (accepted) {
          const Json* want = member(offer, "want");
          goods = held->want ? *held->want : trade::goods(want ? *want : Json(nullptr));
        }
        add_goods(db, held->tolvet_id, goods);
        return true;
      });
      friends::call(t, "POST", fmt::format("/v1/trade/offers/{}/done", id), Json::object());
    }
  }
  if (changed) t.emit(ev::Roads{});
  return list;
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
  return Json{{"friends", friends ? *friends : Json(nullptr)},
              {"offers", std::move(open)},
              {"share_url", link ? Json(*link) : Json(nullptr)}};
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

  if (!t.db()->stock_pay(town, costs(give))) throw Error("the stores haven't that much to offer");
  Json body = {{"give", to_json(give)}, {"to", to}, {"want", to_json(want)}};
  if (project) body["project"] = *project;
  Json reply;
  try {
    reply = friends::call(t, "POST", "/v1/trade/offers", body);
  } catch (const std::exception&) {
    give_back(t, town, give);
    throw;
  }
  const Json* id_value = member(reply, "id");
  const std::optional<std::int64_t> id = id_value ? offer_number(*id_value) : std::nullopt;
  if (!id) {
    // The service may hold an offer we cannot name; our goods come home rather than vanish.
    give_back(t, town, give);
    throw Error("the Wendle service gave no offer number");
  }
  try {
    t.db()->escrow_hold(*id, town, give, want);
  } catch (const std::exception& e) {
    // Without the escrow row the goods could never be settled: the offer is withdrawn and they
    // come back.
    try {
      friends::call(t, "POST", fmt::format("/v1/trade/offers/{}/cancel", *id), Json::object());
    } catch (const std::exception& cancel) {
      std::fprintf(stderr, "offer %lld not withdrawn: %s\n", static_cast<long long>(*id), cancel.what());
    }
    give_back(t, town, give);
    throw;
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
    for (const Json& offer : *offers) {
      const Json* id = member(offer, "id");
      const Json* mine = member(offer, "mine");
      const Json* status = member(offer, "status");
      if (id && id->is_number_integer() && offer_number(*id) == offer_id && mine && mine->is_boolean() &&
          !mine->get<bool>() && status && status->is_string() && *status == "open") {
        found = &offer;
        break;
      }
    }
  if (!found) throw Error("that offer isn't open any more");
  const Json* give_value = member(*found, "give");
  const Json* want_value = member(*found, "want");
  const Goods give = goods(give_value ? *give_value : Json(nullptr));
  const Goods want = goods(want_value ? *want_value : Json(nullptr));
  if (want.contains("fish") && !village::has(*t.db(), town, "harbor"))
    throw Error("they want fish, and fish go by boat: sending them needs a Harbour");
  if (!t.db()->stock_pay(town, costs(want))) throw Error("the stores haven't what they want");

  Json reply;
  try {
    reply = friends::call(t, "POST", fmt::format("/v1/trade/offers/{}/accept", offer_id), Json::object());
  } catch (const std::exception&) {
    give_back(t, town, want);
    throw;
  }

  bool contribution = false;
  if (const Json* project = member(reply, "project"); project && project->is_string()) {
    try {
      const std::optional<std::string> shared = friends::shared_construction(t, town);
      contribution = shared && *shared == project->get<std::string>();
    } catch (const std::exception&) {
      contribution = false;
    }
  }
  // Once the service accepted, the goods are the settlement's: they are recorded before the stores
  // take them, so a failure leaves them for the next walk or start instead of losing them.
  const Receipt receipt{offer_id, town, positive(give), contribution};
  t.db()->receipt_hold(receipt);
  {
    // What the construction takes and what goes to the stores are received together.
    auto serial = village::settlement_lock(t, town);
    village::in_transaction(t, [&](Db& db) { receive(db, receipt); });
  }
  if (contribution) construction::advance_construction(t, town);
  t.emit(ev::Roads{});
  return offer_id;
}

void answer_trade(Tolvet t, std::int64_t offer_id, std::string_view action) {
  if (action != "cancel" && action != "decline") throw Error("decline or cancel");
  friends::call(t, "POST", fmt::format("/v1/trade/offers/{}/{}", offer_id, action), Json::object());
  settle_trades(t);
}

}  // namespace tolvet::trade
