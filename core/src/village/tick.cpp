// The tick after each finished turn, the prompt award, the pantry and building by catalogue id.
#include "village/tick.hpp"

#include "base/clock.hpp"
#include "base/error.hpp"
#include "store/time.hpp"
#include "store/village_tables.hpp"
#include "village/actions.hpp"
#include "village/builder.hpp"
#include "village/catalogue.hpp"
#include "village/construction.hpp"
#include "village/helpers.hpp"
#include "village/view.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <limits>

namespace tolvet::village {

namespace {

// Growth rises with the logarithm of the tokens against this scale: 5,000 tokens add nothing,
// 8,000 add 2, 16,000 add 4, and 128,000 reach the most extra growth of 10.
constexpr double kTokensPerStep = 4000.0;
constexpr std::int64_t kBaseGrowth = 10;
constexpr std::int64_t kMostExtraGrowth = 10;
constexpr std::int64_t kCoppicePasses = 10;
constexpr std::int64_t kFelledLumber = 4;
constexpr std::int64_t kQuarryPasses = 3;
constexpr std::int64_t kBoatMost = 10;
constexpr std::int64_t kPromptsPerSeed = 3;
// Each name serves both as the building looked up and as part of the stored counter's key, so
// renaming one would leave its saved count behind.
constexpr std::string_view kBoats[] = {"rowing_skiff", "coastal_sailboat"};

// Whole units of a non-negative amount, halves away from zero.
std::int64_t round_half_away(double x) { return static_cast<std::int64_t>(std::llround(x)); }

// One pass's crops: growth by the step, then the harvest of what is ripe.
void crops_pass(Db& db, std::int64_t tolvet_id, std::int64_t step) {
  // Growth, harvest and stocking commit as one, so a failure can't take ripe crops off the field
  // without their yield reaching the stores.
  Tx tx(db);
  db.grow_crops(tolvet_id, step);
  for (const auto& [crop, count] : db.harvest_ripe_crops(tolvet_id))
    db.stock_add(tolvet_id, crop.good, count * crop.yield);
  tx.commit();
}

// One pass's counters, from the coppice to the boats.
void counters_pass(Db& db, std::int64_t tolvet_id) {
  // All of a pass's counters and the goods they release share this transaction; a failure in any
  // later step undoes the whole pass.
  Tx tx(db);
  // Every settlement has its coppice.
  const std::string coppice = k("coppice", tolvet_id);
  // The count includes this pass: the stored value climbs to 9, and the tenth pass fells the
  // lumber and starts again at 0.
  if (const std::int64_t c = db.counter(coppice) + 1; c >= kCoppicePasses) {
    db.stock_add(tolvet_id, "lumber", kFelledLumber);
    // A running total of fellings, kept apart from the progress counter, which is reset each time.
    const std::string felled = k("felled", tolvet_id);
    db.counter_set(felled, db.counter(felled) + 1);
    db.counter_set(coppice, 0);
  } else {
    db.counter_set(coppice, c);
  }

  // Without a quarry its counter is left as it stands rather than cleared.
  if (db.building_level(tolvet_id, "quarry") >= 1) {
    const std::string quarry = k("quarry", tolvet_id);
    if (const std::int64_t q = db.counter(quarry) + 1; q >= kQuarryPasses) {
      db.stock_add(tolvet_id, "stone", 1);
      const std::string quarried = k("quarried", tolvet_id);
      db.counter_set(quarried, db.counter(quarried) + 1);
      db.counter_set(quarry, 0);
    } else {
      db.counter_set(quarry, q);
    }
  }

  if (db.building_level(tolvet_id, "dock") >= 1) {
    const std::string catches = k("catches", tolvet_id);
    const std::string wait = k("dock_wait", tolvet_id);
    const std::int64_t c = db.counter(catches);
    const std::int64_t w = db.counter(wait);
    // The wait depends on how many catches came before. If dock_next gave 3, two passes would only
    // raise the wait to 2 and the third would bring the catch.
    if (w + 1 < dock_next(tolvet_id, c)) {
      db.counter_set(wait, w + 1);
    } else {
      // The count is of catches before this one, so with a net the 4th, 8th and 12th catches (3, 7
      // and 11 before them) bring two fish.
      const bool net = c % 4 == 3 && db.building_level(tolvet_id, "fishing_net") >= 1;
      db.stock_add(tolvet_id, "fish", net ? 2 : 1);
      db.counter_set(catches, c + 1);
      db.counter_set(wait, 0);
    }
  }

  for (const economy::Flock& flock : economy::FLOCKS) {
    if (db.building_level(tolvet_id, flock.at) == 0) continue;
    const std::string id(flock.id);
    const std::string queued = k("flock_queued:" + id, tolvet_id);
    std::int64_t q = db.counter(queued);
    if (q == 0) {
      // The order matters: feed is paid only when automatic feeding is on, since the payment isn't
      // tried otherwise. An unfed flock keeps its progress.
      const bool fed = db.counter(k("flock_auto:" + id, tolvet_id)) == 1 &&
                       db.stock_pay(tolvet_id, times_n(flock.feed, 1));
      if (!fed) {
        db.counter_set(queued, 0);
        continue;
      }
      // Feed just paid counts as one queued round, stored below, so the following passes work it
      // off without paying again.
      q = 1;
    }
    const std::string progress = k("flock_progress:" + id, tolvet_id);
    // A flock with 3 turns stores progress 1, then 2; the third pass gives its goods, clears the
    // progress and uses up one queued round.
    if (const std::int64_t p = db.counter(progress) + 1; p < flock.turns) {
      db.counter_set(progress, p);
    } else {
      for (const auto& [good, amount] : flock.gives) db.stock_add(tolvet_id, good, amount);
      db.counter_set(progress, 0);
      --q;
    }
    db.counter_set(queued, q);
  }

  for (std::string_view boat : kBoats) {
    if (db.building_level(tolvet_id, boat) < 1) continue;
    const std::string key = k("boat:" + std::string(boat), tolvet_id);
    if (const std::int64_t b = db.counter(key); b < kBoatMost) db.counter_set(key, b + 1);
  }
  tx.commit();
}

// Compares net stocks: 3 before and 8 after gives 5, while a good that fell or stayed level is
// left out. A good missing before counts from zero.
Gains rises(const Goods& before, const Goods& after) {
  Gains gains;
  for (const auto& [good, amount] : after) {
    auto it = before.find(good);
    const std::int64_t rise = amount - (it == before.end() ? 0 : it->second);
    if (rise > 0) gains[good] = rise;
  }
  return gains;
}

}  // namespace

std::uint64_t read_tokens(const std::optional<std::string>& text) {
  if (!text) return 0;
  std::string_view s = *text;
  if (s.starts_with('+')) s.remove_prefix(1);
  // The empty check is needed because all_of accepts an empty range, which a lone "+" would leave.
  if (s.empty() || !std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; })) return 0;
  std::uint64_t n = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
  // Digits alone can still overflow 64 bits; such a number becomes 0, not the largest value.
  if (ec != std::errc() || end != s.data() + s.size()) return 0;
  return n;
}

