#pragma once

// The answer text of `devices`, kept while nothing was written to the store (its write mark is the
// same) and no phone's passkey set-up window is open (it closes with the clock, not by a write): a
// caller asking again and again costs no reading of the devices and no writing out.

#include "store/db.hpp"

#include <memory>
#include <mutex>
#include <cstdint>
#include <string>

namespace tolvet::bridge {

class DevicesText {
 public:
  // The living devices as JSON text, as `Json(db.devices())` dumps them now. `db` is the engine's
  // connection, held by the caller for the call (and, as every reader of it, not inside a
  // transaction of someone else's).
  std::shared_ptr<const std::string> read(Db& db);

  // How many times the devices were read from the store.
  std::uint64_t reads() const;

 private:
  mutable std::mutex mu_;
  WriteMark mark_;
  std::shared_ptr<const std::string> text_;
  std::uint64_t reads_ = 0;
};

}  // namespace tolvet::bridge
