#pragma once

// Reading JSON text from a caller whose memory is bounded: the value is built with every
// allocation it makes asked for first, so a text whose value would take more than the caller may
// hold (35 times its size for `[{},{},...]`) is stopped as it grows, and a string is allocated
// once at its final size. It reads the same JSON as json::try_parse: the same numbers ("-0" is
// -0.0, a number beyond a double's range is refused), at most 128 levels of nesting, no NUL byte.

#include "base/json.hpp"

#include <cstddef>
#include <functional>
#include <initializer_list>
#include <string_view>

namespace tolvet::json {

// The count the value's memory is taken from. `take(n)`: whether the value may hold n bytes more
// (false stops the reading); `give(n)`: n bytes it held were let go.
struct Meter {
  std::function<bool(std::size_t)> take;
  std::function<void(std::size_t)> give;
};

struct Counted {
  enum class Outcome { value, not_json, refused };
  Outcome outcome = Outcome::not_json;
  Json value;             // when `value`
  std::size_t bytes = 0;  // what the value holds, as taken from the meter (given back otherwise)
};

// Reads `text` into a value. `kept` names the members of a top-level object that are built; the
// others are read and checked but not kept. Empty: every member is kept.
Counted parse_counted(std::string_view text, const Meter& meter, std::initializer_list<std::string_view> kept = {});

}  // namespace tolvet::json
