#include "dispatch/snapshot_cache.hpp"

#include "base/clock.hpp"
#include "base/json.hpp"
#include "settings/vault.hpp"
#include "store/db.hpp"

#include <algorithm>
#include <chrono>
#include <limits>

namespace tolvet::dispatch {

namespace {

// What a snapshot is made from, apart from its live members.
struct Stamp {
  WriteMark store;
  std::uint64_t vault = 0;
  std::shared_ptr<const Settings> settings;  // held, so its address names it alone
  std::int64_t second = 0;
  bool operator==(const Stamp&) const = default;
};

Stamp stamp_now(Tolvet& t) {
  Stamp s;
  s.vault = vault::changes();
  s.settings = t.shared_settings();
  s.store = t.db()->write_mark();
  s.second = std::chrono::floor<std::chrono::seconds>(clock::now()).time_since_epoch().count();
  return s;
}

std::int64_t now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(clock::now().time_since_epoch()).count();
}

// When the first cart still on the road arrives (carts are delivered by the milliseconds clock).
std::int64_t next_arrival(const Snapshot& s) {
  std::int64_t next = std::numeric_limits<std::int64_t>::max();
  for (const Cart& c : s.carts) next = std::min(next, c.arrives_at);
  return next;
}

}  // namespace

struct SnapshotCache::Entry {
  Stamp stamp;
  std::int64_t next_cart = 0;
  Snapshot snapshot;
  Live live;
  std::shared_ptr<const std::string> text;
};

std::shared_ptr<const std::string> SnapshotCache::text(Tolvet engine) {
  std::lock_guard lock(mu_);
  Stamp now = stamp_now(engine);
  if (entry_ && entry_->stamp == now && now_ms() < entry_->next_cart) {
    Live live = read_live(engine, *now.settings, entry_->snapshot.agents);
    if (live != entry_->live) {
      entry_->live = live;
      apply(std::move(live), entry_->snapshot);
      entry_->text = std::make_shared<const std::string>(json::dump(Json(entry_->snapshot)));
    }
    return entry_->text;
  }
  entry_.reset();
  ++taken_;
  Snapshot s = take_snapshot(engine);
  auto text = std::make_shared<const std::string>(json::dump(Json(s)));
  if (stamp_now(engine) == now) {
    auto e = std::make_shared<Entry>();
    e->stamp = std::move(now);
    e->next_cart = next_arrival(s);
    e->live = live_of(s);
    e->snapshot = std::move(s);
    e->text = text;
    entry_ = std::move(e);
  }
  return text;
}

std::uint64_t SnapshotCache::taken() const {
  std::lock_guard lock(mu_);
  return taken_;
}

}  // namespace tolvet::dispatch
