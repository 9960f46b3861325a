#pragma once

// The connections the bridge holds, oldest first, and which of them still wait: not yet signed
// in, and not known to come from this computer. Waiting callers are few and short-lived by rule:
// when too many wait, or the connections come near the open-file limit, the oldest waiting ones
// give way; local callers and signed-in phones never do. Safe to use from any thread; a closer is
// called outside the lobby's lock, on the thread that made the connection give way.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <vector>

namespace tolvet::bridge {

class Lobby {
 public:
  using Closer = std::function<void()>;

  // At most `waiting_max` waiting connections and `open_max` connections in all.
  Lobby(std::size_t waiting_max, std::size_t open_max) : waiting_max_(waiting_max), open_max_(open_max) {}

  // Makes room for one more connection by closing the oldest waiting ones. False when there is
  // none to close and every place is taken.
  bool make_room();
  // Closes the oldest waiting connection; false when none waits.
  bool evict_oldest();

  // Adds a connection, waiting; closes it at once when the lobby is closed. Gives its id.
  std::uint64_t enter(Closer close);
  // The connection signed in or is local: it no longer waits.
  void settle(std::uint64_t id);
  // The connection ended.
  void leave(std::uint64_t id);
  // Closes every connection and every later one.
  void close_all();

  std::size_t open() const;
  std::size_t waiting() const;

 private:
  // Takes the oldest waiting connection out; its closer, if it had one. Called with the lock held.
  bool take_oldest(std::vector<Closer>& closing);

  mutable std::mutex mu_;
  std::size_t waiting_max_;
  std::size_t open_max_;
  bool closed_ = false;
  std::uint64_t next_id_ = 0;
  std::map<std::uint64_t, Closer> closers_;
  std::set<std::uint64_t> waiting_;  // ids grow with arrival: the first is the oldest
};

}  // namespace tolvet::bridge
