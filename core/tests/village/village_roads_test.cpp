/*
 * Tests carts and roads between settlements on a full engine with the clock held still. Carts are
 * mostly sent as JSON requests, take goods out of the sender's store at once and unload when their
 * time has come. Messages cross through a hook, which counts the use of a road, can earn the
 * sender stone and can raise the road's level. Time passes only where a test overrides the clock
 * again.
 */
#include "base/clock.hpp"
#include "engine_home.hpp"
#include "rpc_calls.hpp"
#include "village/hooks.hpp"
#include "village/roads.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <thread>

using namespace tolvet;
using namespace tolvet::testing;

namespace {

// 5 March 2026, 12:00:00.250 UTC.
constexpr std::int64_t kNowMs = 1772712000250;
clock::Time at_ms(std::int64_t ms) { return clock::Time(std::chrono::milliseconds(ms)); }

class VillageRoadsTest : public EngineHomeTest {
 protected:
  // The hooks go into the options before SetUp first asks for the engine. The clock override is a
  // member, so it lasts as long as the fixture.
  VillageRoadsTest() : fixed_(at_ms(kNowMs)) { village::install(options.hooks); }

  // Settlement 1 is the engine's own; 2 ("Bly") and 3 ("Cray") stand 10 map units apart, and 4
  // ("Dunn") far off. In id order 1-2, 2-3 and 3-4 are neighbours.
  void SetUp() override {
    auto db = engine().db();
    first_name = db->tolvets().at(0).name;
    bly = db->create_tolvet("Bly", 0, 0);
    cray = db->create_tolvet("Cray", 10, 0);
    dunn = db->create_tolvet("Dunn", 300, 400);
  }

  // A good missing from the store counts as 0, so a test needn't care whether a used-up good keeps
  // its entry.
  std::int64_t stock(std::int64_t town, const std::string& good) {
    const Goods s = engine().db()->stores(town);
    auto it = s.find(good);
    return it == s.end() ? 0 : it->second;
  }
  // Goods is pasted in as raw JSON, which lets a case send zero, negative or huge counts.
  std::string cart(std::int64_t from, std::int64_t to, const std::string& goods) {
    return R"({"op":"send_cart","from":)" + std::to_string(from) + R"(,"to":)" + std::to_string(to) +
           R"(,"goods":)" + goods + "}";
  }

  std::string first_name;
  std::int64_t bly = 0, cray = 0, dunn = 0;

