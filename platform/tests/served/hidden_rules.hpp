#pragma once

// Rules of a served folder for its tests: hidden names are absent, an entry named "fixed" is
// read-only, the rest is written as it is.

#include "served/folder.hpp"

#include <string_view>
#include <vector>

struct HiddenRules : tolvet::platform::ServeRules {
  tolvet::platform::Reach reach(int, const std::vector<std::string_view>& parts) const override {
    for (std::string_view p : parts)
      if (p.starts_with('.')) return tolvet::platform::Reach::absent;
    return parts.back() == "fixed" ? tolvet::platform::Reach::read : tolvet::platform::Reach::write;
  }
};
