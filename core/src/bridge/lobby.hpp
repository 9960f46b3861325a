#pragma once

// The connections the bridge holds, oldest first, and which of them still wait: not yet signed
// in, and not known to come from this computer. Waiting callers are few and short-lived by rule:
// when too many wait, or the connections come near the open-file limit, the oldest waiting ones
// give way; local callers and signed-in phones never do. Touched on the I/O thread only.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <set>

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
  // Replaces a connection's closer (the connection went on from HTTP to a WebSocket session).
  void set_closer(std::uint64_t id, Closer close);
  // The connection signed in or is local: it no longer waits.
  void settle(std::uint64_t id);
  // The connection ended.
  void leave(std::uint64_t id);
  // Closes every connection and every later one.
  void close_all();

  std::size_t open() const { return closers_.size(); }
  std::size_t waiting() const { return waiting_.size(); }

 private:
  std::size_t waiting_max_;
  std::size_t open_max_;
  bool closed_ = false;
  std::uint64_t next_id_ = 0;
  std::map<std::uint64_t, Closer> closers_;
  std::set<std::uint64_t> waiting_;  // ids grow with arrival: the first is the oldest
};

}  // namespace tolvet::bridge
