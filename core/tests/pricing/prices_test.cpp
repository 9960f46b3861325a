#include "pricing/prices.hpp"

#include "base/clock.hpp"
#include "temp_home.hpp"

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cmath>
#include <ctime>
#include <optional>

using namespace tolvet;
using tolvet::testing::ScopedEnv;

namespace {

clock::Time epoch_plus(std::int64_t seconds) { return clock::Time{} + std::chrono::seconds(seconds); }

}  // namespace

TEST(Prices, MarketTable) {
  ASSERT_EQ(prices::MARKET.size(), 15u);
  EXPECT_EQ(prices::MARKET.front().id, "hay");
  EXPECT_EQ(prices::MARKET.back().id, "bread");
  struct Case {
    const char* good;
    std::optional<double> base;
  };
  for (const auto& c : {Case{"hay", 5.0}, Case{"lumber", 5.0}, Case{"plank", 3.0}, Case{"seed_grain", 8.0},
                        Case{"rope", 24.0}, Case{"cloth", 17.0}, Case{"bread", 11.0}, Case{"fish", std::nullopt},
                        Case{"smoked_fish", std::nullopt}, Case{"coin", std::nullopt}, Case{"prompt", std::nullopt},
                        Case{"seed_tree", std::nullopt}, Case{"Hay", std::nullopt}, Case{"", std::nullopt}})
    EXPECT_EQ(prices::base(c.good), c.base) << c.good;
}

// Values worked out by hand from the definition (FNV-1a over good ":" stream ":" + the index as
// 8 little-endian bytes, one SplitMix64 step, top 53 bits as u, result 2u - 1), carried out in
// exact integer arithmetic outside this code base.
TEST(Prices, NoiseValues) {
  struct Case {
    const char* good;
    const char* stream;
    std::int64_t index;
    double want;
  };
  for (const auto& c : {
           Case{"hay", "knot", 5000, 0.9241637185661218},
           Case{"hay", "day", 20000, 0.4074365311156938},
           Case{"plank", "knot", 0, 0.22414392339604428},
           Case{"plank", "knot", 1, -0.7856185532461932},
           Case{"plank", "knot", -1, -0.1270145248599397},  // index bytes FF FF FF FF FF FF FF FF
           Case{"plank", "day", -1, 0.10788973723402173},
       })
    EXPECT_DOUBLE_EQ(prices::noise(c.good, c.stream, c.index), c.want) << c.good << " " << c.stream << " " << c.index;
}

TEST(Prices, NoiseStaysWithinItsRange) {
  for (const auto& row : prices::MARKET)
    for (std::int64_t i = -50; i < 50; ++i)
      for (const char* stream : {"knot", "day"}) {
        const double n = prices::noise(row.id, stream, i);
        EXPECT_GE(n, -1.0);
        EXPECT_LT(n, 1.0);
      }
  EXPECT_NE(prices::noise("hay", "knot", 1), prices::noise("hay", "day", 1));
  EXPECT_NE(prices::noise("hay", "knot", 1), prices::noise("hay", "knot", 2));
}

