#include "tools/disk_watch.hpp"

#include "base/disk.hpp"
#include "base/error.hpp"
#include "base/text.hpp"
#include "engine/engine.hpp"
#include "patience.hpp"
#include "temp_home.hpp"
#include "tools/shell.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>

using namespace tolvet;
using namespace tolvet::testing;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

constexpr std::uint64_t kMiB = std::uint64_t{1} << 20;
constexpr std::uint64_t kGiB = std::uint64_t{1} << 30;

TEST(DiskReserve, KeepsHalfAGigabyteOrATenthOfASmallDisk) {
  struct Case {
    disk::Space space;
    std::uint64_t reserve;
    bool below;
  };
  const Case cases[] = {
      {{600 * kMiB, 100 * kGiB}, 512 * kMiB, false},
      {{512 * kMiB, 100 * kGiB}, 512 * kMiB, false},
      {{512 * kMiB - 1, 100 * kGiB}, 512 * kMiB, true},
      {{0, 100 * kGiB}, 512 * kMiB, true},
      // A small disk keeps a tenth.
      {{200 * kMiB, 1000 * kMiB}, 100 * kMiB, false},
      {{99 * kMiB, 1000 * kMiB}, 100 * kMiB, true},
      {{0, 0}, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.space.free) + " of " + std::to_string(c.space.total));
    EXPECT_EQ(disk::reserve(c.space.total), c.reserve);
    EXPECT_EQ(disk::below_reserve(c.space), c.below);
  }
}

TEST(DiskReserve, ReadsTheRealDiskOfAFolder) {
  TempDir dir;
  const auto space = disk::space_of(dir.path());
  ASSERT_TRUE(space.has_value());
  EXPECT_GT(space->total, 0u);
  EXPECT_LE(space->free, space->total);
  EXPECT_FALSE(disk::space_of(dir.path() / "no" / "such" / "folder").has_value());
}

// A disk whose free space the test sets, read as often as the watch likes.
struct FakeDisk {
  std::mutex mu;
  std::condition_variable cv;
  disk::Space space{10 * kGiB, 100 * kGiB};
  int reads = 0;
  // When set, each reading first lets it change the space (a disk that fills as it is read).
  std::function<void(disk::Space&)> on_read;
  std::optional<disk::Space> read() {
    std::lock_guard lock(mu);
    ++reads;
    if (on_read) on_read(space);
    cv.notify_all();
    return space;
  }
  void set_free(std::uint64_t free) {
    std::lock_guard lock(mu);
    space.free = free;
  }
  bool wait_reads(int n) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, kPatience, [&] { return reads >= n; });
  }
};

bool wait_stopped(std::stop_token token) {
  std::mutex m;
  std::condition_variable_any cv;
  std::unique_lock lock(m);
  cv.wait_for(lock, token, kPatience, [] { return false; });
  return token.stop_requested();
}

TEST(DiskWatch, StopsTheRunWhenTheDiskFallsBelowTheReserveAndSaysWhy) {
  FakeDisk disk;
  std::stop_source run;
  tools::DiskWatch watch([&] { return disk.read(); }, run, 1ms);
  // Room enough: the watch reads again and again and stops nothing.
  ASSERT_TRUE(disk.wait_reads(3));
  EXPECT_FALSE(run.stop_requested());
  EXPECT_EQ(watch.why(), std::nullopt);

  disk.set_free(300 * kMiB);
  ASSERT_TRUE(wait_stopped(run.get_token()));
  EXPECT_EQ(watch.why(),
            "the command was stopped because the disk that holds its workspace and Tolvet's data is nearly full (315 "
            "MB free; 537 MB is kept free for Tolvet and the computer's other programs): free some space on that disk, "
            "or have the command write less");
}

TEST(DiskWatch, ADiskAlreadyBelowTheReserveStopsTheRunBeforeItStarts) {
  FakeDisk disk;
  disk.set_free(kMiB);
  std::stop_source run;
  tools::DiskWatch watch([&] { return disk.read(); }, run);
  EXPECT_TRUE(run.stop_requested());
  EXPECT_TRUE(watch.why().has_value());
}

