// The bridge's workers: how many run at once, and that a job behind held-up workers still starts.
#include "bridge/workers.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <vector>

namespace tolvet {
namespace {

using namespace std::chrono_literals;
using bridge::Workers;

// Counts down to zero; waits for it with a time limit, so a test fails instead of hanging.
class Countdown {
 public:
  explicit Countdown(int n) : left_(n) {}
  void done() {
    std::lock_guard lock(mu_);
    if (--left_ == 0) zero_.notify_all();
  }
  bool wait() {
    std::unique_lock lock(mu_);
    return zero_.wait_for(lock, 10s, [&] { return left_ <= 0; });
  }

 private:
  std::mutex mu_;
  std::condition_variable zero_;
  int left_;
};

TEST(BridgeWorkers, QuickJobsRunOnTheEagerFewAndNotOnEveryWorker) {
  for (std::size_t eager : {1u, 3u}) {
    SCOPED_TRACE(eager);
    // A patience longer than the test: only the eager ones and the two that look for work may run.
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
    EXPECT_LE(most.load(), static_cast<int>(eager) + 2);
    EXPECT_TRUE(workers.stop(1s));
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
        released_in_time[static_cast<std::size_t>(i)] = changed.wait_for(lock, 10s, [&] { return started == chain; });
        lock.unlock();
        finished.done();
      };
    };
    // The rest come once the first is running, so none of them is started eagerly.
    workers.run(job(0));
    {
      std::unique_lock lock(mu);
      ASSERT_TRUE(changed.wait_for(lock, 10s, [&] { return started == 1; }));
    }
    for (int i = 1; i < chain; ++i) workers.run(job(i));
    ASSERT_TRUE(finished.wait());
    for (int i = 0; i < chain; ++i) EXPECT_TRUE(released_in_time[static_cast<std::size_t>(i)]) << i;
    EXPECT_TRUE(workers.stop(1s));
  }
}

}  // namespace
}  // namespace tolvet
