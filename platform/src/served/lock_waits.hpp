#pragma once

// The run's blocking locks of a served folder that cannot be taken at once: each kept apart from the
// serving threads, tried again on a thread of the mount's own, and answered from there once taken, once
// the run interrupts its call (a signal, or its end), or once the run is over (`end_all`). A serving
// thread never waits for a lock, so however many a run asks for, the mount goes on answering.

#define FUSE_USE_VERSION 312

#include <fuse3/fuse_lowlevel.h>

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace tolvet::platform::serving {

class LockWaits {
 public:
  // Tries the lock by `attempt` (0, or the errno of a lock that cannot be taken now) until it is taken
  // or the wait ends, and answers `req`. False where `most` waits are kept already: the caller answers.
  bool wait(fuse_req_t req, std::function<int()> attempt);
  // Ends every wait now, each answered EINTR, and leaves the thread running for the next.
  void end_all();
  // Ends every wait and the thread, at the mount's end.
  void stop();
  // How many wait now.
  std::size_t waiting() const;
  void set_most(std::size_t most) { most_ = most; }
  // How a lock taken is answered, in place of at once.
  void set_taken(std::function<void(fuse_req_t)> taken) { taken_ = std::move(taken); }
  ~LockWaits() { stop(); }

 private:
  struct Wait {
    fuse_req_t req;
    std::function<int()> attempt;
    bool interrupted = false;
    bool ready = false;  // its interrupt asked for: the thread may answer it
  };
  static void interrupted(fuse_req_t req, void* self);
  void work();

  mutable std::mutex lock_;
  std::condition_variable wake_;
  std::vector<Wait> waits_;
  std::size_t most_ = 16;
  std::function<void(fuse_req_t)> taken_;
  bool stop_ = false;
  bool poked_ = false;
  int registering_ = 0;  // waits whose interrupt is being asked for
  std::thread worker_;
};

}  // namespace tolvet::platform::serving
