/*
 * Runs the village requests (making, crafting, landmarks, charters, outings, planting, flocks and
 * festivals) through the engine and checks both the answer and what the store holds afterwards.
 * Most tests are tables of Case rows: run() writes a Town into a fresh settlement, sends the JSON
 * request, compares the answer or refusal, and lets check() compare the store with an After. The
 * clock is fixed while a table runs, because finds, keepsakes and festival times depend on it. The
 * later tests cover rollback, parallel requests, announced events and the snapshot.
 */
#include "base/clock.hpp"
#include "engine_home.hpp"
#include "rpc_calls.hpp"
#include "store/time.hpp"
#include "village/catalogue.hpp"
#include "village/hooks.hpp"
#include "village/view.hpp"

#include <gtest/gtest.h>

#include <map>
#include <thread>

// The case tables name only the fields each case needs.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

using namespace tolvet;
using namespace tolvet::testing;

namespace {

using Levels = std::map<std::string, std::int64_t>;

// One settlement as a case starts it.
struct Town {
  // Good to amount. set_up() adds these to a new settlement, so the amounts are also the totals.
  Goods stock;
  // Building or landmark to the number of times it is raised. For things a village can have
  // several of, such as benches, the level is their count.
  Levels levels;
  std::map<std::string, Goods> progress;       // landmark -> goods delivered
  std::map<std::string, std::string> kv;       // key name (without the settlement) -> value
  std::vector<std::string> finds;
  // Crop to the number of spaces already planted with it.
  std::map<std::string, std::int64_t> plantings;
};

// What a settlement must hold afterwards; only what is named is checked.
struct After {
  // An expected 0 is also met by a good the stores don't list at all.
  Goods stock;
  Levels levels;
  std::map<std::string, std::optional<std::string>> kv;  // nullopt: absent
  // Left out, the finds are not looked at; an empty list demands that there are none. Given, the
  // whole list is compared, order included.
  std::optional<std::vector<std::string>> finds;
  std::map<std::string, std::int64_t> plantings;
  // Compared with the whole "landmarks" part of the village view, so an empty object demands that
  // no landmark has goods in progress.
  std::optional<Json> landmarks;
};

// The answer of a request, or (given as text) the refusal it must meet.
struct Expect {
  // Both constructors convert implicitly, which lets a table row hold either plain text or a Json
  // value in the same column. Text leaves `answer` empty, and run() tells a refusal by that.
  Expect(const char* refusal) : refusal(refusal) {}
  Expect(Json answer) : answer(std::move(answer)) {}
  std::optional<Json> answer;
  std::string refusal;
};

// Rows are filled in by position, so the order of these fields is the column order of every table
// below; moving one changes what the rows mean. Fields left out at the end stay empty, which sets
// up nothing and checks nothing. A row that needs `other` but has nothing to check in the first
// settlement writes {} for `after`.
struct Case {
  std::string name;
  Town here;
  std::string request;  // "OTHER" stands for the other settlement's id, "HERE" for this one's
  Expect expect;
  After after;
  Town other;
  After other_after;
};

// The landmarks finished so far decide the era. The charter test shows the step to the Realm: with
// the first three of these a charter is refused, and with the Castle Keep added it is allowed.
const Levels kRealm = {{"meeting_hall", 1}, {"market_square", 1}, {"lighthouse", 1}, {"castle_keep", 1}};
const Levels kVillage = {{"meeting_hall", 1}};
const Levels kTown = {{"meeting_hall", 1}, {"market_square", 1}};

// An entry in `more` replaces the one of the same name in `base`. The base is a copy, so the
// shared constants stay as they are.
Levels with(Levels base, const Levels& more) {
  for (const auto& [k, v] : more) base[k] = v;
  return base;
}

// 5 March 2026, 00:20:00 UTC and 5 nanoseconds.
const clock::Time kNow = clock::Time(std::chrono::seconds(1772670000)) + std::chrono::nanoseconds(5);
// The text a gathering started at kNow leaves among the finds. It contains the day but no time,
// which matters for the once-a-day rule tested further down.
const std::string kKeepsake = "a keepsake from the village gathering of 5 March 2026";

// Copies a catalogue table into owned strings, the type in which a Town and an After hold finds.
std::vector<std::string> all(std::span<const std::string_view> texts) { return {texts.begin(), texts.end()}; }

// Holds what the tables share: writing a Town, checking an After and running the rows. The village
// hooks go into the options in the constructor, before a test body first asks for the engine.
class VillageActionsTest : public EngineHomeTest {
 protected:
  VillageActionsTest() { village::install(options.hooks); }

  // Writes straight to the store and so skips the rules of the requests. That allows states a
  // player could not reach, such as 20 quarries in a village that may build only one, which the
  // tests use to fill the building plots.
  void set_up(std::int64_t id, const Town& town) {
    auto db = engine().db();
    for (const auto& [good, n] : town.stock) db->stock_add(id, good, n);
    // The store raises one level at a time: {"bench", 12} becomes twelve calls.
    for (const auto& [thing, n] : town.levels)
      for (std::int64_t i = 0; i < n; ++i) db->building_raise(id, thing);
    for (const auto& [landmark, goods] : town.progress)
      for (const auto& [good, n] : goods) db->landmark_add(id, landmark, good, n);
    // village::k() joins the key name with the settlement's id, which keeps the values of
    // different settlements apart. check() has to build its keys the same way.
    for (const auto& [key, value] : town.kv) db->kv_set(village::k(key, id), value);
    for (const auto& find : town.finds) db->find_add(id, find);
    for (const auto& [crop, n] : town.plantings)
      for (std::int64_t i = 0; i < n; ++i) db->planting_add(id, crop);
  }

