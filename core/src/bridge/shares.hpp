#pragma once

// Each caller's share of the bridge's workers and of the slow requests' queue. Callers on this
// computer take turns on the workers as they come. Remote callers (the phones, the passcode's
// callers, and sign-ins while they are judged) run together on part of the quick workers and of
// the slow ones and hold part of the slow queue's places, and one phone, across all its
// connections, a smaller part still; their requests past it wait in their own lanes. So a caller
// on this computer always finds a worker and a place in the slow queue, whatever the phones send.

#include "bridge/server.hpp"
#include "bridge/workers.hpp"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>

namespace tolvet::bridge {

// Counted places, each held by a token while the token lives.
class Quota : public std::enable_shared_from_this<Quota> {
 public:
  explicit Quota(std::size_t most) : most_(most) {}
  // A place, given back when the token goes; none when every place is held.
  std::shared_ptr<void> take();
  std::size_t held() const;

 private:
  struct Token;
  mutable std::mutex mu_;
  const std::size_t most_;
  std::size_t held_ = 0;
};

// One caller's way onto the workers, shared by all its connections.
class Share {
 public:
  // A lane for one more of its connections: `most` of that connection's requests at once.
  std::shared_ptr<Lane> lane(std::size_t most) const;
  // Queues a slow request's `job` for the slow workers on behalf of `owner` (its connection). False,
  // keeping nothing of it, when this caller's part of the slow queue (or, for a caller on this
  // computer, the queue itself) is full. Throws when the workers take no more.
  bool run_slow(std::function<void()> job, const void* owner) const;
  // Drops the slow work of `owner` that still waits (its connection closed).
  void drop_slow(const void* owner) const;

 private:
  friend class Shares;
  std::shared_ptr<Workers> quick_, slow_;
  std::size_t slow_waiting_ = 0;
  // A remote caller's: its part of the quick and the slow workers, and of the slow queue's places,
  // and every remote caller's places together. None for callers on this computer.
  std::shared_ptr<Lane> quick_share_, slow_share_;
  std::shared_ptr<Quota> places_, remote_places_;
};

class Shares {
 public:
  struct Sizes {
    Part phone;                    // one phone (or the passcode's callers together)
    Part remote;                   // every remote caller together
    std::size_t slow_waiting = 0;  // slow requests waiting for their threads, every caller's together
  };
  Shares(std::shared_ptr<Workers> quick, std::shared_ptr<Workers> slow, Sizes sizes);

  // Callers on this computer: the workers themselves, and the slow queue up to its bound.
  std::shared_ptr<const Share> local() const { return local_; }
  // A signed-in remote caller by its identity (a device id, 0 for the passcode's callers): one
  // share for all its connections, kept while any of them or of its requests holds it.
  std::shared_ptr<const Share> remote(std::int64_t who);
  // Remote callers whose sign-in is judged: on the remote callers' part, a phone's part at most.
  const std::shared_ptr<Lane>& signing() const { return signing_; }

 private:
  struct Kept {
    std::weak_ptr<Lane> quick, slow;
    std::weak_ptr<Quota> places;
  };
  Sizes sizes_;
  std::shared_ptr<Workers> quick_, slow_;
  std::shared_ptr<Lane> remote_quick_, remote_slow_, signing_;
  std::shared_ptr<Quota> remote_places_;
  std::shared_ptr<const Share> local_;
  std::mutex mu_;
  std::map<std::int64_t, Kept> kept_;
};

}  // namespace tolvet::bridge
