#pragma once

// The bridge's shared state: every connection and request works on its own copy, all copies
// sharing one engine, one store of passkey challenges and one list of failed sign-ins.

#include "base/secret.hpp"
#include "bridge/devices_text.hpp"
#include "bridge/server.hpp"
#include "crypto/passkey.hpp"
#include "dispatch/snapshot_cache.hpp"
#include "engine/engine.hpp"

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

namespace tolvet::bridge {

// Failed sign-ins by pairing code or passcode, oldest first. Twenty inside ten minutes pause those
// sign-ins for every connection.
class Misses {
 public:
  static constexpr std::chrono::seconds kWindow{600};
  static constexpr std::size_t kLimit = 20;

  explicit Misses(Monotonic now);
  // Records one failure now.
  void missed();
  // Drops the failures more than ten minutes old; true when twenty or more remain.
  bool locked_out();

 private:
  Monotonic now_;
  std::mutex mutex_;
  std::deque<Monotonic::result_type> at_;
};

struct Bridge {
  explicit Bridge(Tolvet engine) : tolvet(std::move(engine)) {}

  std::optional<Secret> passcode;  // none when not set or blank
  Assets assets;
  Tolvet tolvet;
  std::shared_ptr<passkey::Challenges> challenges = std::make_shared<passkey::Challenges>();
  Monotonic monotonic = [] { return std::chrono::steady_clock::now(); };
  std::shared_ptr<Misses> misses = std::make_shared<Misses>(monotonic);
  // The snapshot's answer, kept while nothing it was made from changed.
  std::shared_ptr<dispatch::SnapshotCache> snapshots = std::make_shared<dispatch::SnapshotCache>();
  // The devices' answer text, kept while no device row was written.
  std::shared_ptr<DevicesText> devices = std::make_shared<DevicesText>();
  std::uint16_t port = 0;  // the port it listens on
  Timing timing;

  void missed() const { misses->missed(); }
  bool locked_out() const { return misses->locked_out(); }
};

}  // namespace tolvet::bridge
