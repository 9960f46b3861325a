#pragma once

// A data home readied for a bench's service by an engine in this process (TOLVET_HOME names it, as
// ServeChild's seeding sets it), shut down before the service takes it: one phone paired, and
// whatever `also` does besides. Gives the phone's device token.

#include "base/paths.hpp"
#include "engine/engine.hpp"
#include "phone/pairing.hpp"
#include "store/db.hpp"

#include <functional>
#include <string>

namespace tolvet::bench {

inline std::string pair_phone(const std::function<void(Tolvet&)>& also = {}) {
  EngineOptions o;
  o.start_clock = false;
  Tolvet engine = Tolvet::open(Paths::resolve(), o);
  std::string token;
  {
    auto db = engine.db();
    const auto p = phone::start_pairing(*db, false);
    token = std::string(phone::redeem(*db, p.code, "Phone").token.expose());
  }
  if (also) also(engine);
  engine.shutdown();
  return token;
}

}  // namespace tolvet::bench
