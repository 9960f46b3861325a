#include "base/clock.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

using namespace tolvet;
using namespace std::chrono_literals;

namespace {

const clock::Time kStart = clock::Time(std::chrono::seconds(1'700'000'000));

}  // namespace

TEST(Clock, AnOverrideStandsMovesAndGivesWayToTheOneBefore) {
  const auto before = std::chrono::system_clock::now();
  {
    clock::Override still(kStart);
    EXPECT_EQ(clock::now(), kStart);
    EXPECT_EQ(clock::now(), kStart);
    still.set(kStart + 5s);
    EXPECT_EQ(clock::now(), kStart + 5s);
    {
      clock::Override ticking([] { return kStart + 1h; });
      EXPECT_EQ(clock::now(), kStart + 1h);
      {
        clock::Override inner(kStart + 2h);
        EXPECT_EQ(clock::now(), kStart + 2h);
      }
      EXPECT_EQ(clock::now(), kStart + 1h);
      ticking.set(kStart + 3h);  // a source override can be stood still too
      EXPECT_EQ(clock::now(), kStart + 3h);
    }
    EXPECT_EQ(clock::now(), kStart + 5s);
  }
  const auto now = clock::now();
  EXPECT_GE(now, before);
  EXPECT_LE(now, std::chrono::system_clock::now());
}

// Threads reading the clock while the test puts overrides in place, moves them and takes them away
// read one of the instants it set or the system clock, never anything else (and, under a race
// detector, without a race).
TEST(Clock, ReadersOnOtherThreadsSeeOnlyInstantsThatWereSet) {
  const auto system_start = std::chrono::system_clock::now();
  std::atomic<bool> stop{false};
  std::atomic<long> reads{0}, strange{0};
  std::vector<std::thread> readers;
  for (int r = 0; r < 3; ++r)
    readers.emplace_back([&] {
      while (!stop) {
        const clock::Time t = clock::now();
        const bool set = t >= kStart && t <= kStart + 10000s;
        if (!set && t < system_start) ++strange;
        ++reads;
      }
    });
  for (int i = 0; i < 2000 || reads.load() < 3000; ++i) {
    clock::Override still(kStart + std::chrono::seconds(i % 5000));
    still.set(kStart + std::chrono::seconds(i % 5000 + 1));
    clock::Override source([] { return kStart + 2s; });
    if (i > 1'000'000) break;
  }
  stop = true;
  for (auto& t : readers) t.join();
  EXPECT_EQ(strange.load(), 0);
  EXPECT_GT(reads.load(), 0);
}