 private:
  clock::Override fixed_;
};

TEST_F(VillageRoadsTest, TravelTime) {
  // A map unit takes about 176.67 ms and the fraction of the total is dropped: 10 units come to
  // 1766.67 and give 1766. The 500 below is the distance from Bly to Dunn, 300 by 400.
  EXPECT_EQ(village::travel_ms(10), 1766);
  EXPECT_EQ(village::travel_ms(0), 0);
  EXPECT_EQ(village::travel_ms(500), 88333);
}

TEST_F(VillageRoadsTest, CartRefusalsChangeNothing) {
  auto& e = engine();
  for (std::int64_t town : {std::int64_t{1}, bly, cray}) e.db()->building_raise(town, "market_square");
  e.db()->stock_add(bly, "wheat", 15);
  e.db()->stock_add(bly, "hay", 15);
  // Bly does own coin, so refusing to carry it can't be put down to an empty store.
  e.db()->stock_add(bly, "coin", 5);
  e.db()->stock_add(1, "wheat", 5);
  struct Case {
    std::string request;
    std::string refusal;
  };
  const std::int64_t huge = std::numeric_limits<std::int64_t>::max();
  // The cases also fix which refusal wins. Apple is named before coin because goods are checked in
  // name order, and it is refused as cargo although Bly has none in store. Wheat 12 and hay 9 are
  // both in store, but 21 is over the limit of 20. The two huge counts would overflow if simply
  // added, and must still be refused as too many.
  for (const auto& c : std::vector<Case>{
           {cart(99, bly, R"({"wheat":1})"), "there's no such wendle"},
           {cart(bly, 99, R"({"wheat":1})"), "there's no such wendle"},
           {cart(bly, bly, R"({"wheat":1})"), "a cart needs somewhere else to go"},
           {cart(1, cray, R"({"wheat":1})"), "there's no road from " + first_name + " to Cray yet"},
           {cart(cray, 1, R"({"wheat":1})"), "there's no road from Cray to " + first_name + " yet"},
           {cart(dunn, cray, R"({"wheat":1})"), "carts leave from a market square; Dunn has none"},
           {cart(bly, cray, R"({"wheat":0})"), "load the cart first"},
           {cart(bly, cray, R"({"wheat":-3,"hay":0})"), "load the cart first"},
           {cart(bly, cray, R"({"coin":1})"), "a cart can't carry coin"},
           {cart(bly, cray, R"({"apple":1,"coin":1,"wheat":2})"), "a cart can't carry apple"},
           {cart(bly, cray, R"({"wheat":12,"hay":9})"), "a cart carries 20 goods at most"},
           {cart(bly, cray, R"({"wheat":)" + std::to_string(huge) + R"(,"hay":)" + std::to_string(huge) + "}"),
            "a cart carries 20 goods at most"},
           {cart(bly, cray, R"({"wheat":16})"), "Bly hasn't that much in store"},
           {cart(bly, cray, R"({"wheat":10,"egg":1})"), "Bly hasn't that much in store"},
       }) {
    // Both stores are compared as a whole, so a cart refused for its egg may not have taken the
    // wheat first.
    const Goods bly_before = e.db()->stores(bly), first_before = e.db()->stores(1);
    EXPECT_EQ(refusal(e, c.request), c.refusal) << c.request;
    EXPECT_EQ(e.db()->stores(bly), bly_before) << c.request;
    EXPECT_EQ(e.db()->stores(1), first_before) << c.request;
  }
  EXPECT_TRUE(e.db()->carts().empty());
}

TEST_F(VillageRoadsTest, CartTravelsAndArrivesOnce) {
  auto& e = engine();
  e.db()->building_raise(bly, "market_square");
  e.db()->stock_add(bly, "wheat", 15);
  e.db()->stock_add(bly, "hay", 3);
  auto rx = e.subscribe();
  const Json sent = call(e, cart(bly, cray, R"({"wheat":12,"hay":0})"));
  // The id is compared with itself, as any value will do. Hay at 0 is missing from the goods that
  // travel.
  EXPECT_EQ(sent, (Json{{"id", sent["id"]},
                        {"from", bly},
                        {"to", cray},
                        {"goods", {{"wheat", 12}}},
                        {"left_at", kNowMs},
                        {"arrives_at", kNowMs + 1766}}));
  EXPECT_EQ(drain_types(rx), std::vector<std::string>{"roads"});
  EXPECT_EQ(stock(bly, "wheat"), 3);
  EXPECT_EQ(stock(bly, "hay"), 3);

  {
    // One millisecond before arrival nothing is unloaded and no event goes out.
    clock::Override early(at_ms(kNowMs + 1765));
    EXPECT_EQ(village::deliver_carts(e), 0u);
    EXPECT_TRUE(drain_types(rx).empty());
  }
  EXPECT_EQ(stock(cray, "wheat"), 0);
  {
    // Due exactly now: the snapshot unloads it.
    clock::Override due(at_ms(kNowMs + 1766));
    call(e, R"({"op":"snapshot"})");
    EXPECT_EQ(stock(cray, "wheat"), 12);
    // The snapshot has already unloaded the cart, so a second delivery finds nothing and the wheat
    // stays at 12.
    EXPECT_EQ(village::deliver_carts(e), 0u);
  }
  EXPECT_EQ(stock(cray, "wheat"), 12);
  EXPECT_TRUE(e.db()->carts().empty());
}

// Four threads race to unload ten due carts. However they share them out, the counts must add up
// to 10 and the fish to 50; a cart unloaded twice would push both higher.
TEST_F(VillageRoadsTest, CartsAtOnceAreUnloadedOnce) {
  auto& e = engine();
  e.db()->building_raise(bly, "market_square");
  e.db()->stock_add(bly, "fish", 100);
  for (int i = 0; i < 10; ++i) village::send_cart(e, bly, cray, {{"fish", 5}});
  EXPECT_EQ(stock(bly, "fish"), 50);
  // A minute later is well past the 1766 ms trip, so all ten carts are due before the threads
  // start.
  clock::Override later(at_ms(kNowMs + 60000));
  std::atomic<std::uint64_t> delivered{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) threads.emplace_back([&] { delivered += village::deliver_carts(e); });
  for (auto& th : threads) th.join();
  EXPECT_EQ(delivered.load(), 10u);
  EXPECT_EQ(stock(cray, "fish"), 50);
}

TEST_F(VillageRoadsTest, MessagesWearTheRoad) {
  auto& e = engine();
  ASSERT_TRUE(e.hooks().cross_road);
  const auto cross = [&](std::int64_t from, std::int64_t to, const std::string& text) {
    e.hooks().cross_road(e, from, to, text);
  };
  const std::string news = "the harvest came in early this year";
  cross(bly, dunn, news);
  cross(bly, dunn, news);
  EXPECT_EQ(stock(bly, "stone"), 1) << "the same text earns its stone once";
  cross(dunn, bly, news);
  EXPECT_EQ(stock(dunn, "stone"), 1) << "the other direction is new";
  cross(bly, dunn, "hi there");
  EXPECT_EQ(stock(bly, "stone"), 1) << "a greeting earns nothing";
  // All four crossings count as use, even the repeat and the greeting that earned nothing. The
  // pair can be given in either order.
  EXPECT_EQ(e.db()->road_state(dunn, bly), (std::pair<std::int64_t, std::int64_t>{4, 0}));

  // The road now joins them: a cart may go.
  e.db()->building_raise(bly, "market_square");
  // Bly and Dunn are not neighbours in id order, so it is the messages that opened this road. The
  // cart carries the one stone Bly earned above.
  EXPECT_EQ(call(e, cart(bly, dunn, R"({"stone":1})"))["to"], dunn);
}

// A level needs enough crossings, this one included, and goods to pay for it: 15 and 2 stone, then
// 60 with 4 stone and 2 lumber, then 150 with 8 stone and 4 lumber. If the goods are short nothing
// is taken, and a later crossing tries again. With 500 uses at level 0 the road still gains just
// one level and pays 2 stone, leaving 18.
TEST_F(VillageRoadsTest, RoadLevels) {
  auto& e = engine();
  struct Case {
    std::string name;
    std::int64_t uses;   // before the crossing
    std::int64_t level;  // before the crossing
    Goods stock;
    std::int64_t level_after;
    Goods stock_after;
  };
  for (const auto& c : std::vector<Case>{
           {"15th crossing with stone", 14, 0, {{"stone", 2}}, 1, {{"stone", 0}}},
           {"15th crossing without", 14, 0, {{"stone", 1}}, 0, {{"stone", 1}}},
           {"16th tries again", 15, 0, {{"stone", 3}}, 1, {{"stone", 1}}},
           {"14th is too early", 13, 0, {{"stone", 9}}, 0, {{"stone", 9}}},
           {"level 2 needs lumber too", 59, 1, {{"stone", 9}}, 1, {{"stone", 9}}},
           {"level 2", 59, 1, {{"stone", 4}, {"lumber", 2}}, 2, {{"stone", 0}, {"lumber", 0}}},
           {"one level per crossing", 500, 0, {{"stone", 20}, {"lumber", 20}}, 1, {{"stone", 18}, {"lumber", 20}}},
           {"level 3", 149, 2, {{"stone", 8}, {"lumber", 4}}, 3, {{"stone", 0}, {"lumber", 0}}},
           {"level 3 stays", 1000, 3, {{"stone", 50}, {"lumber", 50}}, 3, {{"stone", 50}, {"lumber", 50}}},
       }) {
    // Fresh settlements for each case keep uses, level and goods from carrying over.
    const std::int64_t a = e.db()->create_tolvet("A", 0, 0);
    const std::int64_t b = e.db()->create_tolvet("B", 0, 0);
    {
      auto db = e.db();
      db->run("INSERT INTO roads(a,b,uses) VALUES(?,?,?)", a, b, c.uses);
      db->set_road_level(a, b, c.level);
      // Only b, the sender, gets goods, so the level has to be paid from its store.
      for (const auto& [good, n] : c.stock) db->stock_add(b, good, n);
    }
    // A greeting earns no stone, as shown above, so the amounts left reflect the payment alone.
    village::cross_road(e, b, a, "hello");
    EXPECT_EQ(e.db()->road_state(a, b), (std::pair<std::int64_t, std::int64_t>{c.uses + 1, c.level_after})) << c.name;
    for (const auto& [good, n] : c.stock_after) EXPECT_EQ(stock(b, good), n) << c.name << ": " << good;
  }
}

}  // namespace
