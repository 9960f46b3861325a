// The bridge's workers: how many run at once, that a job behind held-up workers still starts, work
// asked for from anywhere run on them one at a time, lanes on a share of the workers, and the
// waiting jobs of a connection that closed dropped at once.
#include "bridge/workers.hpp"

#include "patience.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace tolvet {
namespace {

using namespace std::chrono_literals;
using bridge::Lane;
using testing::kPatience;
using bridge::Workers;

// Counts down to zero; waits for it, giving up only after the tests' patience.
class Countdown {
 public:
  explicit Countdown(int n) : left_(n) {}
  void done() {
    std::lock_guard lock(mu_);
    if (--left_ == 0) zero_.notify_all();
  }
  bool wait() {
    std::unique_lock lock(mu_);
    return zero_.wait_for(lock, kPatience, [&] { return left_ <= 0; });
  }

 private:
  std::mutex mu_;
  std::condition_variable zero_;
  int left_;
};

TEST(BridgeWorkers, QuickJobsRunOnTheEagerFewAndNotOnEveryWorker) {
  for (std::size_t eager : {1u, 3u}) {
    SCOPED_TRACE(eager);
    // A patience longer than the test: only the eager ones may run; no idle worker takes one awake.
    Workers workers(16, Workers::Pace{eager, std::chrono::hours(1)});
    constexpr int kJobs = 3000;
    std::atomic<int> running = 0;
    std::atomic<int> most = 0;
    std::atomic<std::uint64_t> sink = 0;
    Countdown finished(kJobs);
    for (int i = 0; i < kJobs; ++i)
      workers.run([&, i] {
        const int now = ++running;
        int seen = most.load();
        while (now > seen && !most.compare_exchange_weak(seen, now)) {
        }
        std::uint64_t h = static_cast<std::uint64_t>(i);
        for (int k = 0; k < 2000; ++k) h = h * 6364136223846793005u + 1442695040888963407u;
        sink += h;
        --running;
        finished.done();
      });
    ASSERT_TRUE(finished.wait());
    EXPECT_LE(most.load(), static_cast<int>(eager));
    EXPECT_TRUE(workers.stop(kPatience));
  }
}

TEST(BridgeWorkers, JobsBehindHeldUpWorkersStartOnceTheirPatienceRunsOut) {
  // Each job waits until every one has started: with one eager worker and none finishing, every
  // job after the first starts only because it waited its patience out.
  for (int chain : {2, 5}) {
    SCOPED_TRACE(chain);
    Workers workers(static_cast<std::size_t>(chain), Workers::Pace{1, 20ms});
    std::mutex mu;
    std::condition_variable changed;
    int started = 0;
    std::vector<char> released_in_time(static_cast<std::size_t>(chain), 0);
    Countdown finished(chain);
    auto job = [&](int i) {
      return [&, i] {
        std::unique_lock lock(mu);
        ++started;
        changed.notify_all();
        released_in_time[static_cast<std::size_t>(i)] = changed.wait_for(lock, kPatience, [&] { return started == chain; });
        lock.unlock();
        finished.done();
      };
    };
    // The rest come once the first is running, so none of them is started eagerly.
    workers.run(job(0));
    {
      std::unique_lock lock(mu);
      ASSERT_TRUE(changed.wait_for(lock, kPatience, [&] { return started == 1; }));
    }
    for (int i = 1; i < chain; ++i) workers.run(job(i));
    ASSERT_TRUE(finished.wait());
    for (int i = 0; i < chain; ++i) EXPECT_TRUE(released_in_time[static_cast<std::size_t>(i)]) << i;
    EXPECT_TRUE(workers.stop(kPatience));
  }
}

// Jobs that wait at a gate until it opens, and note the order they started in and how many of
// them ran at once.
class Gate {
 public:
  Lane::Job job(int id) {
    return [this, id](Lane::Place) {
      std::unique_lock lock(mu_);
      started_.push_back(id);
      most_ = std::max(most_, ++running_);
      changed_.notify_all();
      changed_.wait_for(lock, kPatience, [&] { return open_; });
      --running_;
      ++ended_;
      changed_.notify_all();
    };
  }
  void open() {
    std::lock_guard lock(mu_);
    open_ = true;
    changed_.notify_all();
  }
  bool wait_started(std::size_t n) {
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, kPatience, [&] { return started_.size() >= n; });
  }
  bool wait_ended(int n) {
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, kPatience, [&] { return ended_ >= n; });
  }
  std::vector<int> started() {
    std::lock_guard lock(mu_);
    return started_;
  }
  int most() {
    std::lock_guard lock(mu_);
    return most_;
  }

 private:
  std::mutex mu_;
  std::condition_variable changed_;
  std::vector<int> started_;
  int running_ = 0, most_ = 0, ended_ = 0;
  bool open_ = false;
};