// For example, credit 1.5 with 16,000 tokens: log2(4) is 2, doubled to 4 extra, so 1.5 x 14 gives
// 21 units.
std::int64_t growth_step(double credit, std::uint64_t tokens) {
  std::int64_t f = kBaseGrowth;
  if (tokens > static_cast<std::uint64_t>(kTokensPerStep)) {
    const double extra = std::floor(2.0 * std::log2(static_cast<double>(tokens) / kTokensPerStep));
    f += std::min(static_cast<std::int64_t>(extra), kMostExtraGrowth);
  }
  return round_half_away(credit * static_cast<double>(f));
}

Gains reward_turn(const Tolvet& t, std::int64_t agent_id, std::optional<std::int64_t> turn_id, double credit) {
  // NaN passes both comparisons, hence the separate finite check. The upper bound keeps the later
  // rounding well inside 64 bits.
  if (!std::isfinite(credit) || credit < 0 || credit > 1e6)
    throw Error(fmt::format("a turn's credit of {} can't be paid", credit));
  const std::int64_t town = t.db()->agent(agent_id).tolvet_id;
  auto serial = settlement_lock(t, town);

  Goods before;
  std::uint64_t tokens = 0;
  std::int64_t passes = 0;
  {
    auto db = t.db();
    // Taken before the hay is awarded, so the hay shows among the gains.
    before = db->stores(town);
    tokens = read_tokens(db->kv_get("turn_tokens:" + std::to_string(agent_id)));
    // Counting the turn and its hay go together, and a ledger turn is counted once: its hay's
    // reward key marks it ticked.
    Tx tx(*db);
    const std::string source = turn_id ? fmt::format("turn:{}:hay", *turn_id) : std::string();
    // Checked before the turn is counted, so a repeated call doesn't use up one of the day's early
    // turns.
    if (turn_id && db->one<std::int64_t>("SELECT 1 FROM rewards WHERE source_key=?", source)) return {};
    const DayCounts day = db->count_day(town, db::today(), {{"turns", 1}});
    passes = day.turns <= kEarlyTurns ? kEarlyPasses : 1;
    const double hay = credit * static_cast<double>(passes);
    if (turn_id) {
      // The ledger gets the unrounded amount under its source key; without a turn id only whole
      // hay is stocked, so 0.4 adds nothing.
      db->award(town, source, "hay", turn_id, hay);
    } else if (const std::int64_t whole = round_half_away(hay); whole > 0) {
      db->stock_add(town, "hay", whole);
    }
    tx.commit();
  }

  const std::int64_t step = growth_step(credit, tokens);
  // Planting follows the harvest, so what is planted in one pass first grows in the next. Finished
  // passes stay committed if a later one throws.
  for (std::int64_t pass = 0; pass < passes; ++pass) {
    crops_pass(*t.db(), town, step);
    plant_patch(t, town);
    counters_pass(*t.db(), town);
  }

  const Gains gains = rises(before, t.db()->stores(town));
  // Then the construction takes what it can of the goods; a failure there leaves the turn's goods.
  try {
    in_transaction(t, [&](Db& db) { construction::advance(db, town); });
  } catch (const std::exception& e) {
    std::fprintf(stderr, "construction not advanced: %s\n", e.what());
  }
  serial.unlock();
  // The approved plans are tried after the settlement's lock is let go: starting a construction
  // takes it again.
  try {
    builder::plans_catch_up(t, town);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "plans not caught up: %s\n", e.what());
  }
  t.emit(ev::Roads{});
  return gains;
}

