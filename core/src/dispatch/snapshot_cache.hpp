#pragma once

// The snapshot's answer text, kept and handed out again while nothing it was made from has changed:
// no row written to the store through the engine's connection and nothing by another connection,
// the same settings record in force, no secret stored or removed through the vault (by this
// process or another program on the data home: its shared mark), the same second
// of the clock, and the next cart not yet due. The members a snapshot reads from memory and from
// this computer (`Live`) are read at every call; when they differ, the kept snapshot is written out
// again with them, without a trip to the store.
//
// A snapshot is kept only when taking it changed none of the above from start to end, so it is what
// a fresh snapshot would answer; its lasting effects (sessions opened, carts delivered, coins settled,
// the pantry entries and growth rows) are then already done, and a fresh snapshot would do nothing.

#include "dispatch/snapshot.hpp"
#include "engine/engine.hpp"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace tolvet::dispatch {

class SnapshotCache {
 public:
  // `json::dump(snapshot(engine))` as it would be answered now. Throws what taking it throws.
  // Calls that find the kept text still good run side by side; one call at a time takes a
  // snapshot, the others wait for it. A snapshot begun after a waiting call came answers that
  // call too, even if something changed since it began: it shows everything done before the call,
  // as one the call took itself would. So while the store keeps changing, the callers who waited
  // share one snapshot instead of taking one each in turn.
  std::shared_ptr<const std::string> text(Tolvet engine);
  // The kept text when it is still good as it stands, found without waiting: none when the store is
  // held by someone else, when anything it was made from changed, or when only its live members did
  // (it would have to be written out again). For callers that must not wait, as a network thread.
  std::shared_ptr<const std::string> ready(Tolvet engine);

  // How many snapshots were taken through it.
  std::uint64_t taken() const;
  // How many calls wait for a snapshot another call is taking.
  std::size_t waiting() const;

  struct Entry;

 private:
  // The kept text when it is still good (written out again when only live members changed).
  std::shared_ptr<const std::string> kept(Tolvet& engine);

  std::mutex build_mu_;    // held while a snapshot is taken
  mutable std::mutex mu_;  // guards the members below; never held while the engine is read
  std::shared_ptr<const Entry> entry_;
  std::uint64_t taken_ = 0;
  std::size_t waiting_ = 0;
  // The text of the last snapshot taken, and its number among those taken (`taken_` as it began).
  std::shared_ptr<const std::string> last_;
  std::uint64_t last_taken_ = 0;
};

}  // namespace tolvet::dispatch