TEST(BridgeCoalesced, RunsOnAWorkerOneAtATimeAndAsksDuringARunMakeOneMore) {
  auto workers = std::make_shared<Workers>(4, Workers::Pace{4, 0ms});
  Gate gate;  // the first run waits there until the asks below have come
  std::atomic<int> runs = 0;
  std::mutex mu;
  std::set<std::thread::id> ran_on;
  bridge::Coalesced trim(workers, [&] {
    {
      std::lock_guard lock(mu);
      ran_on.insert(std::this_thread::get_id());
    }
    gate.job(runs++)(nullptr);
  });
  trim.ask();
  ASSERT_TRUE(gate.wait_started(1));
  // Many asks, from several threads, while the first run is held: each would start on one of the
  // free workers if it were run on its own.
  std::set<std::thread::id> askers{std::this_thread::get_id()};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 25; ++i) trim.ask();
    });
  for (auto& t : threads) {
    askers.insert(t.get_id());
    t.join();
  }
  gate.open();
  ASSERT_TRUE(gate.wait_ended(2));
  EXPECT_TRUE(workers->stop(kPatience));
  EXPECT_EQ(runs.load(), 2);
  EXPECT_EQ(gate.most(), 1);
  for (const auto& id : ran_on) EXPECT_FALSE(askers.contains(id));
  // With the workers stopped, and then gone, an ask is let go.
  trim.ask();
  workers.reset();
  trim.ask();
  EXPECT_EQ(runs.load(), 2);
}

TEST(BridgeLane, RunsItsShareAtOnceAndTheRestInTheirTurn) {
  for (std::size_t most : {1u, 3u}) {
    SCOPED_TRACE(most);
    auto workers = std::make_shared<Workers>(8, Workers::Pace{8, 0ms});
    auto lane = Lane::make(workers, most);
    Gate gate;
    for (int id = 0; id < 10; ++id) lane->run(gate.job(id));
    ASSERT_TRUE(gate.wait_started(most));
    EXPECT_EQ(lane->running(), most);
    EXPECT_EQ(lane->waiting(), 10 - most);
    gate.open();
    ASSERT_TRUE(gate.wait_ended(10));
    EXPECT_EQ(gate.most(), static_cast<int>(most));
    std::vector<int> in_order(10);
    for (int id = 0; id < 10; ++id) in_order[static_cast<std::size_t>(id)] = id;
    if (most == 1) {
      EXPECT_EQ(gate.started(), in_order);
    }
    EXPECT_TRUE(workers->stop(kPatience));
  }
}

TEST(BridgeLane, ALaneFullOfHeldJobsLeavesTheOtherWorkersToOtherLanes) {
  auto workers = std::make_shared<Workers>(4, Workers::Pace{4, 0ms});
  auto greedy = Lane::make(workers, 2);
  auto other = Lane::make(workers, 2);
  Gate held;
  for (int id = 0; id < 20; ++id) greedy->run(held.job(id));
  ASSERT_TRUE(held.wait_started(2));
  Countdown served(3);
  for (int i = 0; i < 3; ++i) other->run([&](Lane::Place) { served.done(); });
  EXPECT_TRUE(served.wait());
  EXPECT_EQ(held.started().size(), 2u);
  held.open();
  ASSERT_TRUE(held.wait_ended(20));
  EXPECT_TRUE(workers->stop(kPatience));
}

TEST(BridgeLane, APlaceHandedOnHoldsTheLaneUntilItsLastCopyGoes) {
  auto workers = std::make_shared<Workers>(4, Workers::Pace{4, 0ms});
  auto elsewhere = std::make_shared<Workers>(1, Workers::Pace{1, 0ms});
  auto lane = Lane::make(workers, 1);
  Gate second_part;
  std::mutex mu;
  std::vector<std::string> log;
  auto note = [&](std::string what) {
    std::lock_guard lock(mu);
    log.push_back(std::move(what));
  };
  Countdown done(2);
  // The first job goes on on other threads with its place; the second waits for it to finish there.
  lane->run([&](Lane::Place place) {
    note("first begins");
    elsewhere->run([&, place, part = second_part.job(0)] {
      part(nullptr);
      note("first ends");
      done.done();
    });
  });
  lane->run([&](Lane::Place) {
    note("second");
    done.done();
  });
  ASSERT_TRUE(second_part.wait_started(1));
  EXPECT_EQ(lane->running(), 1u);
  EXPECT_EQ(lane->waiting(), 1u);
  second_part.open();
  ASSERT_TRUE(done.wait());
  EXPECT_EQ(log, (std::vector<std::string>{"first begins", "first ends", "second"}));
  EXPECT_TRUE(workers->stop(kPatience));
  EXPECT_TRUE(elsewhere->stop(kPatience));
}

