#pragma once

#include "base/clock.hpp"
#include "store/db.hpp"
#include "store/time.hpp"
#include "temp_home.hpp"

#include <string_view>

namespace tolvet::testing {

// A store on a real database file in a temporary data home.
class StoreTest : public HomeTest {
 protected:
  Db db = Db::open(root() / "tolvet.sqlite");
};

// The instant of a timestamp text such as "2025-03-01T12:00:00Z".
inline clock::Time at_time(std::string_view text) { return db::parse_timestamp(text).value(); }

}  // namespace tolvet::testing
