#include "bridge/workers.hpp"

#include "base/error.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <limits>
#include <mutex>
#include <vector>

namespace tolvet::bridge {

using Clock = std::chrono::steady_clock;

struct Workers::State {
  struct Job {
    std::function<void()> run;
    Clock::time_point queued;
    const void* owner = nullptr;
  };
  std::mutex mu;
  std::condition_variable work;  // a job came, the watched job's patience ran out, or the workers stop
  std::condition_variable idle;  // a thread ended
  std::deque<Job> jobs;
  std::size_t alive = 0;               // threads not yet ended
  std::size_t busy = 0;                // workers running a job
  bool watched = false;                // a worker waits for the oldest job's patience to run out
  bool stopping = false;
  std::size_t eager = 1;
  Clock::duration patience{};
};

namespace {

// Whether a worker that was not running a job starts on the oldest one now. When it does not, it
// waits: as the watcher until the job's patience runs out, or asleep while another one watches.
// Called with the lock held and a job queued.
bool may_start(Workers::State& s, std::unique_lock<std::mutex>& lock) {
  if (s.busy < s.eager) return true;
  const auto waited = Clock::now() - s.jobs.front().queued;
  if (waited >= s.patience) return true;
  if (s.watched) {
    s.work.wait(lock);
    return false;
  }
  s.watched = true;
  s.work.wait_for(lock, s.patience - waited);
  s.watched = false;
  return false;
}

void serve(const std::shared_ptr<Workers::State>& s) {
  std::unique_lock lock(s->mu);
  // Awake: it just ran a job, and takes the next one queued without adding to those running.
  bool awake = false;
  for (;;) {
    if (s->stopping) break;
    if (s->jobs.empty()) {
      // A worker with nothing to do sleeps until a job is queued: it never looks for work awake.
      s->work.wait(lock, [&] { return s->stopping || !s->jobs.empty(); });
      awake = false;
    }
    if (s->stopping) break;
    if (s->jobs.empty() || (!awake && !may_start(*s, lock))) {
      awake = false;
      continue;
    }
    std::function<void()> job = std::move(s->jobs.front().run);
    s->jobs.pop_front();
    ++s->busy;
    // Whatever is left is watched by someone, so it starts in time even if every worker is held up.
    if (!s->jobs.empty() && !s->watched) s->work.notify_one();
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
    --s->busy;
    awake = true;
  }
  --s->alive;
  s->idle.notify_all();
}

}  // namespace

Workers::Workers(std::size_t threads, Pace pace) : state_(std::make_shared<State>()) {
  threads = std::max<std::size_t>(threads, 1);
  state_->eager = std::max<std::size_t>(pace.eager, 1);
  state_->patience = pace.patience;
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

Workers::Workers(std::size_t threads) : Workers(threads, Pace{}) {}

Workers::~Workers() { stop(std::chrono::milliseconds(0)); }

std::size_t Workers::default_count() {
  const std::size_t cores = std::max(1u, std::thread::hardware_concurrency());
  return std::clamp<std::size_t>(4 * cores, 4, 64);
}

void Workers::run(std::function<void()> job, const void* owner) {
  queue(job, std::numeric_limits<std::size_t>::max(), owner);
}

bool Workers::run_unless_backed_up(std::function<void()> job, std::size_t most, const void* owner) {
  return queue(job, most, owner);
}

std::size_t Workers::drop(const void* owner) {
  if (!owner) return 0;
  std::vector<std::function<void()>> dropped;  // let go outside the lock: they may hand on more work
  {
    std::lock_guard lock(state_->mu);
    auto& jobs = state_->jobs;
    for (auto it = jobs.begin(); it != jobs.end();) {
      if (it->owner == owner) {
        dropped.push_back(std::move(it->run));
        it = jobs.erase(it);
      } else {
        ++it;
      }
    }
  }
  return dropped.size();
}

bool Workers::queue(std::function<void()>& job, std::size_t most, const void* owner) {
  bool wake = false;
  {
    std::lock_guard lock(state_->mu);
    if (state_->stopping) throw Error("the bridge is stopping");
    if (state_->alive == 0) throw Error("no worker threads could be started");
    if (state_->jobs.size() >= most) return false;
    state_->jobs.push_back({std::move(job), Clock::now(), owner});
    // A sleeper is woken to start on it while fewer than `eager` run, and otherwise to watch the
    // queue when no one does.
    const auto& s = *state_;
    wake = s.busy < s.eager || !s.watched;
  }
  if (wake) state_->work.notify_one();
  return true;
}

struct Coalesced::State {
  std::weak_ptr<Workers> workers;
  std::function<void()> work;
  std::atomic<std::uint64_t> asked{0};  // asks since the last run began; not 0 while one is queued or runs

  // Runs the work until no ask came during a run.
  void run() {
    std::uint64_t seen = asked.load();
    for (;;) {
      try {
        work();
      } catch (const std::exception& e) {
        std::fprintf(stderr, "[bridge] %s\n", e.what());
      } catch (...) {
        std::fprintf(stderr, "[bridge] unknown failure\n");
      }
      if (asked.compare_exchange_strong(seen, 0)) return;
    }
  }
};

Coalesced::Coalesced(std::weak_ptr<Workers> workers, std::function<void()> work)
    : state_(std::make_shared<State>()) {
  state_->workers = std::move(workers);
  state_->work = std::move(work);
}

void Coalesced::ask() const {
  if (state_->asked.fetch_add(1) != 0) return;  // queued or running: it runs once more after
  try {
    if (auto workers = state_->workers.lock()) {
      workers->run([s = state_] { s->run(); });
      return;
    }
  } catch (const std::exception&) {
    // The workers have stopped: the ask is let go.
  }
  state_->asked = 0;
}

struct Lane::Ticket {
  std::shared_ptr<Lane> lane;  // none: its job never started
  ~Ticket() {
    if (lane) lane->ended();
  }
};

std::shared_ptr<Lane> Lane::make(std::shared_ptr<Workers> workers, std::size_t most) {
  return std::make_shared<Lane>(std::move(workers), nullptr, most);
}

std::shared_ptr<Lane> Lane::make(std::shared_ptr<Lane> share, std::size_t most) {
  auto workers = share->workers_;
  return std::make_shared<Lane>(std::move(workers), std::move(share), most);
}

Lane::Lane(std::shared_ptr<Workers> workers, std::shared_ptr<Lane> share, std::size_t most)
    : workers_(std::move(workers)), share_(std::move(share)), most_(std::max<std::size_t>(most, 1)) {}

void Lane::start(Job job, const void* owner) {
  auto ticket = std::make_shared<Ticket>();
  ticket->lane = shared_from_this();
  try {
    if (share_) {
      // The share's place is the argument, let go when the job returns.
      share_->run([job = std::move(job), place = Place(ticket)](Place) mutable { job(std::move(place)); }, owner);
    } else {
      workers_->run([job = std::move(job), place = Place(ticket)]() mutable { job(std::move(place)); }, owner);
    }
  } catch (...) {
    ticket->lane.reset();
    throw;
  }
}

void Lane::run(Job job, const void* owner) {
  {
    std::lock_guard lock(mu_);
    if (running_ >= most_) {
      waiting_.push_back({std::move(job), owner});
      return;
    }
    ++running_;
  }
  try {
    start(std::move(job), owner);
  } catch (...) {
    ended();
    throw;
  }
}

void Lane::drop(const void* owner) {
  if (!owner) return;
  std::vector<Job> dropped;  // let go outside the lock
  {
    std::lock_guard lock(mu_);
    for (auto it = waiting_.begin(); it != waiting_.end();) {
      if (it->owner == owner) {
        dropped.push_back(std::move(it->job));
        it = waiting_.erase(it);
      } else {
        ++it;
      }
    }
  }
  dropped.clear();
  if (share_)
    share_->drop(owner);
  else
    workers_->drop(owner);
}

void Lane::ended() {
  for (;;) {
    Waiting next;
    {
      std::lock_guard lock(mu_);
      if (waiting_.empty()) {
        --running_;
        return;
      }
      next = std::move(waiting_.front());
      waiting_.pop_front();
    }
    try {
      start(std::move(next.job), next.owner);
      return;
    } catch (const std::exception&) {
      // The workers take no more (the bridge is stopping): the job is dropped, and so in turn
      // are the ones after it.
    }
  }
}

std::size_t Lane::running() {
  std::lock_guard lock(mu_);
  return running_;
}

std::size_t Lane::waiting() {
  std::lock_guard lock(mu_);
  return waiting_.size();
}

bool Workers::stop(std::chrono::milliseconds grace) {
  std::deque<std::function<void()>> dropped;
  bool ended;
  {
    std::unique_lock lock(state_->mu);
    state_->stopping = true;
    for (auto& job : state_->jobs) dropped.push_back(std::move(job.run));
    state_->jobs.clear();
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