TEST(BridgeLane, WhenTheWorkersStopNothingMoreStartsAndTheLaneIsFreed) {
  auto workers = std::make_shared<Workers>(2, Workers::Pace{2, 0ms});
  auto lane = Lane::make(workers, 1);
  // The first job's place is kept here, so the lane stays full until the test lets it go.
  Lane::Place kept;
  Countdown first(1);
  lane->run([&](Lane::Place place) {
    kept = std::move(place);
    first.done();
  });
  ASSERT_TRUE(first.wait());
  bool second_ran = false;
  lane->run([&](Lane::Place) { second_ran = true; });
  EXPECT_EQ(lane->waiting(), 1u);
  EXPECT_TRUE(workers->stop(kPatience));
  // Its turn comes with the workers stopped: it is dropped, and the lane is free.
  kept.reset();
  EXPECT_FALSE(second_ran);
  EXPECT_EQ(lane->running(), 0u);
  EXPECT_EQ(lane->waiting(), 0u);
  // A job that was to start now and cannot is refused, and holds nothing.
  EXPECT_ANY_THROW(lane->run([&](Lane::Place) { second_ran = true; }));
  EXPECT_EQ(lane->running(), 0u);
}

TEST(BridgeLane, LanesOnAShareRunOnceBothHaveRoomAndTheShareCountsThreadsNotParts) {
  auto workers = std::make_shared<Workers>(4, Workers::Pace{4, 0ms});
  auto share = Lane::make(workers, 1);
  auto x = Lane::make(share, 1);
  auto y = Lane::make(share, 1);
  // x's first job hands its place on and returns: x stays full, the share is free again.
  Lane::Place kept;
  Countdown handed(1);
  x->run([&](Lane::Place place) {
    kept = std::move(place);
    handed.done();
  });
  ASSERT_TRUE(handed.wait());
  Gate gate;
  y->run(gate.job(1));
  ASSERT_TRUE(gate.wait_started(1));
  x->run(gate.job(2));
  EXPECT_EQ(x->waiting(), 1u);
  // Its place let go, x's next job goes on to the share, which y's held job fills.
  kept.reset();
  EXPECT_EQ(x->waiting(), 0u);
  EXPECT_EQ(share->running(), 1u);
  EXPECT_EQ(share->waiting(), 1u);
  EXPECT_EQ(gate.started(), std::vector<int>{1});
  gate.open();
  ASSERT_TRUE(gate.wait_ended(2));
  EXPECT_EQ(gate.most(), 1);
  EXPECT_TRUE(workers->stop(kPatience));
}

TEST(BridgeLane, TheWaitingJobsOfAClosedConnectionAreDroppedAtOnceWhereverTheyWait) {
  auto workers = std::make_shared<Workers>(1, Workers::Pace{1, 0ms});
  auto share = Lane::make(workers, 2);
  auto closing = Lane::make(share, 2);
  auto staying = Lane::make(share, 2);
  int a = 0, b = 0;  // two connections, by address
  Gate gate;
  workers->run([job = gate.job(0)] { job(nullptr); });
  ASSERT_TRUE(gate.wait_started(1));
  // Each job holds a token while it is kept anywhere; a dropped one lets it go.
  auto token = std::make_shared<int>(0);
  std::mutex mu;
  std::set<int> ran;
  Countdown kept_ran(1);
  auto job = [&](int id) {
    return [&, token, id](Lane::Place) {
      {
        std::lock_guard lock(mu);
        ran.insert(id);
      }
      kept_ran.done();
    };
  };
  workers->run([&, token] { job(1)(nullptr); }, &a);  // straight to the workers
  closing->run(job(2), &a);                          // on to the share and the workers
  closing->run(job(3), &a);                          // likewise: the share holds two
  staying->run(job(4), &b);                          // waits in the share
  closing->run(job(5), &a);                          // waits in its lane
  EXPECT_EQ(share->waiting(), 1u);
  EXPECT_EQ(closing->waiting(), 1u);
  ASSERT_EQ(token.use_count(), 6);
  closing->drop(&a);
  EXPECT_EQ(workers->drop(&a), 0u);  // the lane dropped them down to the workers' queue
  // Only the staying connection's job is kept, and it went on to the share's free place.
  EXPECT_EQ(token.use_count(), 2);
  EXPECT_EQ(closing->running(), 0u);
  EXPECT_EQ(closing->waiting(), 0u);
  EXPECT_EQ(share->waiting(), 0u);
  EXPECT_EQ(share->running(), 1u);
  gate.open();
  ASSERT_TRUE(kept_ran.wait());
  EXPECT_TRUE(workers->stop(kPatience));
  std::lock_guard lock(mu);
  EXPECT_EQ(ran, std::set<int>{4});
}

}  // namespace
}  // namespace tolvet