// Prices worked out by hand, step by step:
//   k = day >> 2, t = (day & 3) / 4, a = noise(good, "knot", k), b = noise(good, "knot", k + 1),
//   w = (1 - cos(t pi)) / 2, s = a + w (b - a), j = noise(good, "day", day),
//   factor = j * 0.03 + (s * 0.09 + 1), price = round(base * factor * 100) / 100.
//
// plank, day 0 (a multiple of 4: w = 0, so s is the knot value a):
//   k = 0, t = 0, a = 0.22414392339604428, s = a, j = 0.4365382526643671,
//   factor = 1.033269100685575, 3.0 * factor = 3.0998073020567247 -> 3.10
// plank, day -1 (k = -1 by the arithmetic shift, t = 0.75 from the low bits):
//   a = noise(plank, knot, -1) = -0.1270145248599397, b = noise(plank, knot, 0) = 0.22414392339604428,
//   w = (1 - cos(0.75 pi)) / 2 = 0.8535533905932737, s = 0.17271795928442807,
//   j = 0.10788973723402173, factor = 1.0187813084526192, 3.0 * factor = 3.0563439253578575 -> 3.06
// lumber, day -5: k = -2, t = 0.75, a = -0.9060669363144509, b = -0.5173606055347193,
//   s = -0.5742853297323404, j = -0.7537939055588698, factor = 0.9257005031573232,
//   5.0 * factor = 4.628502515786616 -> 4.63
// cloth, day 20437: k = 5109, t = 0.25, a = -0.19955103808959485, b = -0.15291688621805122,
//   w = 0.1464466094067262, s = -0.19272162466544895, j = 0.9929327236202132,
//   factor = 1.012443035488716, 17.0 * factor = 17.21153160330817 -> 17.21
// wool, day 20438: k = 5109, t = 0.5, w = 0.5, a = 0.7875094236469795, b = 0.9083498522828619,
//   s = 0.8479296379649207, j = -0.37227866139467314, factor = 1.0651453075750028,
//   7.0 * factor = 7.456017153025019 -> 7.46
// flour, day 19999: k = 4999, t = 0.75, a = -0.9210090193864326, b = 0.07981083176249681,
//   s = -0.06675584206520835, j = 0.6968780021637064, factor = 1.0148983142790424,
//   12.0 * factor = 12.178779771348509 -> 12.18
TEST(Prices, DailyPrices) {
  struct Case {
    const char* good;
    std::int64_t day;
    double want;
  };
  for (const auto& c : {Case{"plank", 0, 3.10}, Case{"plank", -1, 3.06}, Case{"lumber", -5, 4.63},
                        Case{"cloth", 20437, 17.21}, Case{"wool", 20438, 7.46}, Case{"flour", 19999, 12.18}})
    EXPECT_DOUBLE_EQ(prices::price(c.good, c.day).value(), c.want) << c.good << " " << c.day;

  // Five days in a row, across a knot (day 20004 = 4 * 5001).
  struct Run {
    const char* good;
    std::array<double, 5> want;
  };
  for (const auto& r : {Run{"hay", {5.48, 5.45, 5.44, 5.11, 5.21}}, Run{"rope", {23.84, 24.96, 24.68, 25.67, 24.96}},
                        Run{"bread", {11.72, 11.75, 11.23, 10.45, 10.34}}})
    for (int i = 0; i < 5; ++i) EXPECT_DOUBLE_EQ(prices::price(r.good, 20000 + i).value(), r.want[i]) << r.good << i;
}

TEST(Prices, StayWithinTheirBand) {
  for (const auto& row : prices::MARKET)
    for (std::int64_t day = 19990; day < 20030; ++day) {
      const double p = prices::price(row.id, day).value();
      EXPECT_GE(p, std::floor(row.base * 0.88 * 100) / 100) << row.id << " " << day;
      EXPECT_LE(p, std::ceil(row.base * 1.12 * 100) / 100) << row.id << " " << day;
    }
}

TEST(Prices, GoodsOffTheMarketHaveNoPrice) {
  for (const char* good : {"fish", "Hay", "coin", "seed_tree", ""})
    for (std::int64_t day : {std::int64_t{0}, std::int64_t{-3}, std::int64_t{20000}})
      EXPECT_FALSE(prices::price(good, day)) << good << " " << day;
}

TEST(Prices, TodayCountsUtcDays) {
  struct Case {
    std::int64_t seconds;
    std::int64_t day;
  };
  for (const char* zone : {"UTC", "Pacific/Kiritimati", "America/Los_Angeles"}) {
    ScopedEnv tz("TZ", zone);
    tzset();
    for (const auto& c : {Case{86400, 1}, Case{86399, 0}, Case{0, 0}, Case{-1, 0}, Case{-86400 * 3, 0},
                          Case{1728000000, 20000}})  // 20000 * 86400
    {
      clock::Override at(epoch_plus(c.seconds));
      EXPECT_EQ(prices::today(), c.day) << zone << " " << c.seconds;
    }
  }
  tzset();
}
