/*
 * Builds a settlement's village card and sends it to the cloud service when its text differs from
 * the last one sent. Three key-value entries per settlement hold the state between calls: the
 * public link, the last card sent and the thing shared with friends. share_construction, and
 * share_village when turning sharing on, change these entries and then call publish_village, which
 * gathers the card and the shared project, compares and posts.
 */
#include "village/card.hpp"

#include "base/error.hpp"
#include "settings/settings.hpp"
#include "village/construction.hpp"
#include "village/service.hpp"
#include "village/view.hpp"

#include <algorithm>

namespace tolvet::friends {

namespace {

std::int64_t amount_in(const Goods& goods, std::string_view good) {
  auto it = goods.find(good);
  return it == goods.end() ? 0 : it->second;
}

// The shared project: the construction's thing and what each of its goods still lacks.
Json shared_project(const Tolvet& t, std::int64_t town) {
  const std::optional<std::string> thing = shared_construction(t, town);
  if (!thing) return nullptr;
  const std::optional<construction::Construction> c = construction::construction(t, town);
  if (!c) return nullptr;
  Json need = Json::object();
  // Goods already complete are left out: a cost of 12 plank with 5 delivered gives 7, with 12
  // delivered nothing.
  for (const auto& [good, amount] : c->cost)
    if (const std::int64_t missing = amount - amount_in(c->progress, good); missing > 0) need[good] = missing;
  return Json{{"need", std::move(need)}, {"thing", *thing}};
}

}  // namespace

std::string shared_key(std::int64_t tolvet_id) { return "village_shared:" + std::to_string(tolvet_id); }
std::string card_key(std::int64_t tolvet_id) { return "village_card:" + std::to_string(tolvet_id); }
std::string construction_key(std::int64_t tolvet_id) { return "construction_shared:" + std::to_string(tolvet_id); }

Json village_card(const Tolvet& t, std::int64_t town) {
  const village::VillageState state = village::village_state(t, town);
  Json built = Json::object();
  std::int64_t cottages = 0;
  {
    // The handle lives only in this block, so it is released before settlement_name is called with
    // the engine.
    auto db = t.db();
    for (const Built& b : db->built())
      if (b.tolvet_id == town && b.level > 0) built[b.kind] = b.level;
    for (const AgentRow& a : db->agents(false))
      if (a.tolvet_id == town) ++cottages;
  }
  return Json{{"built", std::move(built)},
              {"cottages", cottages},
              {"era", state.era},
              {"festival", state.festival ? Json(state.festival->id) : Json(nullptr)},
              {"finds", state.finds.size()},
              {"name", settlement_name(t, town)},
              {"shared", nullptr}};
}

std::optional<std::string> shared_construction(const Tolvet& t, std::int64_t town) {
  const std::optional<std::string> stored = t.db()->kv_get(construction_key(town));
  if (!stored) return std::nullopt;
  const std::optional<construction::Construction> c = construction::construction(t, town);
  // The entry may outlast its construction, so it counts only while the construction in progress
  // is still of that thing.
  if (!c || c->thing != *stored) return std::nullopt;
  return stored;
}

void publish_village(Tolvet t) {
  const std::int64_t town = t.current_tolvet();
  const bool shared = t.db()->kv_get(shared_key(town)).has_value();
  Json project = shared_project(t, town);
  std::optional<std::string> last;
  std::int64_t inns = 0;
  {
    auto db = t.db();
    inns = db->building_level(town, "inn");
    last = db->kv_get(card_key(town));
  }
  // A card sent earlier keeps the village in: friends would otherwise go on seeing the old card
  // after a project is no longer shared.
  if (inns == 0 && !shared && project.is_null() && !last) return;
  Json card = village_card(t, town);
  card["shared"] = std::move(project);
  const std::string text = card.dump();
  if (last && *last == text) return;
  call(t, "POST", "/v1/village", card);
  // Recorded last, so a call that throws leaves the old text and the next publish tries again.
  t.db()->kv_set(card_key(town), text);
}

Json share_village(Tolvet t, bool on) {
  const std::int64_t town = t.current_tolvet();
  if (!on) {
    // The service is asked first; if that throws, the link stays on record.
    call(t, "DELETE", "/v1/village/share", nullptr);
    t.db()->kv_del(shared_key(town));
    return Json{{"share_url", nullptr}};
  }
  const Json reply = call(t, "POST", "/v1/village/share", Json::object());
  const Json* url = reply.is_object() && reply.contains("url") ? &reply["url"] : nullptr;
  if (!url || !url->is_string()) throw Error("the Wendle service gave no link");
  const std::string link = url->get<std::string>();
  const std::string prefix = std::string(kWebUrl) + "/v/";
  if (!link.starts_with(prefix)) throw Error("the Wendle service gave an odd link");
  {
    auto db = t.db();
    db->kv_set(shared_key(town), link);
    // Forgetting the last card makes publish_village send one even when nothing in it has changed.
    db->kv_del(card_key(town));
  }
  publish_village(t);
  return Json{{"share_url", link}};
}

Json share_construction(Tolvet t, bool on) {
  const std::int64_t town = t.current_tolvet();
  if (on) {
    const std::optional<construction::Construction> c = construction::construction(t, town);
    if (!c) throw Error("choose something to build first");
    t.db()->kv_set(construction_key(town), c->thing);
  } else {
    t.db()->kv_del(construction_key(town));
  }
  publish_village(t);
  // Read back rather than echoed, so the reply is null when the construction ended in the
  // meantime.
  const std::optional<std::string> now = shared_construction(t, town);
  return Json{{"shared", now ? Json(*now) : Json(nullptr)}};
}

}  // namespace tolvet::friends
