#pragma once

// The bridge's workers: a fixed set of threads that run requests, sign-ins and the widget's
// document off the network threads. However many callers ask, the threads stay the same.
//
// Up to `eager` jobs start as soon as they come; a job beyond them waits for a running worker to
// finish and take it, or, once it has waited `patience`, for a sleeping worker that starts on it. A
// worker with nothing to do sleeps until it is woken: none looks for work awake.
// Quick jobs, which mostly queue for the engine's one store lock, so run on a few threads instead
// of crowding every worker onto that lock; slow ones (waits on the network or a model) hold the
// next job up by `patience` at most.

#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace tolvet::bridge {

class Workers {
 public:
  struct Pace {
    // Two: the store's lock lets one job in at a time, and a second has the rest of its work
    // (reading the request, writing the answer) done meanwhile.
    std::size_t eager = 2;
    std::chrono::milliseconds patience{10};
  };

  // Starts `threads` threads (at least one).
  Workers(std::size_t threads, Pace pace);
  explicit Workers(std::size_t threads);
  ~Workers();
  Workers(const Workers&) = delete;
  Workers& operator=(const Workers&) = delete;

  // Four per core.
  static std::size_t default_count();

  // Queues `job` for the next free worker, on behalf of `owner` (a connection; none: no one's).
  // Throws tolvet::Error when the workers have stopped or none could be started, and whatever the
  // queue's allocation throws.
  void run(std::function<void()> job, const void* owner = nullptr);
  // The same, unless `most` jobs already wait for a worker: then false, keeping nothing of `job`.
  bool run_unless_backed_up(std::function<void()> job, std::size_t most, const void* owner = nullptr);

  // Drops the jobs of `owner` that wait for a worker (its connection closed); how many.
  std::size_t drop(const void* owner);

  // Takes no more jobs and drops those not started, then waits up to `grace` for the running ones.
  // True when every thread ended; false leaves the ones still running to end on their own.
  bool stop(std::chrono::milliseconds grace);

  struct State;

 private:
  // Queues `job` unless `most` jobs already wait; whether it did.
  bool queue(std::function<void()>& job, std::size_t most, const void* owner);

  std::shared_ptr<State> state_;
  std::vector<std::thread> threads_;
};

// Work run on the workers when asked, from any thread, and never on the thread that asks: one run
// at a time, and asks that come while a run waits or runs make one more run after it, not one
// each. Asks once the workers have stopped or gone are let go. A copy shares the same work.
class Coalesced {
 public:
  Coalesced(std::weak_ptr<Workers> workers, std::function<void()> work);
  void ask() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

// The jobs of one caller: at most `most` of them run at once, on whichever workers they are handed
// to; the others wait here in order, and the next one goes to the back of the workers' queue when
// one of those running ends. So one caller never holds more than its share of the workers, however
// much it sends, and the callers' jobs take turns.
//
// A lane may sit on another lane instead of on the workers themselves, which then is a share of the
// workers that several lanes draw on (the connections of one phone; every remote caller): a job
// runs once both have room. The share counts the threads its jobs hold: its place is given back as
// soon as the job returns on its worker, while the job's place in its own lane goes with its parts.
class Lane : public std::enable_shared_from_this<Lane> {
 public:
  // A running job's place in its lane. Copies of it go with the job's parts to other threads (a
  // slow request goes on to the slow workers); the lane's next job starts when the last copy goes.
  using Place = std::shared_ptr<void>;
  using Job = std::function<void(Place)>;

  static std::shared_ptr<Lane> make(std::shared_ptr<Workers> workers, std::size_t most);
  static std::shared_ptr<Lane> make(std::shared_ptr<Lane> share, std::size_t most);

  // Hands `job` on now when fewer than `most` of this lane's jobs run, else keeps it until its
  // turn; on behalf of `owner` (a connection), as for `Workers::run`. Throws, keeping nothing of
  // it, when it was to start now and the workers would not take it; a job whose turn comes when the
  // workers take no more is dropped.
  void run(Job job, const void* owner = nullptr);

  // Drops the jobs of `owner` that wait here, then those waiting in the share below and for the
  // workers.
  void drop(const void* owner);

  // Jobs of this lane running (on a share: handed on and not yet returned), and waiting for their
  // turn.
  std::size_t running();
  std::size_t waiting();

  Lane(std::shared_ptr<Workers> workers, std::shared_ptr<Lane> share, std::size_t most);

 private:
  struct Ticket;
  struct Waiting {
    Job job;
    const void* owner = nullptr;
  };
  // Hands `job` on; its place counted in `running_` already. Throws when the workers would not
  // take it; the place is then not given back.
  void start(Job job, const void* owner);
  // One place came free: the next job waiting takes it, or it is given back.
  void ended();

  std::shared_ptr<Workers> workers_;  // the workers below, directly or through the share
  std::shared_ptr<Lane> share_;       // none: the jobs go to the workers themselves
  std::size_t most_;
  std::mutex mu_;
  std::deque<Waiting> waiting_;
  std::size_t running_ = 0;
};

}  // namespace tolvet::bridge
