#pragma once

#include <string_view>
#include <tuple>

namespace tolvet::rpc {

// One member of a request record: its wire name and where it lives in the record.
//
// What happens when the member is absent follows from its type and `defaulted`: a std::optional
// member is none, a defaulted member keeps the value the record is initialised with, and any other
// member refuses the request.
template <class R, class T>
struct Member {
  std::string_view name;
  T R::*ptr;
  bool defaulted = false;
};

template <class R, class T>
constexpr Member<R, T> member(std::string_view name, T R::*ptr) {
  return {name, ptr, false};
}

template <class R, class T>
constexpr Member<R, T> member_or_default(std::string_view name, T R::*ptr) {
  return {name, ptr, true};
}

// A record lists its members, in declaration order, in a static `fields()` returning a tuple of
// `Member`s. A record without one has no members.
template <class R>
constexpr auto fields_of() {
  if constexpr (requires { R::fields(); }) {
    return R::fields();
  } else {
    return std::tuple<>{};
  }
}

template <class R>
inline constexpr std::size_t member_count = std::tuple_size_v<decltype(fields_of<R>())>;

}  // namespace tolvet::rpc
