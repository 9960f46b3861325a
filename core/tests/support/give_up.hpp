#pragma once

// A stop token that fires after a time limit, so that a test waiting for an event fails instead of
// hanging when the event never comes.

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stop_token>
#include <thread>

namespace tolvet::testing {

class GiveUpAfter {
 public:
  explicit GiveUpAfter(std::chrono::milliseconds limit)
      : watchdog_([this, limit](std::stop_token finished) {
          std::mutex m;
          std::condition_variable_any cv;
          std::unique_lock lock(m);
          cv.wait_for(lock, finished, limit, [] { return false; });
          gave_up_.request_stop();
        }) {}

  std::stop_token token() const { return gave_up_.get_token(); }

 private:
  std::stop_source gave_up_;
  std::jthread watchdog_;  // last: it stops and joins before `gave_up_` goes
};

}  // namespace tolvet::testing
