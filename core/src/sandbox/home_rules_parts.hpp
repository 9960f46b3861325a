#pragma once

// What the files of a served folder's rules share among themselves.

#include <algorithm>
#include <cstddef>
#include <iterator>
#include <string_view>

namespace tolvet::sandbox {

template <std::size_t N>
bool one_of(std::string_view name, const std::string_view (&list)[N]) {
  return std::find(std::begin(list), std::end(list), name) != std::end(list);
}

}  // namespace tolvet::sandbox
