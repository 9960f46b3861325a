#pragma once

// A data home with one paired phone, for a benchmark's ServeChild seed: an engine in this process
// opens the home TOLVET_HOME names, pairs a phone, lets `prepare` do more, and is shut down before
// the service starts.

#include "base/paths.hpp"
#include "engine/engine.hpp"
#include "phone/pairing.hpp"
#include "store/db.hpp"

#include <functional>
#include <string>

namespace tolvet::bench {

// The phone's device token.
inline std::string pair_phone(const std::function<void(Tolvet&)>& prepare = {}) {
  EngineOptions o;
  o.start_clock = false;
  Tolvet engine = Tolvet::open(Paths::resolve(), o);
  std::string token;
  {
    auto db = engine.db();
    const auto p = phone::start_pairing(*db, false);
    token = std::string(phone::redeem(*db, p.code, "Phone").token.expose());
  }
  if (prepare) prepare(engine);
  engine.shutdown();
  return token;
}

}  // namespace tolvet::bench
