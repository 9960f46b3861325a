/*
 * Checks what is stored about routes, roads, carts and goods held for trade, and the text form
 * that goods are kept in. Traffic, roads and road levels belong to an unordered pair, stored with
 * the smaller id first, so the tests pass ids both ways round and expect one row. Carts and escrow
 * keep goods as JSON text, and the tests plant unreadable text to show that it reads back as an
 * empty map without failing the call.
 */
#include "store_fixture.hpp"

#include <gtest/gtest.h>

#include <algorithm>

using namespace tolvet;
using namespace tolvet::testing;

namespace {

// Holds a pair and its number, which is uses or level depending on the query that filled it. The
// defaulted comparison lets whole tables be checked as vectors.
struct Triple {
  std::int64_t a, b, n;
  bool operator==(const Triple&) const = default;
};

std::vector<Triple> traffic_rows(Db& db) {
  std::vector<Triple> out;
  auto q = db.prepare("SELECT a, b, uses FROM traffic ORDER BY a, b");
  while (q.step()) out.push_back({q.int64(0), q.int64(1), q.int64(2)});
  return out;
}

// Writes the row directly, without putting the pair in order, so callers must give the smaller id
// as a.
void route(Db& db, std::int64_t a, std::int64_t b, std::int64_t uses) {
  db.run("INSERT INTO traffic(a, b, uses) VALUES(?,?,?)", a, b, uses);
}

}  // namespace

using RoadsStore = StoreTest;

TEST_F(RoadsStore, TrafficCountsUndirectedPairs) {
  struct Case {
    const char* what;
    std::vector<std::pair<std::int64_t, std::int64_t>> uses;
    std::vector<Triple> rows;
  };
  // In the last case 1-2, 2-1 and 1-2 add up to three uses of one route, beside a single use of
  // 2-3.
  const std::vector<Case> cases = {
      {"both directions are one route", {{7, 3}, {3, 7}}, {{3, 7, 2}}},
      {"an agent with itself is no route", {{5, 5}}, {}},
      {"separate pairs", {{1, 2}, {2, 3}, {2, 1}, {1, 2}}, {{1, 2, 3}, {2, 3, 1}}},
  };
  for (const auto& c : cases) {
    db.exec("DELETE FROM traffic");
    for (auto [x, y] : c.uses) db.traffic_use(x, y);
    EXPECT_EQ(traffic_rows(db), c.rows) << c.what;
  }
}

TEST_F(RoadsStore, RoutesBusiestFirst) {
  route(db, 1, 2, 5);
  route(db, 3, 4, 9);
  route(db, 5, 6, 1);
  const auto top = db.routes(2);
  ASSERT_EQ(top.size(), 2u);
  EXPECT_EQ(Json(top[0]), (Json{{"a", 3}, {"b", 4}, {"uses", 9}}));
  EXPECT_EQ(top[1].uses, 5);
  EXPECT_EQ(db.routes(200).size(), 3u);
}

TEST_F(RoadsStore, MoveRoutesMergesOntoTheOtherAgent) {
  struct Case {
    const char* what;
    std::vector<Triple> before;
    std::int64_t from, to;
    std::vector<Triple> after;
  };
  // Moving 4 onto 6 turns 4-5 into 5-6, where its 2 uses join the 1 already there; 4-6 would link
  // 6 with itself and is dropped along with its 3 uses. Moving 8 onto 1 turns 2-8 into 1-2, giving
  // 7 + 4 = 11, and 8-9 into 1-9.
  const std::vector<Case> cases = {
      {"uses add up, the route between the two ends",
       {{4, 5, 2}, {4, 6, 3}, {5, 6, 1}},
       4,
       6,
       {{5, 6, 3}}},
      {"routes on either side of the merged agent",
       {{2, 8, 4}, {8, 9, 1}, {1, 2, 7}},
       8,
       1,
       {{1, 2, 11}, {1, 9, 1}}},
      {"an agent without routes", {{1, 2, 1}}, 3, 1, {{1, 2, 1}}},
  };
  for (const auto& c : cases) {
    db.exec("DELETE FROM traffic");
    for (const auto& r : c.before) route(db, r.a, r.b, r.n);
    db.move_routes(c.from, c.to);
    EXPECT_EQ(traffic_rows(db), c.after) << c.what;
  }
}

TEST_F(RoadsStore, MoveRoutesThatFailsKeepsTheRoutes) {
  route(db, 4, 5, 2);
  route(db, 4, 7, 1);
  // The trigger comes after the seeding because the row 4-7 would itself be refused. Moving 4 onto
  // 6 can write 5-6 but not 6-7, so whichever route is handled first, a half-finished move must be
  // undone and both old rows kept.
  db.exec(
      "CREATE TEMP TRIGGER no_seven BEFORE INSERT ON main.traffic WHEN new.b=7 "
      "BEGIN SELECT RAISE(ABORT, 'refused by test'); END");
  EXPECT_THROW(db.move_routes(4, 6), Error);
  EXPECT_EQ(traffic_rows(db), (std::vector<Triple>{{4, 5, 2}, {4, 7, 1}}));
}

