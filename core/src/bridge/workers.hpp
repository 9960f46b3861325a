#pragma once

// The bridge's workers: a fixed set of threads that run requests, sign-ins and the widget's
// document off the network threads. However many callers ask, the threads stay the same.
//
// Up to `eager` jobs start as soon as they come (and the two workers that look for the next job
// briefly before they sleep take what they find); a job beyond them waits for a running worker to
// finish and take it, or, once it has waited `patience`, for a sleeping worker that starts on it.
// Quick jobs, which mostly queue for the engine's one store lock, so run on a few threads instead
// of crowding every worker onto that lock; slow ones (waits on the network or a model) hold the
// next job up by `patience` at most.

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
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

  // Queues `job` for the next free worker. Throws tolvet::Error when the workers have stopped or
  // none could be started, and whatever the queue's allocation throws.
  void run(std::function<void()> job);

  // Takes no more jobs and drops those not started, then waits up to `grace` for the running ones.
  // True when every thread ended; false leaves the ones still running to end on their own.
  bool stop(std::chrono::milliseconds grace);

  struct State;

 private:
  std::shared_ptr<State> state_;
  std::vector<std::thread> threads_;
};

}  // namespace tolvet::bridge
