#pragma once

#include "store/row.hpp"

#include <functional>

namespace tolvet::testing {

// Whether running `f` fails with the store's "Query returned no rows".
inline bool fails_with_no_rows(const std::function<void()>& f) {
  try {
    f();
  } catch (const Error& e) {
    return db::is_no_rows(e);
  }
  return false;
}

}  // namespace tolvet::testing