TEST_F(RoadsStore, RoadLevelsAreReplacedAndJoined) {
  db.set_road_level(9, 2, 1);
  // The swapped ids reach the same row, so level 2 replaces level 1 and no second row appears.
  db.set_road_level(2, 9, 2);
  std::vector<Triple> levels;
  auto q = db.prepare("SELECT a, b, level FROM road_levels");
  while (q.step()) levels.push_back({q.int64(0), q.int64(1), q.int64(2)});
  EXPECT_EQ(levels, (std::vector<Triple>{{2, 9, 2}}));

  // The pair is uses, then level. A part with no row behind it reads as 0, so a level can be
  // reported before the road has any uses.
  EXPECT_EQ(db.road_state(1, 5), (std::pair<std::int64_t, std::int64_t>{0, 0}));
  EXPECT_EQ(db.road_state(9, 2), (std::pair<std::int64_t, std::int64_t>{0, 2}));
  db.run("INSERT INTO roads(a, b, uses) VALUES(2, 9, 14), (1, 5, 3)");
  db.set_road_level(7, 8, 3);  // a level without a road is not listed
  EXPECT_EQ(db.road_state(9, 2), (std::pair<std::int64_t, std::int64_t>{14, 2}));
  EXPECT_EQ(db.road_state(5, 1), (std::pair<std::int64_t, std::int64_t>{3, 0}));

  auto roads = db.roads();
  // Sorted here so that the test does not depend on the order in which roads() returns its rows.
  std::sort(roads.begin(), roads.end(), [](const Road& x, const Road& y) { return x.a < y.a; });
  ASSERT_EQ(roads.size(), 2u);
  EXPECT_EQ(Json(roads[0]), (Json{{"a", 1}, {"b", 5}, {"uses", 3}, {"level", 0}}));
  EXPECT_EQ(Json(roads[1]), (Json{{"a", 2}, {"b", 9}, {"uses", 14}, {"level", 2}}));
}

TEST_F(RoadsStore, CartsOnTheirWaySoonestFirst) {
  const auto late = db.cart_add(1, 2, R"({"lumber":3,"stone":1})", 1000, 9000);
  // Filed second but due at 5000, so it is listed ahead of the cart due at 9000. Its unreadable
  // goods give an empty map and do not hide the cart.
  const auto soon = db.cart_add(2, 3, "not a goods map", 2000, 5000);
  const auto gone = db.cart_add(3, 1, R"({"hay":1})", 100, 200);
  EXPECT_NE(late, soon);
  db.run("UPDATE carts SET delivered=1 WHERE id=?", gone);

  const auto carts = db.carts();
  ASSERT_EQ(carts.size(), 2u);
  EXPECT_EQ(carts[0].id, soon);
  EXPECT_TRUE(carts[0].goods.empty());
  EXPECT_EQ(Json(carts[1]), (Json{{"id", late},
                                  {"from", 1},
                                  {"to", 2},
                                  {"goods", {{"lumber", 3}, {"stone", 1}}},
                                  {"left_at", 1000},
                                  {"arrives_at", 9000}}));
  EXPECT_EQ(Json(carts[0]).at("goods"), Json::object());
}

TEST_F(RoadsStore, EscrowIsTakenOnce) {
  db.escrow_hold(41, 1, {{"stone", 2}, {"lumber", 5}}, {{"coin", 12}});
  EXPECT_EQ(db.one<std::string>("SELECT goods FROM trade_escrow WHERE offer_id=41"), R"({"lumber":5,"stone":2})");
  db.escrow_hold(41, 1, {{"lumber", 6}}, {{"coin", 13}});  // a second hold replaces the first
  db.escrow_hold(42, 2, {{"hay", 1}}, {});
  // This row leaves out the want column, so the table's default applies, and its goods are valid
  // JSON but not an object.
  db.run("INSERT INTO trade_escrow(offer_id, tolvet_id, goods) VALUES(43, 3, '[1, 2]')");

  const auto first = db.escrow_take(41);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->tolvet_id, 1);
  EXPECT_EQ(first->goods, (Goods{{"lumber", 6}}));
  EXPECT_EQ(first->want, (Goods{{"coin", 13}}));
  // Taking removes the row, so a second take of the same offer finds nothing and the goods cannot
  // be handed out twice.
  EXPECT_FALSE(db.escrow_take(41));

  const auto empty_want = db.escrow_take(42);
  ASSERT_TRUE(empty_want);
  EXPECT_EQ(empty_want->want, Goods{});  // held with an empty map: an empty map

  const auto defaulted = db.escrow_take(43);
  ASSERT_TRUE(defaulted);
  EXPECT_TRUE(defaulted->goods.empty());
  EXPECT_FALSE(defaulted->want);  // the empty default text: absent
  EXPECT_FALSE(db.escrow_take(99));
  // Row 43 is gone as well: unreadable goods do not keep an escrow from being taken.
  EXPECT_EQ(db.one<std::int64_t>("SELECT COUNT(*) FROM trade_escrow"), 0);
}

TEST(GoodsText, ReadsOnlyObjectsOfWholeAmounts) {
  struct Case {
    const char* text;
    std::optional<Goods> goods;
  };
  // An empty object is a valid empty map, while text that cannot be read gives nullopt, so the two
  // stay distinct. 9223372036854775807 is the largest 64-bit amount; one more is refused, not
  // wrapped or rounded.
  const std::vector<Case> cases = {
      {"{}", Goods{}},
      {R"({"stone":2,"coin":-1})", Goods{{"coin", -1}, {"stone", 2}}},
      {R"({"big":9223372036854775807})", Goods{{"big", INT64_MAX}}},
      {R"({"big":9223372036854775808})", std::nullopt},
      {R"({"hay":1.5})", std::nullopt},
      {R"({"hay":"1"})", std::nullopt},
      {R"({"hay":null})", std::nullopt},
      {"[1,2]", std::nullopt},
      {"3", std::nullopt},
      {"", std::nullopt},
      {"{\"hay\":", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(read_goods(c.text), c.goods) << c.text;
  // Zero and negative amounts are written out like the others, and the names come out in
  // alphabetical order.
  EXPECT_EQ(goods_text({{"stone", 2}, {"coin", -1}, {"bread", 0}}), R"({"bread":0,"coin":-1,"stone":2})");
  EXPECT_EQ(goods_text({}), "{}");
}
