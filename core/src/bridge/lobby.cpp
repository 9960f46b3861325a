/*
 * Tracks each connection as one entry that is waiting, local, remote or going, and picks which
 * ones to close when places run short. An entry starts in enter, changes state through move, which
 * keeps the counts and indexes in step, and stays until leave or close_all erases it. Methods that
 * close connections gather the closers under mu_ and call them after unlocking, so a closer may
 * call back into the lobby without deadlock.
 */
#include "bridge/lobby.hpp"

#include <algorithm>
#include <utility>
#include <vector>

namespace tolvet::bridge {

namespace {

void call_all(std::vector<Lobby::Closer>& closing, Lobby::Why why) {
  for (auto& close : closing)
    if (close) close(why);
}

}  // namespace

// At least one place per caller keeps the trimming loop in signed_in from emptying a caller's set,
// which move would erase while that loop still holds a reference to it.
Lobby::Lobby(Places places) : places_(places) { places_.per_caller = std::max<std::size_t>(places_.per_caller, 1); }

// First undoes what the old state held, then books the new one, so remote to waiting lowers
// remote_, drops the caller's identity and leaves counted_ alone.
void Lobby::move(std::uint64_t id, Entry& e, State to) {
  if (e.state == to) return;
  switch (e.state) {
    case State::waiting:
      waiting_.erase(id);
      break;
    case State::remote:
      --remote_;
      if (e.who >= 0) {
        auto it = callers_.find(e.who);
        if (it != callers_.end()) {
          it->second.erase(id);
          if (it->second.empty()) callers_.erase(it);
        }
        e.who = -1;
      }
      break;
    case State::going:
      ++counted_;  // taken back
      break;
    case State::local:
      break;
  }
  switch (to) {
    case State::waiting:
      waiting_.insert(id);
      break;
    case State::remote:
      ++remote_;
      break;
    case State::going:
      --counted_;
      break;
    case State::local:
      break;
  }
  e.state = to;
}

bool Lobby::take_oldest(std::vector<Closer>& closing) {
  if (waiting_.empty()) return false;
  const std::uint64_t id = *waiting_.begin();
  Entry& e = entries_.at(id);
  move(id, e, State::going);
  // Copied rather than moved: the entry lives on until leave, and if settle_local or hold takes it
  // back it may have to be closed again later.
  closing.push_back(e.close);
  return true;
}

bool Lobby::evict_oldest() {
  std::vector<Closer> closing;
  bool evicted;
  {
    std::lock_guard lock(mu_);
    evicted = take_oldest(closing);
  }
  call_all(closing, Why::give_way);
  return evicted;
}

bool Lobby::make_room() {
  std::vector<Closer> closing;
  bool room;
  {
    std::lock_guard lock(mu_);
    // Stops one below the limit to leave room for the newcomer: with 256 places and 256 waiting,
    // one goes. take_oldest returning false ends the loop when nobody waits.
    while (waiting_.size() >= places_.waiting && take_oldest(closing)) {
    }
    while (counted_ >= places_.open && take_oldest(closing)) {
    }
    room = counted_ < places_.open;
  }
  call_all(closing, Why::give_way);
  return room;
}

std::uint64_t Lobby::enter(Closer close) {
  std::uint64_t id;
  {
    std::lock_guard lock(mu_);
    id = ++next_id_;
    if (!closed_) {
      entries_.emplace(id, Entry{std::move(close)});
      waiting_.insert(id);
      ++counted_;
      return id;
    }
  }
  // The id was never stored, so later calls with it find no entry and change nothing.
  if (close) close(Why::must_go);
  return id;
}

void Lobby::settle_local(std::uint64_t id) {
  std::lock_guard lock(mu_);
  if (auto it = entries_.find(id); it != entries_.end()) move(id, it->second, State::local);
}

bool Lobby::hold(std::uint64_t id) {
  std::lock_guard lock(mu_);
  auto it = entries_.find(id);
  if (it == entries_.end()) return false;
  if (it->second.state == State::remote) return true;
  // With 1024 places and 16 kept for local callers, the 1009th remote caller is refused here.
  if (remote_ >= remote_max()) return false;
  move(id, it->second, State::remote);
  return true;
}

void Lobby::release(std::uint64_t id) {
  std::lock_guard lock(mu_);
  auto it = entries_.find(id);
  if (it != entries_.end() && it->second.state == State::remote) move(id, it->second, State::waiting);
}

void Lobby::signed_in(std::uint64_t id, std::int64_t who) {
  std::vector<Closer> closing;
  {
    std::lock_guard lock(mu_);
    auto it = entries_.find(id);
    if (it == entries_.end() || it->second.state != State::remote || who < 0) return;
    it->second.who = who;
    auto& own = callers_[who];
    own.insert(id);
    while (own.size() > places_.per_caller) {
      const std::uint64_t oldest = *own.begin();
      Entry& e = entries_.at(oldest);
      move(oldest, e, State::going);  // takes it out of `own`
      closing.push_back(e.close);
    }
  }
  call_all(closing, Why::must_go);
}

void Lobby::leave(std::uint64_t id) {
  Closer gone;  // released outside the lock
  std::lock_guard lock(mu_);
  auto it = entries_.find(id);
  if (it == entries_.end()) return;
  // Going through move clears the indexes and counts; an entry already going was uncounted before
  // and isn't subtracted twice.
  move(id, it->second, State::going);
  gone = std::move(it->second.close);
  entries_.erase(it);
}

void Lobby::close_all() {
  std::vector<Closer> closing;
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    for (auto& [id, e] : entries_) closing.push_back(std::move(e.close));
    entries_.clear();
    waiting_.clear();
    callers_.clear();
    counted_ = 0;
    remote_ = 0;
  }
  call_all(closing, Why::must_go);
}

std::size_t Lobby::open() const {
  std::lock_guard lock(mu_);
  return counted_;
}

std::size_t Lobby::waiting() const {
  std::lock_guard lock(mu_);
  return waiting_.size();
}

std::size_t Lobby::remote() const {
  std::lock_guard lock(mu_);
  return remote_;
}

}  // namespace tolvet::bridge
