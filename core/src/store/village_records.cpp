/*
 * Turns the village records into JSON objects and goods maps into and out of their text form.
 * Stock has one name table, field_of, behind both get and field, so the two agree on which goods
 * have a member of their own; get goes on to the map of other goods. ripe_mark takes its numbers
 * from the crop table.
 */
#include "store/village_records.hpp"

#include "store/village_tables.hpp"

#include <limits>

namespace tolvet {

std::string goods_text(const Goods& goods) {
  Json j = Json::object();
  for (const auto& [name, amount] : goods) j[name] = amount;
  return json::dump(j);
}

std::optional<Goods> read_goods(std::string_view text) {
  // Malformed text gives no value here and ends as nullopt, as does valid JSON that is not an
  // object, such as an array.
  auto j = json::try_parse(text);
  if (!j || !j->is_object()) return std::nullopt;
  Goods goods;
  for (const auto& [name, value] : j->items()) {
    // The parser holds integers of 0 and up as unsigned, so the upper bound is tested before the
    // signed read: 9223372036854775807 passes and 9223372036854775808 is refused. Negative
    // integers take the other branch and are accepted.
    if (value.is_number_unsigned()) {
      if (value.get<std::uint64_t>() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
        return std::nullopt;
    } else if (!value.is_number_integer()) {
      // Strings, null and fractions, even 2.0, end here. One bad value refuses the whole map, so a
      // caller does not get part of the goods.
      return std::nullopt;
    }
    goods[name] = value.get<std::int64_t>();
  }
  return goods;
}

namespace {

// The field of a good that has one (const or not), or nullptr.
template <typename S>
auto field_of(S& s, std::string_view name) -> decltype(&s.lumber) {
  if (name == "lumber") return &s.lumber;
  if (name == "stone") return &s.stone;
  if (name == "hay") return &s.hay;
  if (name == "wheat") return &s.wheat;
  if (name == "seed_grain") return &s.seed_grain;
  if (name == "seed_tree") return &s.seed_tree;
  if (name == "prompt") return &s.prompt;
  if (name == "fish") return &s.fish;
  if (name == "coin") return &s.coin;
  return nullptr;
}

}  // namespace

std::int64_t* Stock::field(std::string_view name) { return field_of(*this, name); }

std::int64_t Stock::get(std::string_view name) const {
  // A good with a member is answered from it even when the amount is 0; the map is not searched
  // then.
  if (const auto* f = field_of(*this, name)) return *f;
  auto it = other.find(name);
  // An unknown name and an absent row both read as 0.
  return it == other.end() ? 0 : it->second;
}

void to_json(Json& j, const Stock& s) {
  j = Json{{"tolvet_id", s.tolvet_id}, {"lumber", s.lumber},         {"stone", s.stone},
           {"hay", s.hay},             {"wheat", s.wheat},           {"seed_grain", s.seed_grain},
           {"seed_tree", s.seed_tree}, {"grain", s.grain},           {"tree", s.tree},
           {"prompt", s.prompt},       {"fish", s.fish},             {"coin", s.coin},
           {"saved_today", s.saved_today}, {"saved_total", s.saved_total}};
  // A stock row named like a member ("grain", "tolvet_id", ...) must not overwrite that member.
  for (const auto& [name, amount] : s.other)
    if (!j.contains(name)) j[name] = amount;
}

std::int64_t ripe_mark(std::string_view kind) {
  const auto* crop = village::find_crop(kind);
  // Flax with 8 turns needs 80, grain and meadow with 6 need 60, and "tree" is no crop and gets
  // 150.
  return crop ? crop->turns * 10 : 150;
}

void to_json(Json& j, const Planting& p) {
  j = Json{{"id", p.id}, {"tolvet_id", p.tolvet_id}, {"kind", p.kind}, {"growth", p.growth}, {"ripe", p.ripe}};
}

void to_json(Json& j, const Built& b) {
  j = Json{{"tolvet_id", b.tolvet_id}, {"kind", b.kind}, {"level", b.level}};
}

void to_json(Json& j, const Pantry& p) {
  j = Json{{"tolvet_id", p.tolvet_id},     {"rations", p.rations},
           {"hungry", p.hungry},           {"animals", p.animals},
           {"turns_today", p.turns_today}, {"library_notes", p.library_notes}};
}

void to_json(Json& j, const Road& r) {
  j = Json{{"a", r.a}, {"b", r.b}, {"uses", r.uses}, {"level", r.level}};
}

void to_json(Json& j, const Route& r) { j = Json{{"a", r.a}, {"b", r.b}, {"uses", r.uses}}; }

void to_json(Json& j, const Cart& c) {
  j = Json{{"id", c.id},           {"from", c.from}, {"to", c.to}, {"goods", Json(c.goods)},
           {"left_at", c.left_at}, {"arrives_at", c.arrives_at}};
}

}  // namespace tolvet