void award_for_prompt(const Tolvet& t, std::int64_t tolvet_id) {
  bool seeded = false;
  {
    auto serial = settlement_lock(t, tolvet_id);
    in_transaction(t, [&](Db& db) {
      db.stock_add(tolvet_id, "prompt", 1);
      db.count_day(tolvet_id, db::today(), {{"prompts", 1}});
      // The test uses the prompts in stock, not today's count. This return leaves only the lambda,
      // so the prompt is still kept.
      if (db.stock(tolvet_id).prompt % kPromptsPerSeed != 0) return;
      db.stock_add(tolvet_id, "seed_grain", 1);
      seeded = true;
    });
    // Planted after the seed's transaction but still under the settlement's lock.
    if (seeded) plant_patch(t, tolvet_id);
  }
  if (seeded) t.emit(ev::Roads{});
}

Pantry pantry(const Tolvet& t, std::int64_t tolvet_id) {
  const std::int64_t seconds =
      std::chrono::duration_cast<std::chrono::seconds>(clock::now().time_since_epoch()).count();
  Pantry p;
  p.tolvet_id = tolvet_id;
  p.animals = {"chicken", "chicken", "sheep"};
  // The handle is held from the read to the write, so the ration record can't change in between.
  auto db = t.db();
  const std::string key = "pantry:" + std::to_string(tolvet_id);
  const auto stored = db->kv_get(key);
  if (stored) {
    // The rations stand before the bar; with no bar, find returns npos and the whole text is
    // parsed. Text that isn't entirely a finite number leaves the default rations.
    const std::string_view text = std::string_view(*stored).substr(0, stored->find('|'));
    double rations = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), rations);
    if (ec == std::errc() && end == text.data() + text.size() && std::isfinite(rations)) p.rations = rations;
  }
  // Written only when it differs, so reading twice in one second writes once.
  const std::string entry = fmt::format("{}|{}", p.rations, seconds);
  // A missing record also differs from the entry, so the first read creates it.
  if (stored != entry) db->kv_set(key, entry);
  p.turns_today = db->day_counts(tolvet_id, db::today()).turns;
  p.library_notes = db->library_count(tolvet_id);
  return p;
}

void build(const Tolvet& t, std::int64_t tolvet_id, std::string_view thing_id) {
  const economy::Thing* thing = economy::thing(thing_id);
  // An id the catalogue doesn't know gives null here and goes on to make_thing like any ordinary
  // thing.
  if (thing && thing->kind == economy::ThingKind::landmark) {
    contribute(t, tolvet_id, thing_id, std::nullopt, false);
    return;
  }
  make_thing(t, tolvet_id, thing_id, false);
}

}  // namespace tolvet::village
