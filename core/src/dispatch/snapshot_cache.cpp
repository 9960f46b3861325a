#include "dispatch/snapshot_cache.hpp"

#include "base/clock.hpp"
#include "base/json.hpp"
#include "engine/store_if_free.hpp"
#include "settings/vault.hpp"
#include "store/db.hpp"

#include <algorithm>
#include <chrono>
#include <limits>
#include <optional>

namespace tolvet::dispatch {

namespace {

// What a snapshot is made from, apart from its live members.
struct Stamp {
  WriteMark store;
  vault::Mark vault;  // changes by this process and by other programs on the data home
  std::shared_ptr<const Settings> settings;  // held, so its address names it alone
  std::int64_t second = 0;
  bool operator==(const Stamp&) const = default;
};

std::int64_t second_now() {
  return std::chrono::floor<std::chrono::seconds>(clock::now()).time_since_epoch().count();
}

// What a snapshot is made from now, with the store's write mark as the caller read it.
Stamp stamp_with(Tolvet& t, WriteMark store) {
  Stamp s;
  s.vault = vault::mark(t.paths().home);
  s.settings = t.shared_settings();
  s.store = store;
  s.second = second_now();
  return s;
}

Stamp stamp_now(Tolvet& t) { return stamp_with(t, t.db()->write_mark()); }

// The same without waiting for the store: none while someone else holds it.
std::optional<Stamp> stamp_if_free(Tolvet& t) {
  WriteMark store;
  {
    StoreIfFree db(t);
    if (!db) return std::nullopt;
    store = db->write_mark();
  }
  return stamp_with(t, store);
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

std::shared_ptr<const std::string> SnapshotCache::kept(Tolvet& engine) {
  std::shared_ptr<const Entry> e;
  {
    std::lock_guard lock(mu_);
    e = entry_;
  }
  if (!e) return nullptr;
  const Stamp now = stamp_now(engine);
  if (!(e->stamp == now) || now_ms() >= e->next_cart) return nullptr;
  Live live = read_live(engine, *now.settings, e->snapshot.agents);
  if (live == e->live) return e->text;
  auto changed = std::make_shared<Entry>(*e);
  changed->live = live;
  apply(std::move(live), changed->snapshot);
  changed->text = std::make_shared<const std::string>(json::dump(Json(changed->snapshot)));
  {
    std::lock_guard lock(mu_);
    if (entry_ == e) entry_ = changed;
  }
  return changed->text;
}

std::shared_ptr<const std::string> SnapshotCache::ready(Tolvet engine) {
  std::shared_ptr<const Entry> e;
  {
    std::lock_guard lock(mu_);
    e = entry_;
  }
  if (!e) return nullptr;
  const std::optional<Stamp> now = stamp_if_free(engine);
  if (!now || !(e->stamp == *now) || now_ms() >= e->next_cart) return nullptr;
  if (!(read_live(engine, *now->settings, e->snapshot.agents) == e->live)) return nullptr;
  return e->text;
}

std::shared_ptr<const std::string> SnapshotCache::text(Tolvet engine) {
  if (auto text = kept(engine)) return text;
  std::uint64_t came;  // snapshots begun before this call
  {
    std::lock_guard lock(mu_);
    came = taken_;
    ++waiting_;
  }
  std::lock_guard building(build_mu_);
  // Another call may have taken one while this one waited: one begun after this call came
  // answers it.
  {
    std::lock_guard lock(mu_);
    --waiting_;
    if (last_ && last_taken_ > came) return last_;
  }
  if (auto text = kept(engine)) return text;
  const Stamp before = stamp_now(engine);
  std::uint64_t number;
  {
    std::lock_guard lock(mu_);
    number = ++taken_;
  }
  Snapshot s = take_snapshot(engine);
  auto text = std::make_shared<const std::string>(json::dump(Json(s)));
  // Kept under the stamp read before it was taken, so any change made meanwhile (its own lasting
  // steps too) makes the next call take it again; one whose stamp has already moved on is dropped.
  std::shared_ptr<const Entry> entry;
  if (stamp_now(engine) == before) {
    auto e = std::make_shared<Entry>();
    e->stamp = before;
    e->next_cart = next_arrival(s);
    e->live = live_of(s);
    e->snapshot = std::move(s);
    e->text = text;
    entry = std::move(e);
  }
  std::lock_guard lock(mu_);
  entry_ = std::move(entry);
  last_ = text;
  last_taken_ = number;
  return text;
}

std::uint64_t SnapshotCache::taken() const {
  std::lock_guard lock(mu_);
  return taken_;
}

std::size_t SnapshotCache::waiting() const {
  std::lock_guard lock(mu_);
  return waiting_;
}

}  // namespace tolvet::dispatch