  // Looks only at what `after` names. The label goes into each failure message, since one test
  // runs through many rows.
  void check(const std::string& label, std::int64_t id, const After& after) {
    auto db = engine().db();
    const Goods stores = db->stores(id);
    for (const auto& [good, n] : after.stock) {
      // A good that is missing from the stores counts as 0.
      auto it = stores.find(good);
      EXPECT_EQ(it == stores.end() ? 0 : it->second, n) << label << ": " << good;
    }
    for (const auto& [thing, n] : after.levels) EXPECT_EQ(db->building_level(id, thing), n) << label << ": " << thing;
    // Both sides are optional, so a nullopt in the table matches only a key that does not exist.
    // An empty string would not do.
    for (const auto& [key, value] : after.kv) EXPECT_EQ(db->kv_get(village::k(key, id)), value) << label << ": " << key;
    if (after.finds) {
      EXPECT_EQ(db->finds(id), *after.finds) << label;
    }
    for (const auto& [crop, n] : after.plantings) EXPECT_EQ(db->planting_count(id, crop), n) << label << ": " << crop;
    if (after.landmarks) {
      EXPECT_EQ(Json(village::village_state(*db, id))["landmarks"], *after.landmarks) << label;
    }
  }

  // A row fails on its own: the checks record a failure and go on, so one run shows all the rows
  // that are wrong. Settlements are not removed between rows, and fresh ones keep a row from
  // seeing what an earlier one left.
  void run(const std::vector<Case>& cases) {
    // Fixed for the whole table. The seconds are stored as the start of a festival, and the
    // nanoseconds choose the find of an outing.
    clock::Override fixed(kNow);
    Tolvet& t = engine();
    for (const Case& c : cases) {
      // Each case gets two fresh settlements; the first is made the current one.
      std::int64_t here = t.db()->create_tolvet("here", 0, 0);
      std::int64_t other = t.db()->create_tolvet("other", 10, 0);
      // Most requests carry no settlement id and act on the current one, so it must be set before
      // the request is sent.
      t.db()->kv_set("current_tolvet", std::to_string(here));
      set_up(here, c.here);
      set_up(other, c.other);
      // Swaps the placeholder words for real ids, which exist only once the settlements are made.
      // Requests contain the bare word. In an expected answer it is a JSON string, so the quotes
      // are replaced with it: if the other id were 7, {"chartered":"OTHER"} would become
      // {"chartered":7}, a number as in the real answer. Only the first occurrence of each word is
      // replaced.
      auto ids = [&](std::string text, std::string_view quote) {
        for (auto [word, id] : {std::pair{"OTHER", other}, std::pair{"HERE", here}}) {
          const std::string marked = std::string(quote) + word + std::string(quote);
          if (auto at = text.find(marked); at != std::string::npos) text.replace(at, marked.size(), std::to_string(id));
        }
        return text;
      };
      const std::string request = ids(c.request, "");
      // Taken after the set-up and before the request, so that a refusal can be compared with the
      // stores as they were.
      const Goods before = t.db()->stores(here);
      if (c.expect.answer) {
        // An unexpected refusal arrives as an exception. Caught here, it fails this row alone and
        // the remaining rows still run.
        try {
          EXPECT_EQ(call(t, request), json::parse(ids(c.expect.answer->dump(), "\""))) << c.name;
        } catch (const Error& e) {
          ADD_FAILURE() << c.name << ": " << e.text();
        }
      } else {
        EXPECT_EQ(refusal(t, request), c.expect.refusal) << c.name;
        // A refusal takes nothing from the stores.
        EXPECT_EQ(t.db()->stores(here), before) << c.name;
      }
      // Both settlements are checked after a refusal too, so a row can also demand that nothing
      // changed beyond the stores.
      check(c.name, here, c.after);
      check(c.name + " (other)", other, c.other_after);
    }
  }
};

// Prices show in the difference between the two stocks. A bench takes 2 planks (5 to 3), a quarry
// 12 hay and 3 lumber, a banner either 40 coins or 4 cloth depending on "coins". A barrel takes 4
// planks and 2 rope and is counted twice, as a good in the stores and as a level. Starter
// buildings are refused even in a settlement whose levels are empty, since every village counts as
// having them.
TEST_F(VillageActionsTest, Making) {
  // A village starts with 20 building plots: 19 quarries and a Carpenter's Bench fill them, and a
  // flour mill is refused despite ample goods. With 20 quarries and a footbridge the same mill is
  // built, because the bridge opens more ground. Some things have a limit of their own: one
  // quarry, twelve benches.
  run({
      {"starter", {}, R"({"op":"make","kind":"mayors_cottage"})", "every village has its Mayor's Cottage already"},
      {"library", {}, R"({"op":"make","kind":"library"})", "every village has its Library already"},
      {"coppice", {}, R"({"op":"make","kind":"coppice"})", "every village has its Coppice already"},
      {"grain patch", {}, R"({"op":"make","kind":"grain_patch"})", "every village has its Grain Patch already"},
      {"landmark", {}, R"({"op":"make","kind":"meeting_hall"})",
       "the Meeting Hall is built up a little at a time: contribute goods to it"},
      {"charter", {.levels = kRealm}, R"({"op":"make","kind":"village_charter"})",
       "a charter is given to one of your other villages"},
      {"unknown", {}, R"({"op":"make","kind":"castle"})", "there's no castle to build"},
      {"bench short", {.stock = {{"plank", 1}}, .levels = {{"carpenters_bench", 1}}},
       R"({"op":"make","kind":"bench"})", "the stores can't pay for the bench"},
      {"bench without workshop", {.stock = {{"plank", 5}}}, R"({"op":"make","kind":"bench"})",
       "the Bench needs a Carpenter's Bench"},
      {"bench", {.stock = {{"plank", 5}}, .levels = {{"carpenters_bench", 1}}}, R"({"op":"make","kind":"bench"})",
       Json{{"made", "bench"}}, {.stock = {{"plank", 3}}, .levels = {{"bench", 1}}}},
      {"banner 39 coins", {.stock = {{"coin", 39}, {"cloth", 4}}, .levels = kVillage},
       R"({"op":"make","kind":"village_banner","coins":true})", "that needs 40 coins"},
      {"banner coins", {.stock = {{"coin", 40}, {"cloth", 4}}, .levels = kVillage},
       R"({"op":"make","kind":"village_banner","coins":true})", Json{{"made", "village_banner"}},
       {.stock = {{"coin", 0}, {"cloth", 4}}, .levels = {{"village_banner", 1}}}},
      {"banner cloth", {.stock = {{"coin", 40}, {"cloth", 4}}, .levels = kVillage},
       R"({"op":"make","kind":"village_banner","coins":false})", Json{{"made", "village_banner"}},
       {.stock = {{"coin", 40}, {"cloth", 0}}, .levels = {{"village_banner", 1}}}},
      {"coins for a quarry", {.stock = {{"coin", 400}}}, R"({"op":"make","kind":"quarry","coins":true})",
       "the Quarry can't be bought with coins"},
      {"quarry", {.stock = {{"hay", 12}, {"lumber", 3}}}, R"({"op":"make","kind":"quarry"})", Json{{"made", "quarry"}},
       {.stock = {{"hay", 0}, {"lumber", 0}}, .levels = {{"quarry", 1}}}},
      {"second quarry", {.stock = {{"hay", 12}, {"lumber", 3}}, .levels = {{"quarry", 1}}},
       R"({"op":"make","kind":"quarry"})", "the village has its Quarry already"},
      {"barrel", {.stock = {{"plank", 8}, {"rope", 4}}, .levels = with(kTown, {{"carpenters_bench", 1}})},
       R"({"op":"make","kind":"barrel"})", Json{{"made", "barrel"}},
       {.stock = {{"barrel", 1}, {"plank", 4}, {"rope", 2}}, .levels = {{"barrel", 1}}}},
      {"more barrels", {.stock = {{"plank", 8}, {"rope", 4}, {"barrel", 3}}, .levels = with(kTown, {{"carpenters_bench", 1}, {"barrel", 3}})},
       R"({"op":"make","kind":"barrel"})", Json{{"made", "barrel"}},
       {.stock = {{"barrel", 4}}, .levels = {{"barrel", 4}}}},
      {"inn too early", {.stock = {{"hay", 500}}, .levels = kVillage}, R"({"op":"make","kind":"inn"})",
       "the Inn comes with the Town era"},
      {"twelve benches", {.stock = {{"plank", 5}}, .levels = {{"carpenters_bench", 1}, {"bench", 12}}},
       R"({"op":"make","kind":"bench"})", "the village has 12 benchs, the most it can place"},
      {"plots full", {.stock = {{"hay", 99}, {"lumber", 99}}, .levels = {{"carpenters_bench", 1}, {"quarry", 19}}},
       R"({"op":"make","kind":"flour_mill"})",
       "every building plot is taken; open more ground with a marsh garden, footbridge or pier"},
      {"footbridge opens plots", {.stock = {{"hay", 99}, {"lumber", 99}}, .levels = {{"quarry", 20}, {"footbridge", 1}}},
       R"({"op":"make","kind":"flour_mill"})", Json{{"made", "flour_mill"}}, {.levels = {{"flour_mill", 1}}}},
  });
}

// "times" is brought into the range 1 to 1000 before anything is paid. Left out, 0 and -5 all mean
// once; 5000 means 1000, so 1500 lumber leaves 500 and gives 2000 planks at two a piece.
TEST_F(VillageActionsTest, Crafting) {
  const Levels bench = {{"carpenters_bench", 1}};
  // A craft is done in full or not at all: 999 lumber against 1000 rounds is refused, not cut down
  // to 999. Every ingredient has to suffice, so one egg stops two rounds of bread although there
  // is flour. The recipe's name need not be the good it makes: "linen" turns 2 flax into 1 cloth,
  // so five rounds take 10 of the 11 flax.
  run({
      {"no oven", {.stock = {{"flour", 5}, {"egg", 5}}}, R"({"op":"craft","recipe":"bread"})",
       "that's made at a Communal Oven"},
      {"no recipe", {}, R"({"op":"craft","recipe":"cake"})", "there's no recipe for cake"},
      {"saw three", {.stock = {{"lumber", 3}}, .levels = bench}, R"({"op":"craft","recipe":"plank","times":3})",
       Json{{"made", 6}}, {.stock = {{"lumber", 0}, {"plank", 6}}}},
      {"once by default", {.stock = {{"lumber", 3}}, .levels = bench}, R"({"op":"craft","recipe":"plank"})",
       Json{{"made", 2}}, {.stock = {{"lumber", 2}, {"plank", 2}}}},
      {"zero is once", {.stock = {{"lumber", 3}}, .levels = bench}, R"({"op":"craft","recipe":"plank","times":0})",
       Json{{"made", 2}}, {.stock = {{"lumber", 2}, {"plank", 2}}}},
      {"negative is once", {.stock = {{"lumber", 3}}, .levels = bench},
       R"({"op":"craft","recipe":"plank","times":-5})", Json{{"made", 2}}, {.stock = {{"lumber", 2}}}},
      {"capped at 1000", {.stock = {{"lumber", 1500}}, .levels = bench},
       R"({"op":"craft","recipe":"plank","times":5000})", Json{{"made", 2000}},
       {.stock = {{"lumber", 500}, {"plank", 2000}}}},
      {"1000 unaffordable", {.stock = {{"lumber", 999}}, .levels = bench},
       R"({"op":"craft","recipe":"plank","times":5000})", "the stores haven't enough for that"},
      {"linen", {.stock = {{"flax", 11}}, .levels = with(kVillage, {{"weavers_cottage", 1}})},
       R"({"op":"craft","recipe":"linen","times":5})", Json{{"made", 5}}, {.stock = {{"flax", 1}, {"cloth", 5}}}},
      {"bread takes two goods", {.stock = {{"flour", 2}, {"egg", 1}}, .levels = with(kVillage, {{"communal_oven", 1}})},
       R"({"op":"craft","recipe":"bread","times":2})", "the stores haven't enough for that"},
      {"smoked fish", {.stock = {{"fish", 4}, {"lumber", 2}}, .levels = with(kTown, {{"smokehouse", 1}})},
       R"({"op":"craft","recipe":"smoked_fish","times":2})", Json{{"made", 4}},
       {.stock = {{"fish", 0}, {"lumber", 0}, {"smoked_fish", 4}}}},
  });
}

TEST_F(VillageActionsTest, Landmarks) {
  // Exactly what the Meeting Hall takes, so contributing all of it finishes the hall in one
  // request.
  const Goods full_hall = {{"hay", 270}, {"plank", 12}, {"stone", 10}, {"flour", 6}};
  // A contribution takes no more than is still missing: with 250 of 270 hay delivered, an offer of
  // 100 moves 20 and the stores go from 300 to 280. Without "goods" everything useful in the
  // stores goes in, and negative amounts move nothing. Finishing raises the landmark to level 1
  // and clears its progress. Withdrawing returns what was put in, less any part that coins
  // covered: of 50 hay, 20 were covered by coins, so 30 hay and the 30 coins come back, and the 1
  // hay in store becomes 31.
  run({
      {"not a landmark", {}, R"({"op":"contribute","landmark":"dock"})", "there's no landmark called dock"},
      {"unknown landmark", {}, R"({"op":"contribute","landmark":"pyramid"})", "there's no landmark called pyramid"},
      {"coins first", {}, R"({"op":"contribute","landmark":"pyramid","coins":true})",
       "coins are for decorations now and can't go toward landmarks; coins already put in still count"},
      {"named goods", {.stock = {{"hay", 300}, {"plank", 20}}}, R"({"op":"contribute","landmark":"meeting_hall","goods":{"hay":100}})",
       Json{{"finished", false}},
       {.stock = {{"hay", 200}, {"plank", 20}}, .landmarks = Json{{"meeting_hall", Json{{"hay", 100}}}}}},
      {"negative goods move nothing", {.stock = {{"hay", 300}}},
       R"({"op":"contribute","landmark":"meeting_hall","goods":{"hay":-100}})", Json{{"finished", false}},
       {.stock = {{"hay", 300}}, .landmarks = Json::object()}},
      {"all that is needed", {.stock = {{"hay", 300}, {"plank", 5}}}, R"({"op":"contribute","landmark":"meeting_hall"})",
       Json{{"finished", false}},
       {.stock = {{"hay", 30}, {"plank", 0}}, .landmarks = Json{{"meeting_hall", Json{{"hay", 270}, {"plank", 5}}}}}},
      {"only what is missing", {.stock = {{"hay", 300}}, .progress = {{"meeting_hall", {{"hay", 250}}}}},
       R"({"op":"contribute","landmark":"meeting_hall","goods":{"hay":100}})", Json{{"finished", false}},
       {.stock = {{"hay", 280}}, .landmarks = Json{{"meeting_hall", Json{{"hay", 270}}}}}},
      {"finishing", {.stock = full_hall}, R"({"op":"contribute","landmark":"meeting_hall"})", Json{{"finished", true}},
       {.stock = {{"hay", 0}, {"flour", 0}}, .levels = {{"meeting_hall", 1}}, .landmarks = Json::object()}},
      {"finishing from progress",
       {.stock = {{"flour", 6}}, .progress = {{"meeting_hall", {{"hay", 270}, {"plank", 12}, {"stone", 10}}}}},
       R"({"op":"contribute","landmark":"meeting_hall","goods":{"flour":9}})", Json{{"finished", true}},
       {.stock = {{"flour", 0}}, .levels = {{"meeting_hall", 1}}, .landmarks = Json::object()}},
      {"finished already", {.stock = full_hall, .levels = kVillage}, R"({"op":"contribute","landmark":"meeting_hall"})",
       "the Meeting Hall is finished"},
      {"too early", {.stock = {{"hay", 900}}}, R"({"op":"contribute","landmark":"market_square"})",
       "the Market Square comes with the Village era"},
      {"castle keep needs a harbour", {.stock = {{"hay", 900}}, .levels = with(kTown, {{"lighthouse", 1}})},
       R"({"op":"contribute","landmark":"castle_keep"})", "the Castle Keep needs a Harbour"},
      {"no plot", {.stock = full_hall, .levels = {{"quarry", 20}}}, R"({"op":"contribute","landmark":"meeting_hall"})",
       "every building plot is taken; open more ground first"},
      {"withdraw nothing", {}, R"({"op":"withdraw","landmark":"meeting_hall"})", "nothing has gone into that yet"},
      {"withdraw", {.stock = {{"hay", 1}}, .progress = {{"meeting_hall", {{"hay", 50}, {"coin", 30}, {"coin_cover:hay", 20}}}}},
       R"({"op":"withdraw","landmark":"meeting_hall"})", Json{{"withdrawn", "meeting_hall"}},
       {.stock = {{"hay", 31}, {"coin", 30}}, .landmarks = Json::object()}},
      {"withdraw all", {.progress = {{"market_square", {{"hay", 650}, {"bread", 3}}}}},
       R"({"op":"withdraw","landmark":"market_square"})", Json{{"withdrawn", "market_square"}},
       {.stock = {{"hay", 650}, {"bread", 3}}, .landmarks = Json::object()}},
  });
}

TEST_F(VillageActionsTest, Charters) {
  // The full price of a charter, boat included. The "short" row leaves out just the boat and is
  // refused.
  const Goods price = {{"hay", 120}, {"bread", 24}, {"cloth", 12}, {"founding_boat", 1}};
  // A charter changes two settlements. The giver pays and gets a village_charter; the receiver
  // gets its Meeting Hall, and the goods already delivered to that hall go back to its stores: 5
  // hay in store and 100 in progress make 105. The rows with a refusal show the conditions:
  // another village that exists, the Realm era, and no hall there yet.
  run({
      {"own village", {.stock = price, .levels = kRealm}, R"({"op":"charter","tolvet_id":HERE})",
       "a charter is for another of your villages"},
      {"no such village", {.stock = price, .levels = kRealm}, R"({"op":"charter","tolvet_id":987654})",
       "there's no such village"},
      {"before the Realm", {.stock = price, .levels = {{"meeting_hall", 1}, {"market_square", 1}, {"lighthouse", 1}}},
       R"({"op":"charter","tolvet_id":OTHER})", "charters come with the Realm era"},
      {"hall already", {.stock = price, .levels = kRealm}, R"({"op":"charter","tolvet_id":OTHER})",
       "that village has its Meeting Hall already", {}, {.levels = kVillage}},
      {"short", {.stock = {{"hay", 120}, {"bread", 24}, {"cloth", 12}}, .levels = kRealm},
       R"({"op":"charter","tolvet_id":OTHER})", "a charter needs 120 hay, 24 bread, 12 cloth and a founding boat"},
      {"chartered", {.stock = price, .levels = kRealm}, R"({"op":"charter","tolvet_id":OTHER})",
       Json{{"chartered", "OTHER"}},
       {.stock = {{"hay", 0}, {"founding_boat", 0}}, .levels = {{"village_charter", 1}}},
       {.stock = {{"hay", 5}}, .progress = {{"meeting_hall", {{"hay", 100}}}}},
       {.stock = {{"hay", 105}}, .levels = {{"meeting_hall", 1}}, .landmarks = Json::object()}},
  });
}

TEST_F(VillageActionsTest, Outings) {
  // Taken from the catalogue's own table, so the "all found" row still covers everything when
  // texts are added to it.
  std::vector<std::string> skiff_all = all(economy::SKIFF_FINDS);
  // "boat:<kind>" counts the finished turns since the boat last went out, and 10 are needed: at 7
  // the refusal names 3 more, and a missing key counts as 0. Going out sets it back to 0. Found
  // texts leave the choice before the pick, so with two of them gone the same clock gives a
  // mermaid's purse instead of a periwinkle. Once everything is found the answer is a quiet
  // afternoon, which is not recorded as a find although the turns are used up.
  run({
      {"canoe", {}, R"({"op":"outing","boat":"canoe"})", "go out in the rowing skiff or the coastal sailboat"},
      {"no skiff", {}, R"({"op":"outing","boat":"rowing_skiff"})", "the village has no rowing skiff"},
      {"no sailboat", {}, R"({"op":"outing","boat":"coastal_sailboat"})", "the village has no coastal sailboat"},
      {"not ready", {.levels = {{"rowing_skiff", 1}}, .kv = {{"boat:rowing_skiff", "7"}}},
       R"({"op":"outing","boat":"rowing_skiff"})", "the boat is ready again after 3 more finished turns",
       {.kv = {{"boat:rowing_skiff", "7"}}}},
      {"never went", {.levels = {{"rowing_skiff", 1}}}, R"({"op":"outing","boat":"rowing_skiff"})",
       "the boat is ready again after 10 more finished turns"},
      // The clock's nanoseconds (5) pick among the texts not found yet.
      {"skiff", {.levels = {{"rowing_skiff", 1}}, .kv = {{"boat:rowing_skiff", "10"}}},
       R"({"op":"outing","boat":"rowing_skiff"})", Json{{"found", "a periwinkle"}},
       {.kv = {{"boat:rowing_skiff", "0"}}, .finds = std::vector<std::string>{"a periwinkle"}}},
      {"skips what was found",
       {.levels = {{"rowing_skiff", 1}}, .kv = {{"boat:rowing_skiff", "12"}}, .finds = {"a cowrie", "a pink scallop"}},
       R"({"op":"outing","boat":"rowing_skiff"})", Json{{"found", "a mermaid's purse"}}},
      {"sailboat", {.levels = {{"coastal_sailboat", 1}}, .kv = {{"boat:coastal_sailboat", "10"}}},
       R"({"op":"outing","boat":"coastal_sailboat"})", Json{{"found", "a fisherman's knot"}}},
      {"all found", {.levels = {{"rowing_skiff", 1}}, .kv = {{"boat:rowing_skiff", "10"}}, .finds = skiff_all},
       R"({"op":"outing","boat":"rowing_skiff"})", Json{{"found", "a quiet afternoon on the water"}},
       {.kv = {{"boat:rowing_skiff", "0"}}, .finds = skiff_all}},
  });
}

TEST_F(VillageActionsTest, GrainPatch) {
  // A plan must name three known crops. It is stored as given, then free spaces are planted in
  // plan order, one seed_grain each, as far as the seed goes: two seeds plant both flax and leave
  // the meadow out. Crops already growing stay and count toward the plan. With 2 grain standing,
  // the plan grain, meadow, flax has one free space; its grain is already there, so meadow is sown
  // and flax waits. A full patch or a lack of seed still accepts the plan and uses nothing.
  run({
      {"two spaces", {}, R"({"op":"patch_plan","crops":["grain","flax"]})", "the Grain Patch has 3 spaces"},
      {"four spaces", {}, R"({"op":"patch_plan","crops":["grain","flax","flax","flax"]})", "the Grain Patch has 3 spaces"},
      {"wheat is no crop", {}, R"({"op":"patch_plan","crops":["grain","wheat","flax"]})",
       "the Grain Patch can't grow wheat"},
      {"two seeds", {.stock = {{"seed_grain", 2}}}, R"({"op":"patch_plan","crops":["flax","flax","meadow"]})",
       Json{{"plan", {"flax", "flax", "meadow"}}},
       {.stock = {{"seed_grain", 0}}, .kv = {{"patch_plan", "flax,flax,meadow"}},
        .plantings = {{"flax", 2}, {"meadow", 0}, {"grain", 0}}}},
      {"plan changed", {.stock = {{"seed_grain", 5}}, .plantings = {{"grain", 2}}},
       R"({"op":"patch_plan","crops":["grain","meadow","flax"]})", Json{{"plan", {"grain", "meadow", "flax"}}},
       {.stock = {{"seed_grain", 4}}, .plantings = {{"grain", 2}, {"meadow", 1}, {"flax", 0}}}},
      {"full patch", {.stock = {{"seed_grain", 5}}, .plantings = {{"flax", 3}}},
       R"({"op":"patch_plan","crops":["grain","grain","grain"]})", Json{{"plan", {"grain", "grain", "grain"}}},
       {.stock = {{"seed_grain", 5}}, .plantings = {{"grain", 0}, {"flax", 3}}}},
      {"no seed", {}, R"({"op":"patch_plan","crops":["meadow","meadow","meadow"]})",
       Json{{"plan", {"meadow", "meadow", "meadow"}}}, {.kv = {{"patch_plan", "meadow,meadow,meadow"}}, .plantings = {{"meadow", 0}}}},
  });
}

TEST_F(VillageActionsTest, Flocks) {
  // The building each flock needs before it can be fed. Switching automatic feeding on does not
  // ask for it, as the "auto on without fold" row shows.
  const Levels fold = with(kVillage, {{"sheepfold", 1}});
  const Levels henhouse = with(kVillage, {{"henhouse", 1}});
  // One request feeds at most 100 times. Sheep eat 2 hay a time, so 250 becomes 100 and 201 hay
  // leaves 1; with 199 nothing is taken and no key is written. New feedings are added to those
  // already queued, and a "times" of 0 counts as one, which takes the hens from 2 to 3.
  run({
      {"goats", {}, R"({"op":"feed_flock","flock":"goats"})", "there's no flock called goats"},
      {"no henhouse", {.stock = {{"wheat", 5}}}, R"({"op":"feed_flock","flock":"hens"})", "that needs a Henhouse"},
      {"no sheepfold", {.stock = {{"hay", 5}}}, R"({"op":"feed_flock","flock":"sheep"})", "that needs a Sheepfold"},
      {"sheep 250 times", {.stock = {{"hay", 201}}, .levels = fold}, R"({"op":"feed_flock","flock":"sheep","times":250})",
       Json{{"fed", "sheep"}}, {.stock = {{"hay", 1}}, .kv = {{"flock_queued:sheep", "100"}}}},
      {"sheep short", {.stock = {{"hay", 199}}, .levels = fold}, R"({"op":"feed_flock","flock":"sheep","times":250})",
       "the stores haven't enough feed for that", {.kv = {{"flock_queued:sheep", std::nullopt}}}},
      {"times 0", {.stock = {{"wheat", 1}}, .levels = henhouse, .kv = {{"flock_queued:hens", "2"}}},
       R"({"op":"feed_flock","flock":"hens","times":0})", Json{{"fed", "hens"}},
       {.stock = {{"wheat", 0}}, .kv = {{"flock_queued:hens", "3"}}}},
      {"auto on without fold", {}, R"({"op":"flock_auto","flock":"sheep","on":true})", Json{{"auto", true}},
       {.kv = {{"flock_auto:sheep", "1"}}}},
      {"auto off", {.kv = {{"flock_auto:hens", "1"}}}, R"({"op":"flock_auto","flock":"hens","on":false})",
       Json{{"auto", false}}, {.kv = {{"flock_auto:hens", "0"}}}},
      {"auto goats", {}, R"({"op":"flock_auto","flock":"goats","on":true})", "there's no flock called goats"},
  });
}

TEST_F(VillageActionsTest, Festivals) {
  // The exact price of a village gathering, so a successful one leaves each of these goods at 0.
  const Goods gathering = {{"bread", 6}, {"fish", 4}, {"cloth", 2}};
  const Levels green = with(kRealm, {{"festival_green", 1}});
  // The "festival" key holds the id and the starting second, as in "gathering|1772670000", the
  // second of kNow. While it exists no other festival can start, and ending one removes it. Ending
  // when nothing is on succeeds as well. The keepsake is added at the start, not at the end. Mind
  // the two spellings: the building is "harbor", the festival "harbour_fair".
  run({
      {"maypole", {}, R"({"op":"festival","id":"maypole"})", "there's no festival called maypole"},
      {"no green", {.stock = gathering}, R"({"op":"festival","id":"gathering"})",
       "a village gathering needs a Festival Green"},
      {"no harbour", {.stock = {{"bread", 99}}, .levels = green}, R"({"op":"festival","id":"harbour_fair"})",
       "a harbour fair needs a Harbour"},
      {"one at a time", {.stock = gathering, .levels = green, .kv = {{"festival", "harbour_fair|5"}}},
       R"({"op":"festival","id":"gathering"})", "there's a celebration on already"},
      {"fair short",
       {.stock = {{"bread", 19}, {"fish", 12}, {"cloth", 6}, {"barrel", 2}}, .levels = with(green, {{"harbor", 1}})},
       R"({"op":"festival","id":"harbour_fair"})", "the stores haven't enough for a harbour fair",
       {.kv = {{"festival", std::nullopt}}, .finds = std::vector<std::string>{}}},
      {"gathering", {.stock = gathering, .levels = green}, R"({"op":"festival","id":"gathering"})",
       Json{{"festival", "gathering"}},
       {.stock = {{"bread", 0}, {"fish", 0}, {"cloth", 0}}, .kv = {{"festival", "gathering|1772670000"}},
        .finds = std::vector<std::string>{kKeepsake}}},
      {"end none", {}, R"({"op":"end_festival"})", Json{{"ended", true}}, {.kv = {{"festival", std::nullopt}}}},
      {"end", {.kv = {{"festival", "gathering|1"}}}, R"({"op":"end_festival"})", Json{{"ended", true}},
       {.kv = {{"festival", std::nullopt}}}},
  });
}

// A store failure after the payment takes back the payment with everything it bought.
TEST_F(VillageActionsTest, AFailureAfterPayingUndoesTheWholeAction) {
  clock::Override fixed(kNow);
  // Like Case, but without an expected answer, since each row has to fail with the trigger's
  // message. `after` repeats the starting state, in full or for the goods that tell.
  struct Row {
    std::string name;
    std::string trigger;  // table and condition of the write that fails
    Town here;
    std::string request;
    After after;
    Town other;
    After other_after;
  };
  // Each trigger hits a write that belongs to the action's result, so by then something has been
  // paid or moved. Where an action writes several rows of one table, a WHEN condition picks the
  // one that fails. The charter row also checks the second settlement: its 100 hay must still be
  // in the hall's progress and not in its stores.
  const Row rows[] = {
      {"make", "INSERT ON buildings", {.stock = {{"hay", 12}, {"lumber", 3}}}, R"({"op":"make","kind":"quarry"})",
       {.stock = {{"hay", 12}, {"lumber", 3}}, .levels = {{"quarry", 0}}}},
      {"make item", "INSERT ON buildings",
       {.stock = {{"plank", 4}, {"rope", 2}}, .levels = with(kTown, {{"carpenters_bench", 1}})},
       R"({"op":"make","kind":"barrel"})", {.stock = {{"plank", 4}, {"rope", 2}, {"barrel", 0}}}},
      {"craft", "INSERT ON stock WHEN NEW.resource='plank'", {.stock = {{"lumber", 3}}, .levels = {{"carpenters_bench", 1}}},
       R"({"op":"craft","recipe":"plank","times":3})", {.stock = {{"lumber", 3}, {"plank", 0}}}},
      {"contribute", "INSERT ON landmark_progress WHEN NEW.resource='stone'",
       {.stock = {{"hay", 300}, {"plank", 12}, {"stone", 10}}}, R"({"op":"contribute","landmark":"meeting_hall"})",
       {.stock = {{"hay", 300}, {"plank", 12}, {"stone", 10}}, .landmarks = Json::object()}},
      {"finish", "INSERT ON buildings",
       {.stock = {{"flour", 6}}, .progress = {{"meeting_hall", {{"hay", 270}, {"plank", 12}, {"stone", 10}}}}},
       R"({"op":"contribute","landmark":"meeting_hall"})",
       {.stock = {{"flour", 6}}, .levels = {{"meeting_hall", 0}},
        .landmarks = Json{{"meeting_hall", Json{{"hay", 270}, {"plank", 12}, {"stone", 10}}}}}},
      {"withdraw", "INSERT ON stock WHEN NEW.resource='plank'",
       {.progress = {{"meeting_hall", {{"hay", 50}, {"plank", 2}}}}}, R"({"op":"withdraw","landmark":"meeting_hall"})",
       {.stock = {{"hay", 0}}, .landmarks = Json{{"meeting_hall", Json{{"hay", 50}, {"plank", 2}}}}}},
      {"charter", "INSERT ON buildings WHEN NEW.kind='village_charter'",
       {.stock = {{"hay", 120}, {"bread", 24}, {"cloth", 12}, {"founding_boat", 1}}, .levels = kRealm},
       R"({"op":"charter","tolvet_id":OTHER})", {.stock = {{"hay", 120}, {"founding_boat", 1}}},
       {.progress = {{"meeting_hall", {{"hay", 100}}}}},
       {.stock = {{"hay", 0}}, .levels = {{"meeting_hall", 0}}, .landmarks = Json{{"meeting_hall", Json{{"hay", 100}}}}}},
      {"outing", "INSERT ON finds", {.levels = {{"rowing_skiff", 1}}, .kv = {{"boat:rowing_skiff", "10"}}},
       R"({"op":"outing","boat":"rowing_skiff"})", {.kv = {{"boat:rowing_skiff", "10"}}}},
      {"feed", "INSERT ON kv WHEN NEW.key LIKE 'flock_queued:%'", {.stock = {{"hay", 4}}, .levels = with(kVillage, {{"sheepfold", 1}})},
       R"({"op":"feed_flock","flock":"sheep","times":2})", {.stock = {{"hay", 4}}}},
      {"festival", "INSERT ON finds",
       {.stock = {{"bread", 6}, {"fish", 4}, {"cloth", 2}}, .levels = with(kRealm, {{"festival_green", 1}})},
       R"({"op":"festival","id":"gathering"})", {.stock = {{"bread", 6}}, .kv = {{"festival", std::nullopt}}}},
      {"planting", "INSERT ON plantings", {.stock = {{"seed_grain", 3}}}, R"({"op":"patch_plan","crops":["flax","flax","flax"]})",
       {.stock = {{"seed_grain", 3}}, .plantings = {{"flax", 0}}}},
  };
  Tolvet& t = engine();
  for (const Row& row : rows) {
    std::int64_t here = t.db()->create_tolvet("here", 0, 0);
    std::int64_t other = t.db()->create_tolvet("other", 10, 0);
    t.db()->kv_set("current_tolvet", std::to_string(here));
    // The set-up must come before the trigger is created, because it writes to the same tables and
    // would fail itself.
    set_up(here, row.here);
    set_up(other, row.other);
    // Splits the trigger text before " WHEN". "INSERT ON finds" has no condition: find() gives
    // npos, substr() returns the whole text, and `when` stays empty. Otherwise `when` keeps its
    // leading space, so the parts can be joined directly.
    const std::string on = row.trigger.substr(0, row.trigger.find(" WHEN"));
    const std::string when = row.trigger.size() > on.size() ? row.trigger.substr(on.size()) : "";
    // In SQLite, RAISE(ABORT) undoes only the statement that set off the trigger and leaves
    // earlier writes of the transaction in place. The unchanged stores below are therefore the
    // work of the action's own rollback.
    t.db()->exec("CREATE TRIGGER fail_write BEFORE " + on + when +
                 " BEGIN SELECT RAISE(ABORT, 'the disk is full'); END");
    std::string request = row.request;
    if (auto at = request.find("OTHER"); at != std::string::npos) request.replace(at, 5, std::to_string(other));
    // Searches for the message inside the refusal, which may say more than the trigger's text.
    EXPECT_NE(refusal(t, request).find("the disk is full"), std::string::npos) << row.name;
    // Has to go before the next row, whose set-up would run into it and whose CREATE TRIGGER would
    // find the name taken.
    t.db()->exec("DROP TRIGGER fail_write");
    check(row.name, here, row.after);
    check(row.name + " (other)", other, row.other_after);
  }
}

// Feeding reads a count, adds to it and writes it back. If two requests could interleave there,
// feedings would be lost although their wheat was paid.
TEST_F(VillageActionsTest, FeedingsFromManyRequestsAreAllCounted) {
  Tolvet& t = engine();
  const std::int64_t here = t.current_tolvet();
  // 8 threads with 25 requests each make 200 feedings at 1 wheat, exactly what is in store.
  set_up(here, {.stock = {{"wheat", 200}}, .levels = with(kVillage, {{"henhouse", 1}})});
  std::vector<std::jthread> feeders;
  for (int i = 0; i < 8; ++i)
    feeders.emplace_back([&t] {
      for (int j = 0; j < 25; ++j) call(t, R"({"op":"feed_flock","flock":"hens","times":1})");
    });
  // Destroying a jthread joins it, so all requests are done before the store is checked.
  feeders.clear();
  // 200 queued feedings also show that the limit of 100 applies to one request and not to the
  // queue.
  check("many", here, {.stock = {{"wheat", 0}}, .kv = {{"flock_queued:hens", "200"}}});
  EXPECT_EQ(refusal(t, R"({"op":"feed_flock","flock":"hens"})"), "the stores haven't enough feed for that");
}

// Two gatherings on the same day are both paid for but leave one keepsake, because its text names
// only the day.
TEST_F(VillageActionsTest, KeepsakeIsRecordedOncePerDay) {
  Tolvet& t = engine();
  const std::int64_t here = t.current_tolvet();
  // Goods for exactly two gatherings, so the zeros at the end prove that the second one was paid
  // as well.
  set_up(here, {.stock = {{"bread", 12}, {"fish", 8}, {"cloth", 4}}, .levels = with(kRealm, {{"festival_green", 1}})});
  {
    // The block ends this override before the later one is made.
    clock::Override fixed(kNow);
    call(t, R"({"op":"festival","id":"gathering"})");
    // Refused because the first is still on, though the stores could pay for it. It has to be
    // ended before another can start.
    EXPECT_EQ(refusal(t, R"({"op":"festival","id":"gathering"})"), "there's a celebration on already");
    call(t, R"({"op":"end_festival"})");
  }
  // 20 hours after 00:20 is 20:20 on the same day. In seconds that is 1772670000 + 72000 =
  // 1772742000, the start expected below.
  clock::Override later(kNow + std::chrono::hours(20));
  call(t, R"({"op":"festival","id":"gathering"})");
  check("twice", here,
        {.stock = {{"bread", 0}, {"fish", 0}, {"cloth", 0}}, .kv = {{"festival", "gathering|1772742000"}},
         .finds = std::vector<std::string>{kKeepsake}});
  // The view splits the stored "id|second" value: the id gets its display name beside it and the
  // start becomes a number.
  EXPECT_EQ(Json(village::village_state(t, here))["festival"],
            (Json{{"id", "gathering"}, {"name", "Village gathering"}, {"since", 1772742000}}));
}

TEST_F(VillageActionsTest, ChangesAnnounceRoadsAndRefusalsDoNot) {
  Tolvet& t = engine();
  // Done before subscribing, so nothing from the set-up can end up among the counted events.
  set_up(t.current_tolvet(), {.stock = {{"hay", 12}, {"lumber", 3}}});
  auto events = t.subscribe();
  // Only the absence of events matters here, so the refusal texts are not compared.
  refusal(t, R"({"op":"make","kind":"meeting_hall"})");
  refusal(t, R"({"op":"feed_flock","flock":"hens"})");
  EXPECT_EQ(drain_types(events), std::vector<std::string>{});
  call(t, R"({"op":"make","kind":"quarry"})");
  call(t, R"({"op":"flock_auto","flock":"hens","on":true})");
  // Ending a festival when none is on is accepted, and it announces a change like the other two
  // requests.
  call(t, R"({"op":"end_festival"})");
  EXPECT_EQ(drain_types(events), (std::vector<std::string>{"roads", "roads", "roads"}));
}

TEST_F(VillageActionsTest, SnapshotShowsTheVillageAndTheCatalogue) {
  Tolvet& t = engine();
  const std::int64_t here = t.current_tolvet();
  set_up(here, {.levels = {{"meeting_hall", 1}, {"sheepfold", 1}}, .finds = {"a cowrie"}});
  Json s = call(t, R"({"op":"snapshot"})");
  // Stops the test if the list has another size, before the lines below index into it.
  ASSERT_EQ(s["villages"].size(), 1u);
  EXPECT_EQ(s["villages"][0], Json(village::village_state(t, here)));
  // Eras count from 1: the Meeting Hall alone gives era 2, which is "Village", the second name in
  // the list of eras at the end.
  EXPECT_EQ(s["villages"][0]["era"], 2);
  EXPECT_EQ(s["villages"][0]["flocks"][0]["id"], "sheep");
  // The catalogue parts are compared with the functions that build them, so additions to those
  // tables need no change here. The recipe count and the era names are written out and do need
  // one.
  EXPECT_EQ(s["catalog"], economy::things_json());
  EXPECT_EQ(s["recipes"].size(), 8u);
  EXPECT_EQ(s["flocks"], economy::flocks_json());
  EXPECT_EQ(s["festivals"], economy::festivals_json());
  EXPECT_EQ(s["eras"], Json::array({"Tolvet", "Village", "Town", "Port", "Realm"}));
}

}  // namespace
