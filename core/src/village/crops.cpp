// The Grain Patch, the flocks and the festivals.
#include "base/clock.hpp"
#include "base/error.hpp"
#include "village/actions.hpp"
#include "village/helpers.hpp"
#include "village/view.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <ctime>

namespace tolvet::village {

namespace {

// A plan must name exactly this many crops, and planting stops once this many plantings stand, so
// both checks follow from the one number.
constexpr std::size_t kPatchSpaces = 3;
constexpr std::int64_t kMostFeedings = 100;
// The order matters inside plant_patch: position i here is position i in its counts.
constexpr std::string_view kCrops[] = {"grain", "meadow", "flax"};
// Month names are fixed English text: the process locale never reaches what the village shows.
constexpr std::array<std::string_view, 12> kMonths{"January", "February", "March",     "April",   "May",      "June",
                                                   "July",    "August",   "September", "October", "November", "December"};

void roads(const Tolvet& t) { t.emit(ev::Roads{}); }

const economy::Flock& flock_of(std::string_view id) {
  const economy::Flock* flock = economy::flock(id);
  if (!flock) throw Error(fmt::format("there's no flock called {}", id));
  return *flock;
}

}  // namespace

// Dates are worked out in UTC, so the text doesn't depend on the machine's time zone. gmtime_r
// counts months from 0 and years from 1900, hence the table lookup and the added 1900: second 0
// for "Harbour fair" gives "a keepsake from the harbour fair of 1 January 1970".
std::string keepsake(std::string_view festival_name, std::int64_t unix_seconds) {
  const std::time_t when = static_cast<std::time_t>(unix_seconds);
  std::tm tm{};
  if (!gmtime_r(&when, &tm)) throw Error("that time can't be shown as a date");
  return fmt::format("a keepsake from the {} of {} {} {}", lower(festival_name), tm.tm_mday,
                     kMonths[static_cast<std::size_t>(tm.tm_mon)], static_cast<std::int64_t>(tm.tm_year) + 1900);
}

// Checks the whole plan before anything is stored, so a bad crop leaves the old plan standing. The
// new plan is kept even when there is no seed grain to plant it with; a later plant_patch picks it
// up from there. Plantings already in the ground are left alone.
void set_patch_plan(const Tolvet& t, std::int64_t tolvet_id, const std::vector<std::string>& crops) {
  if (crops.size() != kPatchSpaces) throw Error(fmt::format("the Grain Patch has {} spaces", kPatchSpaces));
  for (const std::string& crop : crops)
    if (std::find(std::begin(kCrops), std::end(kCrops), crop) == std::end(kCrops))
      throw Error(fmt::format("the Grain Patch can't grow {}", crop));
  {
    // The inner block ends the hold on the database before roads() tells listeners.
    auto db = t.db();
    db->kv_set(k("patch_plan", tolvet_id), fmt::format("{}", fmt::join(crops, ",")));
    plant_patch(*db, tolvet_id);
  }
  roads(t);
}

// Fills the empty spaces one at a time, reading plan and plantings afresh on each pass. It stops
// when three plantings stand, when the plan has nothing left to sow, or when the stores can't pay
// one seed grain. Each sowing has its own transaction, so earlier ones stay when a later one can't
// be paid.
void plant_patch(Db& db, std::int64_t tolvet_id) {
  for (;;) {
    const std::vector<std::string> plan = patch_plan(db, tolvet_id);
    std::array<std::int64_t, std::size(kCrops)> counts{};
    std::int64_t planted = 0;
    // Each count is stored and added to the total in one go.
    for (std::size_t i = 0; i < counts.size(); ++i) planted += counts[i] = db.planting_count(tolvet_id, kCrops[i]);
    if (planted >= static_cast<std::int64_t>(kPatchSpaces)) return;
    // The first space of the plan whose crop is not yet covered by a planting is the empty one.
    std::string_view sow;
    // Each planting covers one matching space. With the plan grain, grain, flax and one grain and
    // one flax growing, the first grain uses up the only grain count, so the second grain is sown.
    for (const std::string& crop : plan) {
      // The index relies on the crop being one of kCrops, which set_patch_plan checks before it
      // stores a plan.
      const auto i = static_cast<std::size_t>(std::find(std::begin(kCrops), std::end(kCrops), crop) - std::begin(kCrops));
      if (counts[i] > 0) {
        --counts[i];
        continue;
      }
      sow = kCrops[i];
      break;
    }
    // Every space of the plan is covered while plantings of other crops fill the rest.
    if (sow.empty()) return;
    // Payment and planting stand or fall together, so no seed is spent without a crop.
    Tx tx(db);
    if (!db.stock_pay(tolvet_id, {{"seed_grain", 1}})) return;
    db.planting_add(tolvet_id, sow);
    tx.commit();
  }
}

void plant_patch(const Tolvet& t, std::int64_t tolvet_id) { plant_patch(*t.db(), tolvet_id); }

// The count is held to 1..100, so 0 or a negative number still feeds once. The feed is paid for
// all n feedings or for none, and the feedings are added to those already queued: 2 waiting and 3
// more make 5.
void feed_flock(const Tolvet& t, std::int64_t tolvet_id, std::string_view flock_id, std::int64_t times) {
  const economy::Flock& flock = flock_of(flock_id);
  const std::int64_t n = std::clamp<std::int64_t>(times, 1, kMostFeedings);
  in_transaction(t, [&](Db& db) {
    if (!has(db, tolvet_id, flock.at)) throw Error(fmt::format("that needs a {}", economy::name_of(flock.at)));
    if (!db.stock_pay(tolvet_id, times_n(flock.feed, n))) throw Error("the stores haven't enough feed for that");
    const std::string key = k("flock_queued:" + std::string(flock.id), tolvet_id);
    db.counter_set(key, db.counter(key) + n);
  });
  roads(t);
}

// Looking the flock up first keeps an unknown name from leaving a stray setting behind. The
// flock's building isn't asked for here, unlike in feed_flock.
void flock_auto(const Tolvet& t, std::int64_t tolvet_id, std::string_view flock_id, bool on) {
  const economy::Flock& flock = flock_of(flock_id);
  t.db()->counter_set(k("flock_auto:" + std::string(flock.id), tolvet_id), on ? 1 : 0);
  roads(t);
}

// The stored "festival" key is what allows just one celebration at a time. It is checked before
// payment, and a throw at any step rolls the whole transaction back.
void start_festival(const Tolvet& t, std::int64_t tolvet_id, std::string_view festival_id) {
  const economy::Festival* festival = economy::festival(festival_id);
  if (!festival) throw Error(fmt::format("there's no festival called {}", festival_id));
  in_transaction(t, [&](Db& db) {
    for (std::string_view need : festival->needs)
      if (!has(db, tolvet_id, need))
        throw Error(fmt::format("a {} needs a {}", lower(festival->name), economy::name_of(need)));
    const std::string key = k("festival", tolvet_id);
    if (db.kv_get(key)) throw Error("there's a celebration on already");
    if (!db.stock_pay(tolvet_id, times_n(festival->cost, 1)))
      throw Error(fmt::format("the stores haven't enough for a {}", lower(festival->name)));
    const std::int64_t since =
        std::chrono::duration_cast<std::chrono::seconds>(clock::now().time_since_epoch()).count();
    // Stored as id, a bar and the start in Unix seconds; the keepsake is dated from the same
    // moment.
    db.kv_set(key, fmt::format("{}|{}", festival->id, since));
    db.find_add(tolvet_id, keepsake(festival->name, since));
  });
  roads(t);
}

// Removing the key lets start_festival run again. The goods paid aren't returned and the keepsake
// stays.
void end_festival(const Tolvet& t, std::int64_t tolvet_id) {
  t.db()->kv_del(k("festival", tolvet_id));
  roads(t);
}

}  // namespace tolvet::village