TEST(DiskWatch, ADiskThatCannotBeReadStopsNothing) {
  std::atomic<int> reads{0};
  std::stop_source run;
  {
    tools::DiskWatch watch(
        [&]() -> std::optional<disk::Space> {
          if (++reads > 2) throw Error("no disk");
          return std::nullopt;
        },
        run, 1ms);
    while (reads < 4) std::this_thread::yield();
  }
  EXPECT_FALSE(run.stop_requested());
}

TEST(DiskWatch, ReadsMoreOftenTheLessRoomIsLeftAndTheFasterItFills) {
  using std::chrono::microseconds;
  const std::uint64_t gib100 = 100 * kGiB;  // its reserve is 512 MiB, half of it 256 MiB
  struct Case {
    std::uint64_t free;
    double rate;
    microseconds wait;
  };
  const Case cases[] = {
      // Room to spare: the longest wait.
      {50 * kGiB, 2e9, microseconds(200000)},
      // 1024 MiB above half the reserve at 2 GiB/s: half of half a second, past the longest.
      {1280 * kMiB, double(2 * kGiB), microseconds(200000)},
      // Half the time the room above half the reserve lasts at that speed.
      {768 * kMiB, double(2 * kGiB), microseconds(125000)},
      {512 * kMiB, double(2 * kGiB), microseconds(62500)},
      {768 * kMiB, double(8 * kGiB), microseconds(31250)},
      // At half the reserve or below, and at great speed, the shortest wait.
      {256 * kMiB, double(2 * kGiB), tools::kShortestWait},
      {0, double(2 * kGiB), tools::kShortestWait},
      {300 * kMiB, 1e15, tools::kShortestWait},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.free / kMiB) + " MiB at " + std::to_string(c.rate));
    EXPECT_EQ(tools::next_reading({c.free, gib100}, c.rate, std::chrono::milliseconds(200)), c.wait);
  }
  // A longest wait shorter than the shortest keeps the shortest.
  EXPECT_EQ(tools::next_reading({50 * kGiB, gib100}, 1, std::chrono::milliseconds(0)), tools::kShortestWait);
}

