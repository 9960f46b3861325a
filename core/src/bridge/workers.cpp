#include "bridge/workers.hpp"

#include "base/error.hpp"

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <mutex>

namespace tolvet::bridge {

struct Workers::State {
  std::mutex mu;
  std::condition_variable work;  // a job came, or the workers stop
  std::condition_variable idle;  // a thread ended
  std::deque<std::function<void()>> jobs;
  std::size_t alive = 0;  // threads not yet ended
  bool stopping = false;
};

namespace {

void serve(const std::shared_ptr<Workers::State>& s) {
  std::unique_lock lock(s->mu);
  for (;;) {
    s->work.wait(lock, [&] { return s->stopping || !s->jobs.empty(); });
    if (s->stopping) break;
    std::function<void()> job = std::move(s->jobs.front());
    s->jobs.pop_front();
    lock.unlock();
    try {
      job();
    } catch (const std::exception& e) {
      std::fprintf(stderr, "[bridge] %s\n", e.what());
    } catch (...) {
      std::fprintf(stderr, "[bridge] unknown failure\n");
    }
    job = nullptr;  // its captures go before the lock is taken again
    lock.lock();
  }
  --s->alive;
  s->idle.notify_all();
}

}  // namespace

Workers::Workers(std::size_t threads) : state_(std::make_shared<State>()) {
  threads = std::max<std::size_t>(threads, 1);
  for (std::size_t i = 0; i < threads; ++i) {
    {
      std::lock_guard lock(state_->mu);
      ++state_->alive;
    }
    try {
      threads_.emplace_back([s = state_] { serve(s); });
    } catch (const std::exception& e) {
      std::lock_guard lock(state_->mu);
      --state_->alive;
      std::fprintf(stderr, "[bridge] started %zu of %zu workers: %s\n", i, threads, e.what());
      break;
    }
  }
}

Workers::~Workers() { stop(std::chrono::milliseconds(0)); }

std::size_t Workers::default_count() {
  const std::size_t cores = std::max(1u, std::thread::hardware_concurrency());
  return std::clamp<std::size_t>(4 * cores, 4, 64);
}

void Workers::run(std::function<void()> job) {
  {
    std::lock_guard lock(state_->mu);
    if (state_->stopping) throw Error("the bridge is stopping");
    if (state_->alive == 0) throw Error("no worker threads could be started");
    state_->jobs.push_back(std::move(job));
  }
  state_->work.notify_one();
}

bool Workers::stop(std::chrono::milliseconds grace) {
  std::deque<std::function<void()>> dropped;
  bool ended;
  {
    std::unique_lock lock(state_->mu);
    state_->stopping = true;
    dropped.swap(state_->jobs);
    state_->work.notify_all();
    ended = state_->idle.wait_for(lock, grace, [&] { return state_->alive == 0; });
  }
  dropped.clear();
  for (auto& t : threads_) {
    if (!t.joinable()) continue;
    if (ended)
      t.join();
    else
      t.detach();  // it holds the state it needs and ends with its job
  }
  threads_.clear();
  return ended;
}

}  // namespace tolvet::bridge
