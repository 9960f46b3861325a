/*
 * Pins down how trade goods are named, filtered, read from JSON and written out. The tests call
 * the trade functions directly with literal maps, so no store or engine is involved. Clean refuses
 * bad input by throwing an Error, while goods quietly drops what it can't use.
 */
#include "base/error.hpp"
#include "village/goods.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

using namespace tolvet;

namespace {

using Lines = std::vector<std::pair<std::string, std::int64_t>>;

TEST(TradeGoods, TradableAndLinkGoods) {
  for (std::string_view good : trade::kTradable) {
    EXPECT_TRUE(trade::tradable(good)) << good;
    EXPECT_EQ(trade::link_good(good), good != "fish") << good;
  }
  for (std::string_view good : {"Stone", " stone", "stone ", "gold", "", "prompt", "coin", "barrel"}) {
    EXPECT_FALSE(trade::tradable(good)) << good;
    EXPECT_FALSE(trade::link_good(good)) << good;
  }
}

TEST(TradeGoods, CleanKeepsCountsOfOneOrMoreAndRefusesTheFirstBadGood) {
  struct Case {
    Goods in;
    std::optional<Goods> out;
    const char* refusal;
  };
  // An entry below one is dropped before its name is checked, so gold at 0 passes unnoticed. The
  // rest are checked in map order and the first bad one is named: hay at 3000 is refused ahead of
  // zebra. 1000 of a good is the most allowed.
  const Case cases[] = {
      {{{"stone", 0}, {"wheat", -2}}, std::nullopt, "say which goods, and how many"},
      {{}, std::nullopt, "say which goods, and how many"},
      {{{"fish", 2}}, std::nullopt, "fish can't be traded like that"},
      {{{"stone", 1000}}, Goods{{"stone", 1000}}, ""},
      {{{"stone", 1001}}, std::nullopt, "stone can't be traded like that"},
      {{{"Stone", 1}}, std::nullopt, "Stone can't be traded like that"},
      {{{"bread", 5000}, {"wheat", 0}, {"cloth", 2}}, std::nullopt, "bread can't be traded like that"},
      {{{"wheat", 0}, {"hay", 3}, {"egg", -4}}, Goods{{"hay", 3}}, ""},
      {{{"gold", 0}, {"hay", 3}}, Goods{{"hay", 3}}, ""},
      {{{"zebra", 1}, {"hay", 3000}}, std::nullopt, "hay can't be traded like that"},
  };
  for (const Case& c : cases) {
    const std::string label = trade::goods_text(c.in);
    if (c.out) {
      EXPECT_EQ(trade::clean(c.in), *c.out) << label;
      continue;
    }
    try {
      trade::clean(c.in);
      // Records the failure without throwing, so the remaining cases still run.
      ADD_FAILURE() << label << " was accepted";
    } catch (const Error& e) {
      EXPECT_EQ(e.message(), c.refusal) << label;
    }
  }
}

// Anything but an object reads as no goods. A count above 1000000000 is dropped, not clamped,
// including numbers too big for a signed 64-bit integer.
TEST(TradeGoods, GoodsReadsOnlyWholeBelievableCountsOfTradableGoods) {
  struct Case {
    const char* json;
    Goods out;
  };
  const Case cases[] = {
      {R"({"egg": 2, "hay": 1.5, "rope": "3", "gold": 4, "wool": 0})", {{"egg", 2}}},
      {R"([1, 2])", {}},
      {R"(null)", {}},
      {R"("stone:3")", {}},
      {R"({"stone": -3, "wheat": 1000000000, "hay": 1000000001})", {{"wheat", 1000000000}}},
      {R"({"stone": 9223372036854775807, "fish": 18446744073709551615, "egg": 9223372036854775808})", {}},
      {R"({"fish": 3, "Fish": 3, "lumber": true, "plank": null, "flax": {"n": 1}})", {{"fish", 3}}},
  };
  for (const Case& c : cases) EXPECT_EQ(trade::goods(json::parse(c.json)), c.out) << c.json;
}

TEST(TradeGoods, TextAndCostsFollowTheMapsOrder) {
  EXPECT_EQ(trade::goods_text({{"wheat", 2}, {"stone", 3}}), "stone:3,wheat:2");
  EXPECT_EQ(trade::goods_text({}), "");
  // Unlike clean, costs keeps zero and negative counts.
  EXPECT_EQ(trade::costs({{"wheat", 2}, {"stone", 0}, {"egg", -1}}), (Lines{{"egg", -1}, {"stone", 0}, {"wheat", 2}}));
  EXPECT_TRUE(trade::costs({}).empty());
  // Byte order: capitals before lower case, "cut_stone" before "cutter".
  EXPECT_EQ(trade::goods_text({{"cutter", 1}, {"cut_stone", 2}, {"Z", 3}}), "Z:3,cut_stone:2,cutter:1");
  EXPECT_EQ(trade::to_json({{"wheat", 2}, {"stone", 3}}).dump(), R"({"stone":3,"wheat":2})");
}

}  // namespace
