/*
 * Pins the village's fixed catalogue and the small pure functions built on it, without starting an
 * engine. The tables are checked first for size, order and internal consistency, then through
 * exact id lookups, then through the JSON forms made from them. Era calculation is driven by a
 * callback that says what is built, so no database is needed. The JSON checks index by position,
 * so inserting or reordering entries breaks them even when each entry is still right.
 */
#include "temp_home.hpp"
#include "village/actions.hpp"
#include "village/catalogue.hpp"
#include "village/view.hpp"

#include <gtest/gtest.h>

#include <ctime>
#include <set>

using namespace tolvet;
using namespace tolvet::testing;

namespace {

TEST(VillageCatalogue, TablesHoldEveryEntryInOrder) {
  EXPECT_EQ(economy::THINGS.size(), 48u);
  EXPECT_EQ(economy::THINGS.front().id, "mayors_cottage");
  EXPECT_EQ(economy::THINGS[7].id, "meeting_hall");
  EXPECT_EQ(economy::THINGS.back().id, "handcart");
  std::set<std::string_view> ids;
  for (const auto& t : economy::THINGS) {
    // insert().second is false for an id already in the set, so a duplicate fails here and is
    // named.
    EXPECT_TRUE(ids.insert(t.id).second) << t.id;
    EXPECT_FALSE(t.does.empty()) << t.id;
    // Holds in both directions: a starter must have an empty cost, and anything of another kind
    // must cost some goods.
    EXPECT_EQ(t.cost.empty(), t.kind == economy::ThingKind::starter) << t.id;
    if (t.needs) {
      // A prerequisite must itself be a catalogue id, so a misspelt one fails here.
      EXPECT_NE(economy::thing(*t.needs), nullptr) << t.id;
    }
  }
  EXPECT_EQ(economy::RECIPES.size(), 8u);
  EXPECT_EQ(economy::FLOCKS.size(), 2u);
  EXPECT_EQ(economy::FESTIVALS.size(), 2u);
  EXPECT_EQ(economy::SKIFF_FINDS.size(), 12u);
  EXPECT_EQ(economy::SAILBOAT_FINDS.size(), 8u);
}

TEST(VillageCatalogue, LookupsMatchTheWholeIdExactly) {
  const economy::Thing* harbour = economy::thing("harbor");
  ASSERT_NE(harbour, nullptr);
  EXPECT_EQ(harbour->name, "Harbour");
  // The id is "harbor" while the display name is "Harbour", so the name's spelling must miss, as
  // must other case, surrounding spaces and the empty string.
  for (const char* miss : {"Harbor", "harbour", " harbor", "harbor ", ""}) EXPECT_EQ(economy::thing(miss), nullptr) << miss;

  const economy::Recipe* linen = economy::recipe("linen");
  ASSERT_NE(linen, nullptr);
  ASSERT_EQ(linen->takes.size(), 1u);
  EXPECT_EQ(linen->takes[0], (economy::Amount{"flax", 2}));
  ASSERT_EQ(linen->gives.size(), 1u);
  EXPECT_EQ(linen->gives[0], (economy::Amount{"cloth", 1}));
  EXPECT_EQ(economy::recipe("Linen"), nullptr);
  EXPECT_EQ(economy::flock("goats"), nullptr);
  EXPECT_EQ(economy::festival("harbour_fair")->name, "Harbour fair");
}

TEST(VillageCatalogue, OnlyTheBannerHasACoinPriceAndSomeThingsHaveNoLimit) {
  std::set<std::string> unlimited;
  for (const Json& j : economy::things_json()) {
    if (j["id"] == "village_banner") EXPECT_EQ(j["coins"], 40);
    else EXPECT_TRUE(j["coins"].is_null()) << j["id"];
    // A max of 0 stands for no limit, not for none allowed. The exact set comparison below also
    // fails when another thing gains a 0.
    if (j["max"] == 0) unlimited.insert(j["id"].get<std::string>());
  }
  EXPECT_EQ(unlimited, (std::set<std::string>{"barrel", "sail", "pier_extension", "founding_boat", "village_charter",
                                              "keepsake_quilt"}));
}

TEST(VillageCatalogue, JsonFormsCarryEveryField) {
  Json things = economy::things_json();
  ASSERT_EQ(things.size(), 48u);
  // Whole-object equality catches extra fields as well as missing ones, and a missing price must
  // be an explicit null. Costs are spelled with Json::array because a brace list of pairs that
  // begin with strings would become a JSON object.
  EXPECT_EQ(things[15], (Json{{"id", "fishing_net"},
                              {"name", "Fishing Net"},
                              {"era", 2},
                              {"kind", "item"},
                              {"cost", Json::array({Json::array({"rope", 6}), Json::array({"plank", 2})})},
                              {"does", "Every fourth catch at the dock brings an extra fish."},
                              {"needs", "ropewalk"},
                              {"max", 1},
                              {"plots", 0},
                              {"coins", nullptr}}));
  EXPECT_EQ(things[23]["plots"], 4);
  EXPECT_EQ(things[0]["kind"], "starter");
  EXPECT_EQ(things[0]["cost"], Json::array());
  EXPECT_EQ(economy::recipes_json()[6],
            (Json{{"id", "bread"},
                  {"name", "Bake bread"},
                  {"at", "communal_oven"},
                  {"takes", Json::array({Json::array({"flour", 1}), Json::array({"egg", 1})})},
                  {"gives", Json::array({Json::array({"bread", 2})})}}));
  EXPECT_EQ(economy::flocks_json()[0],
            (Json{{"id", "hens"},
                  {"at", "henhouse"},
                  {"feed", Json::array({Json::array({"wheat", 1})})},
                  {"turns", 6},
                  {"gives", Json::array({Json::array({"egg", 2}), Json::array({"feather", 1})})}}));
  EXPECT_EQ(economy::festivals_json()[1]["needs"], Json::array({"festival_green", "harbor"}));
  EXPECT_EQ(economy::festivals_json()[1]["cost"].size(), 4u);
}

TEST(VillageCatalogue, EraCountsLandmarksOnlyInTheirOrder) {
  struct Row {
    std::set<std::string_view> built;
    int era;
    std::string_view name;
  };
  // The era is 1 plus the landmarks standing without a gap from the start of the order. With the
  // hall and castle_keep but no market_square, counting stops after the hall and gives 2;
  // castle_keep alone gives 1.
  const Row rows[] = {
      {{}, 1, "Tolvet"},
      {{"meeting_hall"}, 2, "Village"},
      {{"meeting_hall", "castle_keep"}, 2, "Village"},
      {{"castle_keep"}, 1, "Tolvet"},
      {{"meeting_hall", "market_square"}, 3, "Town"},
      {{"meeting_hall", "market_square", "lighthouse"}, 4, "Port"},
      {{"meeting_hall", "market_square", "lighthouse", "castle_keep"}, 5, "Realm"},
      {{"quarry", "harbor", "inn"}, 1, "Tolvet"},
  };
  for (const Row& row : rows) {
    // Records each id the callback is asked about, to show that ordinary buildings are not
    // consulted. It keeps views, so the ids passed in must outlive the era call.
    std::vector<std::string_view> asked;
    auto era = economy::era([&](std::string_view id) {
      asked.push_back(id);
      return row.built.contains(id);
    });
    EXPECT_EQ(era, row.era);
    EXPECT_EQ(economy::era_name(era), row.name);
    for (std::string_view id : asked) EXPECT_EQ(economy::thing(id)->kind, economy::ThingKind::landmark) << id;
  }
}

TEST(VillageCatalogue, CounterKeysEndWithTheSettlement) {
  EXPECT_EQ(village::k("coppice", 12), "coppice:12");
  EXPECT_EQ(village::k("quarry", 7), "quarry:7");
  // A name that already contains a colon is kept whole, so the number is what follows the last
  // colon.
  EXPECT_EQ(village::k("flock_queued:hens", 7), "flock_queued:hens:7");
}

TEST(VillageCatalogue, KeepsakeDatesAreEnglishAndInUtcWhateverTheZone) {
  // A zone 14 hours ahead of UTC would move each of these to the next day.
  ScopedEnv tz("TZ", "Pacific/Kiritimati");
  // The C library need not notice a changed TZ until this runs; without it, code using local time
  // could still pass under the earlier zone.
  tzset();
  struct Row {
    std::string_view festival;
    std::int64_t at;
    std::string_view text;
  };
  // The first two moments are 00:00 and 23:30 UTC on one day, so both ends must read 5 March;
  // 23:30 is already 13:30 on 6 March in the zone set above. The last is noon UTC, when that zone
  // is in 2000. The day has no leading zero and the festival name is lower-cased.
  const Row rows[] = {
      {"Village gathering", 1772668800, "a keepsake from the village gathering of 5 March 2026"},
      {"Village gathering", 1772753400, "a keepsake from the village gathering of 5 March 2026"},
      {"Harbour fair", 1700000000, "a keepsake from the harbour fair of 14 November 2023"},
      {"Harbour fair", 1709164800, "a keepsake from the harbour fair of 29 February 2024"},
      {"Village gathering", 946641600, "a keepsake from the village gathering of 31 December 1999"},
  };
  for (const Row& row : rows) EXPECT_EQ(village::keepsake(row.festival, row.at), row.text);
}

}  // namespace
