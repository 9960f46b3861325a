#pragma once

#include "base/error.hpp"

#include <string>

namespace tolvet::testing {

// The text of the tolvet::Error that `f` throws, or "(no error)".
template <typename F>
std::string error_of(F&& f) {
  try {
    f();
  } catch (const Error& e) {
    return e.text();
  }
  return "(no error)";
}

}  // namespace tolvet::testing
