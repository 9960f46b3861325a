#pragma once

// The bridge's workers: a fixed set of threads that run requests, sign-ins and the widget's
// document off the I/O thread. However many callers ask, the threads stay the same.

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

namespace tolvet::bridge {

class Workers {
 public:
  // Starts `threads` threads (at least one).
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
