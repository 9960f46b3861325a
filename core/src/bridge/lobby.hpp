#pragma once

// The connections the bridge holds, oldest first, and which of them still wait: not yet signed
// in, and not known to come from this computer. Waiting callers are few and short-lived by rule:
// when too many wait, or the connections come near the open-file limit, the oldest waiting ones
// give way; local callers, remote callers whose sign-in is being judged and signed-in ones never
// do. Remote callers hold at most the places not kept for local ones, and one phone (or the
// passcode) at most a few of them: past that its oldest connection goes. Safe to use from any
// thread; a closer is called outside the lobby's lock, on the thread that made the connection go.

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
  enum class Why {
    give_way,  // it waited and gave way to another caller: moot if it has since settled or been held
    must_go,   // the bridge stops, or its phone has too many connections: always
  };
  using Closer = std::function<void(Why)>;

  struct Places {
    std::size_t waiting = 256;  // waiting connections at once
    std::size_t open = 1024;    // connections in all
    std::size_t local = 16;     // of those, places remote callers never take
    std::size_t per_caller = 8; // connections of one signed-in phone (or of the passcode) at once
  };

  explicit Lobby(Places places);

  // Makes room for one more connection by closing the oldest waiting ones. False when there is
  // none to close and every place is taken.
  bool make_room();
  // Closes the oldest waiting connection; false when none waits.
  bool evict_oldest();

  // Adds a connection, waiting; closes it at once when the lobby is closed. Gives its id.
  std::uint64_t enter(Closer close);
  // The connection is local: it no longer waits. One told to give way whose close has not yet
  // run is taken back (its closer then ignores the `give_way`).
  void settle_local(std::uint64_t id);
  // A remote caller sent its sign-in: it no longer waits while it is judged, and takes one of the
  // remote callers' places (one told to give way is taken back, as above). False when every one
  // of those places is held; the caller then goes.
  bool hold(std::uint64_t id);
  // A held caller's sign-in was denied: it waits again until it closes.
  void release(std::uint64_t id);
  // A held caller signed in as `who` (a device id, or 0 for the passcode). When `who` has more
  // connections than a caller may hold, its oldest ones must go.
  void signed_in(std::uint64_t id, std::int64_t who);
  // The connection ended.
  void leave(std::uint64_t id);
  // Closes every connection and every later one.
  void close_all();

  // The connections counted in the places (those told to go and not yet gone are not).
  std::size_t open() const;
  std::size_t waiting() const;
  std::size_t remote() const;

 private:
  enum class State { waiting, local, remote, going };
  struct Entry {
    Closer close;
    State state = State::waiting;
    std::int64_t who = -1;  // a signed-in caller's identity; -1 before
  };

  std::size_t remote_max() const { return places_.open > places_.local ? places_.open - places_.local : 0; }
  // Moves an entry to `to`, keeping the counts. Called with the lock held.
  void move(std::uint64_t id, Entry& e, State to);
  // Takes the oldest waiting connection out; its closer, if it had one. Called with the lock held.
  bool take_oldest(std::vector<Closer>& closing);

  mutable std::mutex mu_;
  Places places_;
  bool closed_ = false;
  std::uint64_t next_id_ = 0;
  std::map<std::uint64_t, Entry> entries_;
  std::set<std::uint64_t> waiting_;  // ids grow with arrival: the first is the oldest
  std::map<std::int64_t, std::set<std::uint64_t>> callers_;  // the signed-in connections of each caller
  std::size_t counted_ = 0;  // entries not going
  std::size_t remote_ = 0;   // entries held or signed in
};

}  // namespace tolvet::bridge