TEST(DiskWatch, TheRoomAboveTheReserveAtTheStartBoundsEachFile) {
  struct Case {
    std::optional<disk::Space> space;
    std::optional<std::uint64_t> room;
  };
  const Case cases[] = {
      {disk::Space{10 * kGiB, 100 * kGiB}, 10 * kGiB - 512 * kMiB},
      {disk::Space{512 * kMiB, 100 * kGiB}, 0},
      {disk::Space{kMiB, 100 * kGiB}, 0},
      {std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    std::stop_source run;
    tools::DiskWatch watch([&] { return c.space; }, run, std::chrono::hours(1));
    EXPECT_EQ(watch.room(), c.room);
  }
}

TEST(DiskWatch, ARunFillingTheDiskFastIsStoppedBeforeTheReserveAndASlowOneIsNot) {
  using Clock = std::chrono::steady_clock;
  struct Case {
    std::uint64_t per_reading;  // bytes written between two readings, 10 ms apart
    bool stopped_early;
  };
  // 100 MiB in 10 ms (10 GiB/s) is stopped while 400 MiB above the reserve; 1 MiB in 10 ms is let
  // run at 100 MiB above it, for as many readings as the test makes.
  for (const Case c : {Case{100 * kMiB, true}, Case{kMiB, false}}) {
    SCOPED_TRACE(c.per_reading);
    FakeDisk disk;
    const std::uint64_t reserve = disk::reserve(disk.space.total);
    const std::uint64_t low = reserve + (c.stopped_early ? 400 : 100) * kMiB;
    disk.set_free(low + 20 * c.per_reading);
    // The disk fills by `per_reading` each reading, down to `low`.
    disk.on_read = [&](disk::Space& s) { s.free = std::max(low, s.free - c.per_reading); };
    Clock::time_point now{};
    std::mutex clock_mu;
    tools::DiskWatch::Options o;
    o.longest = 1ms;
    o.clock = [&] {
      std::lock_guard lock(clock_mu);
      return now += 10ms;
    };
    std::stop_source run;
    tools::DiskWatch watch([&] { return disk.read(); }, run, o);
    if (c.stopped_early) {
      ASSERT_TRUE(wait_stopped(run.get_token()));
      const auto why = watch.why();
      ASSERT_TRUE(why.has_value());
      EXPECT_TRUE(why->starts_with("the command was stopped because the disk that holds its workspace and Tolvet's "
                                   "data is nearly full"));
      std::lock_guard lock(disk.mu);
      EXPECT_GE(disk.space.free, low);
    } else {
      ASSERT_TRUE(disk.wait_reads(60));
      EXPECT_FALSE(run.stop_requested());
      EXPECT_EQ(watch.why(), std::nullopt);
    }
  }
}

// The agent's shell tool against a disk the test fills while the command runs.
class ShellDiskTest : public HomeTest {
 protected:
  ShellDiskTest() : no_starters_("TOLVET_STARTERS", std::nullopt) {
    EngineOptions o;
    o.start_clock = false;
    o.hooks.disk_space = [this](const fs::path& p) {
      seen = p;
      return disk.read();
    };
    engine_ = Tolvet::open(Paths::resolve(), std::move(o));
    const std::int64_t place = engine_->current_tolvet();
    agent_ = engine_->db()->mayor(place);
    agent_.tools = {"shell"};
  }
  ~ShellDiskTest() override {
    if (engine_) engine_->shutdown();
  }
  tools::ToolOutcome run(const std::string& command) {
    tools::ShellOptions o;
    o.wait = 0ms;
    o.deadline = kPatience;
    return tools::shell(*engine_, agent_, command, std::nullopt, o);
  }

  ScopedEnv no_starters_;
  FakeDisk disk;
  fs::path seen;
  std::optional<Tolvet> engine_;
  AgentRow agent_;
};

TEST_F(ShellDiskTest, ACommandThatFillsTheDiskIsStoppedAndItsResultSaysWhy) {
  // Room enough: the command runs to its end, the data home's disk watched.
  EXPECT_EQ(run("echo fine").text, "exit 0\nfine");
  EXPECT_EQ(seen, engine_->paths().home);

  // The command waits for ever; the disk fills while it runs.
  int before = 0;
  {
    std::lock_guard lock(disk.mu);
    before = disk.reads;
  }
  std::thread filler([&, before] {
    disk.wait_reads(before + 2);
    disk.set_free(10 * kMiB);
  });
  std::string why;
  try {
    run("sleep 100000");
    ADD_FAILURE() << "the command was not stopped";
  } catch (const Error& e) {
    why = e.message();
  }
  filler.join();
  EXPECT_TRUE(why.starts_with("the command was stopped because the disk that holds its workspace and Tolvet's data "
                              "is nearly full (10 MB free; 537 MB is kept free"))
      << why;
  const auto lines = engine_->term_lines();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back().note, why);

  // Space comes back: commands run again.
  disk.set_free(10 * kGiB);
  EXPECT_EQ(run("echo again").text, "exit 0\nagain");
}

TEST_F(ShellDiskTest, AStoppedCommandSaysWhatItLeftInTheWorkspace) {
  const fs::path ws = engine_->workspace(agent_);
  // The disk fills once the command has written its file.
  disk.on_read = [&](disk::Space& s) {
    std::error_code ec;
    if (fs::file_size(ws / "left.bin", ec) == 5000) s.free = 10 * kMiB;
  };
  std::string why;
  try {
    run("head -c 5000 /dev/zero > left.bin; sleep 100000");
    ADD_FAILURE() << "the command was not stopped";
  } catch (const Error& e) {
    why = e.message();
  }
  EXPECT_TRUE(why.ends_with("or have the command write less; what it wrote is still there: 1 file, 5 KB: left.bin"))
      << why;
}

TEST_F(ShellDiskTest, NoFileOfACommandGrowsPastTheRoomAboveTheReserve) {
  // 1 MiB above the reserve.
  disk.set_free(disk::reserve(disk.space.total) + kMiB);
  const std::string text = run("head -c 3000000 /dev/zero > big.bin").text;
  EXPECT_NE(text.find("the sandbox allows each file a command writes at most " + text::exact_size(kMiB) + " now"),
            std::string::npos)
      << text;
  std::error_code ec;
  EXPECT_EQ(fs::file_size(engine_->workspace(agent_) / "big.bin", ec), kMiB);
  // A command that writes less is not told of it.
  EXPECT_EQ(run("head -c 1000 /dev/zero > small.bin; echo ok").text, "exit 0\nok");
}

}  // namespace
